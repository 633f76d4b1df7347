// WifiSessionV3Service: the Wi-Fi session engine. It turns the per-client
// tables of the APs' monitoring reports into sessions of one client on one AP,
// keeps the open ones in memory, ends them on absence, reconnection, time-out,
// AP deletion or shutdown, restores sessions that were open before a restart,
// persists them to wifi_clients, wifi_sessions and wifi_session_history, writes
// time-series points, and answers the session, client and trend views.
//
// One instance lives for the whole process (built by the composition root).
// Every method may be called from any thread.
//
// Locks, always taken in this order (a thread never takes an earlier one while
// it holds a later one): persist_mu_, cache_mu_, one AP record's mu (never two
// at once), completed_mu_, temp_id_mu_. stopping_mu_, client_stats_mu_ and
// timeout_stats_.mu are leaves. No SQL statement runs while cache_mu_ or an AP
// lock is held, and a thread holding either never starts a persist.
//
// Client MACs are session keys exactly as reported: no case or form change.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/models/device.h"
#include "internal/models/wifi.h"
#include "internal/services/wifi/wifi_client_table.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::tsdb {
class Storage;
class PointBatch;
}  // namespace qelvar::tsdb

namespace qelvar::kv {
class UnopenedStore;
}

namespace qelvar::services {

class DeviceService;

// The close reasons stored with an ended session.
inline constexpr std::string_view kCloseClientDisconnected = "client_disconnected";
inline constexpr std::string_view kCloseTimeout = "timeout";
inline constexpr std::string_view kCloseDeviceDeleted = "device_deleted";
inline constexpr std::string_view kCloseAppShutdown = "app_shutdown";

// Temporary session IDs lie strictly above the highest stored row ID at start
// plus this offset; they stay below 2^53, so browsers read them exactly.
inline constexpr uint64_t kTempIDOffset = 1'000'000'000'000ULL;
// Snapshot rows written (or pruned) per transaction.
inline constexpr size_t kHistoryChunkRows = 5000;
// Ended sessions stored per transaction by a persist: what one commits, the
// checkpointer copies out of the WAL before the next grows it much, and a
// failure (or the stop's deadline) loses no more than one chunk.
inline constexpr size_t kSessionChunk = 2000;
// The client trend never looks back further than ten years.
inline constexpr int kMaxTrendHours = 87600;

// One client session held in memory. Guarded by its AP record's mu, except
// AssignedTempID, which is settled once by compare-and-set.
struct CachedSessionV3 {
  int64_t ID = 0;  // wifi_sessions row id; 0 while it has none
  std::atomic<uint64_t> AssignedTempID{0};
  std::string DeviceUUID;
  std::string ClientMAC;
  std::string SSID;
  std::string InterfaceName;
  core::TimePoint StartTime{};
  core::TimePoint LastSeen{};
  int64_t Signal = 0;
  int64_t RSSI = 0;
  int64_t Noise = 0;
  int64_t SNR = 0;
  int64_t Quality = 0;
  int64_t TxPackets = 0;
  int64_t RxPackets = 0;
  double TxRate = 0;
  double RxRate = 0;
  int64_t Bandwidth = 0;
  int64_t ConnectedTime = 0;
  int64_t DownloadBytes = 0;  // last "rx_bytes"
  int64_t UploadBytes = 0;    // last "tx_bytes"
  std::string WirelessStandards;
  std::shared_ptr<nlohmann::json> ClientInfo;  // an object; never null
  bool SessionEnded = false;
  std::string CloseReason;  // only for records loaded from the table

  CachedSessionV3();
  CachedSessionV3(const CachedSessionV3& other);
  CachedSessionV3& operator=(const CachedSessionV3& other) = delete;
};

// The sessions of one AP that are open now (and loaded ended ones).
struct WifiSessionCacheV3 {
  std::map<std::string, std::shared_ptr<CachedSessionV3>> ActiveSessions;  // by client MAC
  core::TimePoint LastUpdate{};
  mutable std::shared_mutex mu;  // guards ActiveSessions, LastUpdate and every record in it
};

// An ended session waiting for persistence (a value copy).
struct CompletedSession {
  int64_t ID = 0;
  std::string DeviceUUID;
  std::string ClientMAC;
  std::string SSID;
  std::string InterfaceName;
  core::TimePoint StartTime{};
  core::TimePoint StopTime{};
  int64_t DownloadBytes = 0;
  int64_t UploadBytes = 0;
  int64_t SignalStrength = 0;
  int64_t RSSI = 0;
  int64_t Noise = 0;
  int64_t SNR = 0;
  int64_t Quality = 0;
  int64_t TxPackets = 0;
  int64_t RxPackets = 0;
  double TxRate = 0;
  double RxRate = 0;
  int64_t Bandwidth = 0;
  int64_t ConnectedTime = 0;
  std::string WirelessStandards;
  int64_t Duration = 0;                              // whole seconds
  std::shared_ptr<const nlohmann::json> ClientInfo;  // an object; never null
  std::string CloseReason;
  uint64_t TempID = 0;
};

// The client trend of one MAC over the last hours.
struct ClientTrendPoint {
  core::TimePoint Timestamp{};
  std::string DeviceUUID;
  std::string DeviceName;
  std::string SSID;
  int64_t DownloadBytes = 0;
  int64_t UploadBytes = 0;
  int64_t SignalStrength = 0;
  int64_t RSSI = 0;
  int64_t Noise = 0;
  int64_t SNR = 0;
  int64_t Quality = 0;
  int64_t TxPackets = 0;
  int64_t RxPackets = 0;
  double TxRate = 0;
  double RxRate = 0;
  int64_t Bandwidth = 0;
  int64_t ConnectedTime = 0;
  std::string WirelessStandard;
};

struct ClientTrendSummary {
  int64_t TotalSessions = 0;
  int64_t TotalDownload = 0;
  int64_t TotalUpload = 0;
  int64_t AvgSignalStrength = 0;
  int64_t AvgQuality = 0;
  int64_t AvgSNR = 0;
  double MaxTxRate = 0;
  double MaxRxRate = 0;
  std::string MostUsedSSID;
  std::string MostUsedDevice;
};

struct ClientTrendData {
  std::string MacAddress;
  std::string Vendor;
  int64_t TimeRange = 0;                     // hours
  std::vector<ClientTrendPoint> DataPoints;  // null in JSON when empty
  ClientTrendSummary Summary;
  std::map<std::string, int64_t> DeviceCounts;  // AP name -> sessions
  std::map<std::string, int64_t> SSIDCounts;    // SSID -> sessions

  // The answer body: keys in field order, "device_info" as its up to four entries.
  std::string ToJson() const;
};

// Test and benchmark seams; the defaults are the real process.
struct WifiSessionOptions {
  std::function<core::TimePoint()> now;  // default core::Now
  // Answers whether an AP exists; default: GetDevice of the device service.
  std::function<core::Result<models::Device>(std::string_view uuid)> device_lookup;
  // Console lines ("📊 ...", "❌ ..."); default: standard error behind the local date and time.
  std::function<void(std::string_view)> console;
  bool start_timers = true;
  // Overrides WIFI_SESSION_TIMEOUT_MINUTES.
  std::optional<std::chrono::nanoseconds> session_timeout;
  size_t history_chunk_rows = kHistoryChunkRows;
  size_t session_chunk = kSessionChunk;
  // Runs just before each commit of stored sessions; an error is taken as a failed commit.
  std::function<core::Status()> before_commit;
  // Told the time from begin to commit of each snapshot chunk (benchmarks).
  std::function<void(std::chrono::nanoseconds held, size_t rows)> on_history_chunk;
  // Opens the store; default tsdb::Storage::Open with 24 h partitions and 30 days.
  std::function<core::Result<std::unique_ptr<tsdb::Storage>>(const std::string& dir)> open_store;
  // Between the tries to open the store after it could not be opened at start.
  std::chrono::nanoseconds store_open_retry = std::chrono::seconds(1);
};

class WifiSessionV3Service {
 public:
  ~WifiSessionV3Service();
  WifiSessionV3Service(const WifiSessionV3Service&) = delete;
  WifiSessionV3Service& operator=(const WifiSessionV3Service&) = delete;

  // ---- tracking
  // Applies the client table of one interface of one AP's report (client
  // MACs as reported).
  // Errors: "service is shutting down", "device not found: <uuid>", or the
  // store's error when writing the report's points failed (the session
  // changes stand). May run one persistence pass before it returns.
  // `device_known`: the caller read the device itself moments before (the
  // monitoring intake, which just authenticated it), so it is not read again.
  core::Status UpdateWifiClients(std::string_view device_uuid, const WifiClientTable& clients,
                                 bool device_known = false);
  // The same for a table in its JSON form (read with ReadWifiClientTable).
  core::Status UpdateWifiClients(std::string_view device_uuid, const nlohmann::json& clients,
                                 bool device_known = false);
  // Ends every session of an AP being deleted; the number of records it had.
  int ClearDeviceSessions(std::string_view device_uuid);

  // ---- persistence and shutdown
  void persistToSQLite();
  // Refuses new reports, stops the timers, ends every open session with
  // "app_shutdown", persists and closes the store. A second call only says so.
  void Stop();
  // The alternative shutdown; does nothing after Stop or a first Close.
  core::Status Close();
  // Deletes snapshots recorded before now minus `retention`, in chunks;
  // returns how many rows went.
  core::Result<int64_t> PruneSessionHistory(std::chrono::nanoseconds retention = std::chrono::hours(24 * 30));

  // ---- views
  std::vector<models::WifiSession> GetActiveSessions(std::string_view device_uuid);
  std::vector<models::WifiSession> GetAllActiveSessions();
  core::Result<models::WifiSessionStats> GetSessionStats(std::string_view device_uuid,
                                                         std::chrono::nanoseconds time_range);
  core::Status DeleteSession(std::string_view id);
  core::Status DeleteClient(std::string_view mac);
  struct SessionPage {
    std::vector<models::WifiSession> sessions;
    int64_t total = 0;
  };
  core::Result<SessionPage> GetSessionHistory(const models::WifiSessionFilter& filter);
  struct ClientPage {
    std::vector<models::WifiClientWithStats> clients;
    int64_t total = 0;
  };
  ClientPage GetWifiClients(const models::WifiClientFilter& filter);
  core::Result<models::WifiClientStats> GetClientStats(std::string_view mac);
  core::Result<ClientTrendData> GetClientTrendData(std::string_view mac, int hours);
  // The trend document of one session as encoded JSON (stored or temporary ID).
  core::Result<std::string> GetSessionTrendData(uint64_t session_id);

  // ---- facts
  std::chrono::nanoseconds SessionTimeout() const { return session_timeout_; }
  uint64_t MaxDatabaseID() const { return max_database_id_; }
  const std::string& StorePath() const { return store_path_; }
  bool IsTemporaryID(uint64_t id) const { return id > max_database_id_ + kTempIDOffset; }
  // Open AP records and sessions held (ended ones included), completed waiting.
  struct Counts {
    int64_t devices = 0;
    int64_t sessions = 0;
    int64_t pending = 0;
  };
  Counts GetCounts() const;
  // The client MAC of every open session held (one entry per session).
  std::vector<std::string> OpenSessionClients() const;

  // ---- steps the timers run (public for tests)
  void checkTimeoutSessions();
  void flushMetrics();
  void saveActiveSessionHistory();
  core::Status ensureWifiTablesExist();

  struct Impl;  // internal helpers of the implementation files

 private:
  friend core::Result<std::unique_ptr<WifiSessionV3Service>> NewWifiSessionV3Service(
      orm::DB db, std::string store_path, std::shared_ptr<DeviceService> device_service, WifiSessionOptions options);
  friend struct Impl;
  WifiSessionV3Service() = default;

  struct HistoryRow;
  struct PendingRestore;

  core::TimePoint Now() const;
  void Console(std::string_view line) const;
  core::Result<models::Device> LookupDevice(std::string_view uuid) const;

  // construction
  core::Status initializeTempID();
  core::Status loadActiveSessions();
  uint64_t getNextTempID();
  uint64_t SettleTempID(CachedSessionV3& s);
  // timers
  void StartTimer(int which);
  void TimerLoop(int which, std::stop_token stop);
  // tracking: the steps of UpdateWifiClients, in the order it runs them.
  // "Held" names the locks a step's caller holds ("the AP lock" is the mu of
  // the record the table updates); a step takes no lock it does not name.
  struct RowsToRead;
  struct TableRows;
  struct ReopenedRow;
  struct TableUpdate;
  // Held: none; takes stopping_mu_.
  bool isStopping() const;
  // The AP of a report exists; when it does not, the cache's record of it is dropped.
  // Held: none; takes cache_mu_ for the drop.
  core::Status checkDeviceExists(const std::string& uuid, size_t client_count);
  // The AP's record, added when missing.
  // Held: none; takes cache_mu_.
  std::shared_ptr<WifiSessionCacheV3> findOrAddAP(const std::string& uuid);
  // The clients whose restore rows or earlier stops the table needs.
  // Held: the AP lock, shared.
  RowsToRead rowsToRead(const WifiSessionCacheV3& ap, const WifiClientTable& clients) const;
  // Reads those rows: the statements the update needs, run before it.
  // Held: none.
  TableRows readRows(const std::string& uuid, const RowsToRead& want);
  // One client entry: its record opened, restored or re-timed, then its values applied.
  // Held: the AP lock, unique; takes completed_mu_ to queue an ended session.
  void applyClientEntry(WifiSessionCacheV3& ap, const WifiClientEntry& values, TableUpdate& t);
  // A client without an open record: its row from before a restart restored,
  // else a session opened; an ended record without a connected time stays.
  // Held: the AP lock, unique.
  std::shared_ptr<CachedSessionV3> openOrRestoreSession(WifiSessionCacheV3& ap, const std::string& mac,
                                                        std::optional<int64_t> ct,
                                                        std::shared_ptr<CachedSessionV3> ended, TableUpdate& t);
  // A new session of `mac` and its start point.
  // Held: the AP lock, unique.
  std::shared_ptr<CachedSessionV3> openSession(WifiSessionCacheV3& ap, const std::string& mac, int64_t ct,
                                               bool tried_restore, core::TimePoint start, TableUpdate& t);
  // An open record against the connected time: beyond the tolerance the client
  // reconnected (the record ends, a new one opens), else the start moves.
  // Held: the AP lock, unique; takes completed_mu_ to queue the ended session.
  std::shared_ptr<CachedSessionV3> retimeSession(WifiSessionCacheV3& ap, const std::string& mac, int64_t ct,
                                                 std::shared_ptr<CachedSessionV3> rec, TableUpdate& t);
  // Moves the start to `expected`, or to just after the client's last stop
  // where `expected` would overlap that session.
  // Held: the AP lock, unique.
  void moveSessionStart(CachedSessionV3& rec, const std::string& mac, int64_t ct, core::TimePoint expected,
                        std::chrono::nanoseconds diff, const TableUpdate& t);
  // Warns of an ended record still held an hour on, or an open one unseen for ten minutes.
  // Held: the AP lock.
  void warnGhostOrStale(const CachedSessionV3& rec, const std::string& mac, const TableUpdate& t) const;
  // The entry's values into the record, with the signal and traffic points.
  // Held: the AP lock, unique.
  void applyEntryValues(CachedSessionV3& s, const WifiClientEntry& values, TableUpdate& t);
  // One direction's byte counter and its traffic point.
  // Held: the AP lock, unique.
  void countBytes(int64_t& held, const std::optional<int64_t>& reported, std::string_view direction,
                  const std::string& mac, TableUpdate& t);
  // Ends the sessions of the clients the table leaves out that were unseen for 180 s.
  // Held: the AP lock, unique; takes completed_mu_ to queue them.
  void closeAbsentClients(WifiSessionCacheV3& ap, TableUpdate& t);
  // Logs a change of the AP's client count.
  // Held: the AP lock, unique; takes client_stats_mu_.
  void logClientCountChange(const std::string& uuid, int64_t count, int disconnected);
  // Writes the report's points; the AP's update time moves unless that failed.
  // Held: the AP lock, unique.
  core::Status insertReportPoints(WifiSessionCacheV3& ap, const TableUpdate& t);
  // Clears the stop time of the restored rows.
  // Held: none.
  void reopenRestoredRows(const std::vector<ReopenedRow>& rows);
  // Persists at once the sessions the table ended.
  // Held: none; the pass takes persist_mu_ and the locks after it.
  void persistDisconnected(const std::string& uuid, int disconnected);
  // Queues the completed session and writes its end points to the time-series
  // store, or appends them to `points` for the caller to write in one batch.
  void recordSessionEnd(const CachedSessionV3& s, core::TimePoint end, std::string_view reason,
                        tsdb::PointBatch* points = nullptr);
  // Writes end points of recorded sessions; a failure is logged, as for one session.
  void insertSessionEndPoints(const tsdb::PointBatch& points);
  void StartBackgroundPersist(std::chrono::nanoseconds delay);
  // persistence
  std::vector<HistoryRow> GatherHistoryRows();
  int64_t WriteHistoryRows(std::vector<HistoryRow> rows, bool from_persist);
  // One ended session's client row, session row and re-pointed snapshots in
  // `tx`; whether it counts as persisted.
  bool StoreCompletedSession(sql::Tx& tx, const CompletedSession& c);
  void EndAllForShutdown(std::string_view prefix, int64_t& sessions, int64_t& devices);

  orm::DB gormDB_;
  // The series store: opened at start, or by the retry of an open that
  // failed (a full disk); closed by Stop or Close. Writers read it through
  // store_, which is set once.
  std::mutex store_mu_;  // guards storage_, unopened_ and store_closed_
  std::unique_ptr<tsdb::Storage> storage_;
  std::atomic<tsdb::Storage*> store_{nullptr};
  std::unique_ptr<kv::UnopenedStore> unopened_;  // while the store could not be opened
  bool store_closed_ = false;
  uint64_t store_retry_ = 0;  // the retry's timer task, 0 when none; set before any other thread runs
  // Tries to open the store again (the retry's task).
  void retryOpenStore();
  // Cancels the retry and closes the store: the error of the close, if any.
  core::Status closeStore();
  std::shared_ptr<DeviceService> deviceService_;
  WifiSessionOptions options_;
  logger::Logger logger_;
  std::string store_path_;

  mutable std::shared_mutex cache_mu_;  // guards session_cache_ (the map, not the records)
  std::unordered_map<std::string, std::shared_ptr<WifiSessionCacheV3>> session_cache_;

  mutable std::mutex completed_mu_;  // guards completed_sessions_
  std::vector<CompletedSession> completed_sessions_;

  std::mutex persist_mu_;  // one persistence pass at a time

  int64_t batch_size_ = 100;
  std::chrono::nanoseconds flush_interval_ = std::chrono::seconds(10);
  std::chrono::nanoseconds session_timeout_ = std::chrono::minutes(2);
  std::chrono::nanoseconds timeout_check_interval_ = std::chrono::seconds(60);
  std::chrono::nanoseconds persist_interval_ = std::chrono::minutes(5);

  std::mutex timers_mu_;  // guards timers_ and stopped_
  std::vector<std::jthread> timers_;
  bool stopped_ = false;  // the stop signal was given
  std::condition_variable_any stop_cv_;
  std::atomic<int> running_timers_{0};  // the wait group of the timer tasks

  mutable std::shared_mutex stopping_mu_;  // guards stopping_
  bool stopping_ = false;

  std::shared_ptr<logger::LogSampler> sampler_;
  std::shared_ptr<logger::AdaptiveSampler> adaptive_sampler_;
  core::TimePoint service_start_time_{};

  uint64_t max_database_id_ = 0;  // set once during construction
  std::mutex temp_id_mu_;         // guards temp_id_counter_
  uint64_t temp_id_counter_ = 0;

  struct TimeoutStats {
    std::shared_mutex mu;  // guards the three fields
    core::TimePoint last_check{};
    int64_t total_sessions = 0;
    int64_t timed_out = 0;
  } timeout_stats_;

  mutable std::shared_mutex client_stats_mu_;  // guards last_client_stats_
  std::unordered_map<std::string, int64_t> last_client_stats_;

  struct BackgroundTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex background_mu_;  // guards background_ (persist tasks started by tracking)
  std::vector<BackgroundTask> background_;
};

// Builds and starts the engine. The store lives in `store_path` (packaged mode
// with a relative path: under DATA_PATH, else under the home directory). Fails
// only when the store directory cannot be made or the store cannot be opened
// in two attempts; table, ID-seed and load failures are logged.
core::Result<std::unique_ptr<WifiSessionV3Service>> NewWifiSessionV3Service(
    orm::DB db, std::string store_path, std::shared_ptr<DeviceService> device_service, WifiSessionOptions options = {});

// The value readers of the client entries.
// Integer: a double (truncated toward zero), a signed integer, a non-negative
// integer up to 2^63-1 (how parsed JSON keeps them), or a decimal text.
std::optional<int64_t> getInt64FromInterface(const nlohmann::json& v);
// Number: a double, an integer, or a decimal text.
std::optional<double> getFloat64FromInterface(const nlohmann::json& v);

// The engine's log form of a client MAC ("aa:bb:cc:XX:XX:XX").
std::string maskMAC(std::string_view mac);

}  // namespace qelvar::services
