// MetricsKVStore: the metrics key-value store under "<data>/metrics". It keeps
// two kinds of records: metric samples (30 days each) and one status record
// per device, the device's latest monitoring status (7 days after its last
// write). One instance per process; the write scheduler opens it and every
// other user reaches it through the monitor service. Any thread may call it.
// A status record is read, changed and written whole: every writer of one
// holds StatusRecordMu() of its device from the read to the write.
//
// impl: keys are text, parts joined by ":":
//   metrics:<device>:<type>:<key>:<unix seconds>   keyed samples ("traffic_rx",
//                                                  "traffic_tx", "wireless_*")
//   metrics:<device>:<type>:<unix seconds>         every other sample
//   status:<device>                                the status record
// A sample's value is the JSON object {"device_uuid","metric_type","key",
// "value","timestamp"}; a status record's value is one JSON object with its
// members in byte order. The store (platform/kv) adds an expiry ahead of
// every value.
//
// The time texts of monitoring are named here once, so that none changes by
// accident: see the Format*/Parse* helpers at the end.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace qelvar::kv {
class Store;
}

namespace qelvar::database {

// One stored sample.
struct MetricsEntry {
  std::string DeviceUUID;
  std::string MetricType;
  std::string Key;  // empty when the sample has none
  double Value = 0;
  core::TimePoint Timestamp{};
};

struct TimeSeriesPoint {
  int64_t Timestamp = 0;  // Unix seconds
  double Value = 0;
};

// The closed-store error of the writes.
inline constexpr core::ErrorKind kMetricsStoreClosed{"metrics store is closed"};

// How the store is opened; the defaults are the real process.
struct MetricsKVStoreOptions {
  // The clock of every time to live (tests inject one).
  std::function<core::TimePoint()> clock;
  // Byte cap of one transaction (the "too large" answer beyond it).
  size_t max_batch_bytes = size_t{8} << 20;
  // Between two value-log collections.
  std::chrono::nanoseconds gc_interval = std::chrono::minutes(3);
  // Told the entry count of every sample transaction it commits (tests).
  std::function<void(size_t entries)> on_sample_commit;
};

inline constexpr std::chrono::hours kSampleTTL{30 * 24};
inline constexpr std::chrono::hours kStatusTTL{7 * 24};

class MetricsKVStore {
 public:
  // Opens "<data_dir>/metrics"; fails when the directory is held by another
  // open store (of this process or another) or cannot be opened.
  static core::Result<std::unique_ptr<MetricsKVStore>> Open(const std::string& data_dir, logger::Logger log,
                                                            MetricsKVStoreOptions options = {});
  ~MetricsKVStore();
  MetricsKVStore(const MetricsKVStore&) = delete;
  MetricsKVStore& operator=(const MetricsKVStore&) = delete;

  // In chunks of 100, one transaction each; a transaction the store finds too
  // large is committed and continued in a new one. A value that is not a
  // finite number is skipped. The first failing chunk is returned; the chunks
  // before it stay written.
  core::Status WriteMetrics(const std::vector<MetricsEntry>& entries);
  // Samples of the device strictly between `from` and `to`, in key order.
  core::Result<std::vector<MetricsEntry>> QueryMetrics(std::string_view device_uuid, core::TimePoint from,
                                                       core::TimePoint to) const;
  // The newest sample of each of the (at most 10) metric types that sort last.
  core::Result<std::map<std::string, MetricsEntry>> QueryLatestMetrics(std::string_view device_uuid) const;

  // Replaces the status record whole (its 7 days start again).
  core::Status WriteMonitoringStatus(std::string_view device_uuid, const nlohmann::json& status);
  // The status record, or nullopt when there is none (or it expired).
  core::Result<std::optional<nlohmann::json>> GetMonitoringStatus(std::string_view device_uuid) const;
  // The same two for a record already in (or still in) its JSON text, for a
  // writer that makes and reads only a few members of it on every report.
  core::Status WriteMonitoringStatusText(std::string_view device_uuid, std::string_view status_json);
  core::Result<std::optional<std::string>> GetMonitoringStatusText(std::string_view device_uuid) const;
  // One report: its status record (replaced whole, as by
  // WriteMonitoringStatusText) in the first transaction of its samples (as
  // WriteMetrics writes them), so the record never lands without them.
  core::Status WriteReport(std::string_view device_uuid, std::string_view status_json,
                           const std::vector<MetricsEntry>& entries);
  // The lock of one device's status record, held from its read to its write.
  std::mutex& StatusRecordMu(std::string_view device_uuid);

  // Told of every status record this store writes, as the object written and
  // its expiry (Unix seconds), and of every record it removes or that is no
  // JSON object (a null record). It runs on the writer's thread right after
  // the write, inside the writer's StatusRecordMu, so the calls of one device
  // come in the order of its writes. One observer; null detaches it.
  using StatusObserver =
      std::function<void(std::string_view device_uuid, const nlohmann::json* record, int64_t expires_at)>;
  void SetStatusObserver(StatusObserver observer);
  // Every status record that has not expired, in key order, with its expiry;
  // a record that is no JSON object is passed over. Stops at the first error.
  core::Status ForEachStatusRecord(const std::function<void(std::string_view device_uuid, const nlohmann::json& record,
                                                            int64_t expires_at)>& fn) const;

  // Points of one metric type between `from` and `to`, both included, by time.
  // An empty key covers every sample key of the type.
  core::Result<std::vector<TimeSeriesPoint>> GetMetricTimeSeriesWithKey(std::string_view device_uuid,
                                                                        std::string_view metric_type,
                                                                        std::string_view key, int64_t from,
                                                                        int64_t to) const;
  // The distinct sample keys of one keyed metric type ("traffic_rx": the
  // interfaces), in byte order; one seek per key, not one step per sample.
  core::Result<std::vector<std::string>> SampleKeys(std::string_view device_uuid, std::string_view metric_type) const;
  core::Result<std::vector<TimeSeriesPoint>> GetMetricTimeSeries(std::string_view device_uuid,
                                                                 std::string_view metric_type, int64_t from,
                                                                 int64_t to) const;
  // One record per interface and band from the newest wireless samples;
  // answered from a 5 s cache per device. Each record is a JSON object.
  core::Result<std::vector<nlohmann::json>> GetWirelessPerformance(std::string_view device_uuid);

  // Removes every record of the device in one transaction: all or nothing.
  core::Status ClearDeviceData(std::string_view device_uuid);
  // "lsm_size", "vlog_size", "total_size" in bytes.
  std::map<std::string, int64_t> GetStats() const;
  // Stops the collection task and closes the store; a second call succeeds
  // and does nothing. Writes afterwards answer kMetricsStoreClosed.
  core::Status Close();

  // The store underneath (benchmarks read its statistics).
  kv::Store& KV() const { return *db_; }

  // The keys of a sample (exposed for tests and tools).
  static std::string SampleKey(const MetricsEntry& e);
  static std::string StatusKey(std::string_view device_uuid);

 private:
  MetricsKVStore(std::unique_ptr<kv::Store> db, logger::Logger log, MetricsKVStoreOptions options);
  // The samples in chunks, the status record (none: an empty key) in the first.
  core::Status writeChunks(const std::vector<MetricsEntry>& entries, std::string_view status_key,
                           std::string_view status_json);
  core::Status writeBatch(const MetricsEntry* entries, size_t count, std::string_view status_key,
                          std::string_view status_json);
  void runGC(std::stop_token stop);
  core::Result<std::vector<std::string>> getUniqueWirelessInterfaces(std::string_view device_uuid) const;
  core::Result<std::vector<nlohmann::json>> getWirelessPerformanceOriginal(std::string_view device_uuid) const;
  bool Closed() const;
  // Tells the observer of a status record written (`parsed`, or `text` when
  // no parsed form is at hand) or removed (both empty).
  void notifyStatus(std::string_view device_uuid, const nlohmann::json* parsed, std::string_view text) const;

  struct WirelessDataCache {
    std::shared_ptr<const std::vector<nlohmann::json>> Data;
    core::TimePoint Timestamp{};
  };

  std::unique_ptr<kv::Store> db_;
  logger::Logger logger_;
  MetricsKVStoreOptions options_;

  mutable std::shared_mutex mu_;  // guards closed_
  bool closed_ = false;

  std::mutex gc_mu_;  // guards the wait of the collection task
  std::condition_variable_any gc_cv_;
  std::jthread gc_task_;

  // One lock per stripe of devices, so reports of different devices write
  // their records side by side.
  static constexpr size_t kStatusRecordStripes = 64;
  std::array<std::mutex, kStatusRecordStripes> statusRecordMu_;

  mutable std::shared_mutex observerMu_;  // guards statusObserver_
  StatusObserver statusObserver_;

  mutable std::shared_mutex wirelessCacheMu_;  // guards wirelessCache_
  std::map<std::string, WirelessDataCache, std::less<>> wirelessCache_;
  const std::chrono::seconds cacheTTL_{5};
};

// ---- Monitoring's time texts -------------------------------------------------

// Status records: RFC 3339 to the second with the local offset ("Z" for UTC).
std::string FormatStatusTime(core::TimePoint t);
// A status record's "last_seen": RFC 3339 with up to nine fraction digits and
// the local offset, so that it orders against the configuration rows' times
// (stored to the nanosecond) also within one second.
std::string FormatStatusLastSeen(core::TimePoint t);
// Sample values: RFC 3339 with up to nine fraction digits, the local offset.
std::string FormatSampleTime(core::TimePoint t);
// monitoring_statuses as the write scheduler writes it, "last_ping_check" of a
// new packaged status record, and the batch read: "2006-01-02 15:04:05" in UTC.
std::string FormatUTCText(core::TimePoint t);
// monitoring_statuses as the packaged report writes and the packaged single
// read use it: "2006-01-02 15:04:05" on the wall clock of UTC+08:00.
inline constexpr std::chrono::hours kWallClockOffset{8};
std::string FormatWallClockText(core::TimePoint t);
// That form, a decimal fraction of a second allowed; anything else (empty,
// "0000-00-00 00:00:00", a "T", an offset) is an error.
core::Result<core::TimePoint> ParseWallClockText(std::string_view text);
// SQLite's date-time texts: date and time with seconds (fraction and ±hh:mm
// offset optional), date and hh:mm, or a date alone; a space or "T" between;
// a final "Z" dropped first; without an offset, UTC.
core::Result<core::TimePoint> ParseSQLiteDateTime(std::string_view text);

}  // namespace qelvar::database
