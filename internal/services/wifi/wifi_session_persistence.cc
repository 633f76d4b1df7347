// The Wi-Fi session engine's tables, temporary IDs, start-up load,
// persistence passes, history snapshots and shutdown.
#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/services/wifi/wifi_session_internal.h"
#include "internal/services/wifi/wifi_session_service.h"
#include "platform/sql/sql.h"
#include "platform/tsdb/storage.h"

namespace qelvar::services {

using core::Result;
using core::Status;
using core::TimePoint;
using logger::Err;
using namespace wifi;

namespace {

// The flags ht, vht and he have no default, so NULL there means the client has not reported them,
// while wmm, wds and wps default to FALSE. The insert in StoreCompletedSession follows the same
// split: NULL for the first three, false for the last three.
constexpr std::string_view kCreateClients =
    "CREATE TABLE IF NOT EXISTS wifi_clients (\n"
    "  mac_address VARCHAR(17) PRIMARY KEY,\n"
    "  vendor VARCHAR(200),\n"
    "  ht BOOLEAN,\n"
    "  vht BOOLEAN,\n"
    "  he BOOLEAN,\n"
    "  wmm BOOLEAN DEFAULT FALSE,\n"
    "  wds BOOLEAN DEFAULT FALSE,\n"
    "  wps BOOLEAN DEFAULT FALSE,\n"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

// A NULL stop_time marks an open session: loadActiveSessions restores such rows, and
// StoreCompletedSession looks for one before it inserts. close_reason is not part of this
// statement; ensureWifiTablesExist adds it with ALTER TABLE, so new and older tables take the same
// path.
constexpr std::string_view kCreateSessions =
    "CREATE TABLE IF NOT EXISTS wifi_sessions (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  device_uuid VARCHAR(36) NOT NULL,\n"
    "  wifi_client_mac VARCHAR(17) NOT NULL,\n"
    "  ssid VARCHAR(32),\n"
    "  interface_name VARCHAR(32),\n"
    "  start_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "  stop_time TIMESTAMP NULL,\n"
    "  download_bytes BIGINT DEFAULT 0,\n"
    "  upload_bytes BIGINT DEFAULT 0,\n"
    "  signal_strength INTEGER,\n"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "  FOREIGN KEY (device_uuid) REFERENCES devices(uuid) ON DELETE CASCADE,\n"
    "  FOREIGN KEY (wifi_client_mac) REFERENCES wifi_clients(mac_address) ON DELETE CASCADE\n"
    ")";

// session_id declares no foreign key, unlike the device and client columns. Snapshots of a session
// that has no row yet are stored under a temporary ID, which matches nothing in wifi_sessions
// until StoreCompletedSession re-points them.
constexpr std::string_view kCreateHistory =
    "CREATE TABLE IF NOT EXISTS wifi_session_history (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  session_id INTEGER NOT NULL,\n"
    "  device_uuid VARCHAR(36) NOT NULL,\n"
    "  wifi_client_mac VARCHAR(17) NOT NULL,\n"
    "  recorded_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "  download_bytes BIGINT DEFAULT 0,\n"
    "  upload_bytes BIGINT DEFAULT 0,\n"
    "  signal_strength INTEGER,\n"
    "  rssi INTEGER,\n"
    "  noise INTEGER,\n"
    "  snr INTEGER,\n"
    "  quality INTEGER,\n"
    "  tx_packets BIGINT DEFAULT 0,\n"
    "  rx_packets BIGINT DEFAULT 0,\n"
    "  tx_rate REAL DEFAULT 0,\n"
    "  rx_rate REAL DEFAULT 0,\n"
    "  bandwidth INTEGER,\n"
    "  connected_time BIGINT,\n"
    "  wireless_standard VARCHAR(32),\n"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "  FOREIGN KEY (device_uuid) REFERENCES devices(uuid) ON DELETE CASCADE,\n"
    "  FOREIGN KEY (wifi_client_mac) REFERENCES wifi_clients(mac_address) ON DELETE CASCADE\n"
    ")";

// The client trend reads one client's snapshots over a time window from this
// index alone: the snapshots of one client lie one per table page. It replaces
// the narrow (wifi_client_mac, recorded_at) index of earlier databases, which is
// dropped once this one is in place.
constexpr std::string_view kCreateTrendIndex =
    "CREATE INDEX IF NOT EXISTS idx_wifi_session_history_client_trend ON wifi_session_history(wifi_client_mac, "
    "recorded_at, session_id, device_uuid, download_bytes, upload_bytes, signal_strength, rssi, noise, snr, quality, "
    "tx_packets, rx_packets, tx_rate, rx_rate, bandwidth, connected_time, wireless_standard)";

// The lookups of one client at one AP (its open row before a persist inserts
// another, its earlier stops, its restorable rows) go through this one: with
// only the single-column indexes SQLite walked every row of the client's MAC
// (or of the AP), a client MAC that many APs report made a stop with many open
// sessions quadratic.
constexpr std::string_view kCreateDeviceClientIndex =
    "CREATE INDEX IF NOT EXISTS idx_wifi_sessions_device_client ON wifi_sessions(device_uuid, wifi_client_mac)";

// These run after the three CREATE TABLE statements and the close_reason ALTER, because an index
// on a missing table or column fails. The trend index is recognised in the loop by its text, so
// the list must hold that same constant.
constexpr std::string_view kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_wifi_sessions_device_uuid ON wifi_sessions(device_uuid)",
    "CREATE INDEX IF NOT EXISTS idx_wifi_sessions_wifi_client_mac ON wifi_sessions(wifi_client_mac)",
    "CREATE INDEX IF NOT EXISTS idx_wifi_sessions_stop_time ON wifi_sessions(stop_time)",
    "CREATE INDEX IF NOT EXISTS idx_wifi_sessions_start_time ON wifi_sessions(start_time)",
    "CREATE INDEX IF NOT EXISTS idx_wifi_sessions_close_reason ON wifi_sessions(close_reason)",
    "CREATE INDEX IF NOT EXISTS idx_wifi_clients_created_at ON wifi_clients(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_wifi_session_history_session_id ON wifi_session_history(session_id)",
    "CREATE INDEX IF NOT EXISTS idx_wifi_session_history_recorded_at ON wifi_session_history(recorded_at)",
    "CREATE INDEX IF NOT EXISTS idx_wifi_session_history_device_mac ON wifi_session_history(device_uuid, "
    "wifi_client_mac)",
    kCreateTrendIndex,
    kCreateDeviceClientIndex,
};

// The 17 placeholders follow the field order of HistoryRow. recorded_at is not bound: the database
// stamps it when the row is written, in UTC and in the same text form as StoredTime, which lets
// PruneSessionHistory compare the two as text.
constexpr std::string_view kInsertHistory =
    "INSERT INTO wifi_session_history (session_id, device_uuid, wifi_client_mac, recorded_at, download_bytes, "
    "upload_bytes, signal_strength, rssi, noise, snr, quality, tx_packets, rx_packets, tx_rate, rx_rate, bandwidth, "
    "connected_time, wireless_standard) VALUES (?, ?, ?, CURRENT_TIMESTAMP, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A stored boolean flag: 1 / 0, NULL unknown.
std::optional<bool> StoredFlag(const sql::Row& r, size_t i) {
  if (r.IsNull(i)) return std::nullopt;
  return r.Int(i) != 0;
}

// The counterpart of StoredFlag: an unreported flag is written as NULL and not as false, so it
// reads back as unknown.
sql::Value FlagOrNull(const std::optional<bool>& b) {
  if (!b) return sql::Value();
  return sql::Value(*b);
}

}  // namespace

// One snapshot of a cached session, copied out while the cache locks are held. WriteHistoryRows
// then works on these copies alone and holds no cache lock during database writes.
struct WifiSessionV3Service::HistoryRow {
  // The wifi_sessions ID if the session has one (1 or more), else its temporary ID.
  uint64_t session_id = 0;
  std::string device_uuid;
  std::string client_mac;
  int64_t download_bytes = 0;
  int64_t upload_bytes = 0;
  int64_t signal = 0;
  int64_t rssi = 0;
  int64_t noise = 0;
  int64_t snr = 0;
  int64_t quality = 0;
  int64_t tx_packets = 0;
  int64_t rx_packets = 0;
  double tx_rate = 0;
  double rx_rate = 0;
  int64_t bandwidth = 0;
  // Seconds from the session's start to the moment of gathering, not the connected time the
  // session itself carries.
  int64_t connected_time = 0;
  std::string wireless_standard;
};

// ---------------------------------------------------------------------------
// Tables and temporary IDs

Status WifiSessionV3Service::ensureWifiTablesExist() {
  // An invalid database handle is the one failure returned. A statement that fails below is logged
  // at debug level and the next one still runs, so Ok does not promise that each table and index
  // exists. Every statement can be repeated, which matters because persistToSQLite calls this at
  // the start of each pass.
  if (!gormDB_.Valid()) return core::Fail("failed to get database connection: database is not initialized");
  sql::Pool& pool = gormDB_.Pool();
  if (auto r = pool.Exec(kCreateClients); !r) logger_.Debug("wifi_clients table may already exist", Err(r.error()));
  if (auto r = pool.Exec(kCreateSessions); !r) logger_.Debug("wifi_sessions table may already exist", Err(r.error()));
  auto count = pool.QueryRow("SELECT COUNT(*) FROM pragma_table_info('wifi_sessions') WHERE name = 'close_reason'");
  if (count && count->Int(0) == 0) {
    if (auto r = pool.Exec("ALTER TABLE wifi_sessions ADD COLUMN close_reason VARCHAR(32)"); !r) {
      logger_.Debug("Failed to add close_reason column (may already exist)", Err(r.error()));
    } else {
      logger_.Info("Successfully added close_reason column to wifi_sessions table");
    }
  }
  if (auto r = pool.Exec(kCreateHistory); !r) {
    logger_.Debug("wifi_session_history table may already exist", Err(r.error()));
  }
  // Set when the trend index was created or was already there, since IF NOT EXISTS succeeds in
  // both cases. If its creation fails, the older narrow index stays, and the client trend is not
  // left without an index on MAC and time.
  bool trend_index = false;
  for (std::string_view index : kIndexes) {
    if (auto r = pool.Exec(index); !r) {
      logger_.Debug("Index may already exist", {{"sql", index}, Err(r.error())});
    } else if (index == kCreateTrendIndex) {
      trend_index = true;
    }
  }
  if (trend_index) (void)pool.Exec("DROP INDEX IF EXISTS idx_wifi_session_history_client_recorded");
  return core::Ok();
}

// Starts the temporary IDs kTempIDOffset above the highest stored session ID. With a highest ID of
// 40, the counter starts at 40 + kTempIDOffset and the first number drawn is one more than that. A
// failed query is logged and counts as a highest ID of 0; the result is still Ok.
Status WifiSessionV3Service::initializeTempID() {
  if (!gormDB_.Valid()) return core::Fail("failed to get database connection: database is not initialized");
  uint64_t max_id = 0;
  // MAX over an empty table gives one row holding NULL, not an empty result, hence the IsNull test
  // below. In that case max_id stays 0.
  auto row = gormDB_.Pool().QueryRow("SELECT MAX(id) FROM wifi_sessions");
  if (!row) {
    logger_.Warn("Failed to query max session ID, using default", Err(row.error()));
  } else if (!row->IsNull(0) && row->Int(0) > 0) {
    max_id = static_cast<uint64_t>(row->Int(0));
  }
  max_database_id_ = max_id;
  {
    std::lock_guard lk(temp_id_mu_);
    temp_id_counter_ = max_id + kTempIDOffset;
  }
  logger_.Info("臨時 ID 分配器初始化完成",
               {{"max_database_id", max_id}, {"temp_id_start", max_id + kTempIDOffset}, {"module", "wifi_session_v3"}});
  return core::Ok();
}

uint64_t WifiSessionV3Service::getNextTempID() {
  // The counter is raised before it is returned, so the start value set by initializeTempID is not
  // itself handed out. The mutex makes each draw distinct across threads.
  std::lock_guard lk(temp_id_mu_);
  return ++temp_id_counter_;
}

// Returns the session's temporary ID and draws one on first use; 0 in AssignedTempID means none
// yet. GatherHistoryRows calls this under shared locks, so two threads can reach the same session
// at once. The compare-exchange makes both of them return the same number.
uint64_t WifiSessionV3Service::SettleTempID(CachedSessionV3& s) {
  uint64_t current = s.AssignedTempID.load();
  if (current != 0) return current;
  const uint64_t drawn = getNextTempID();
  // The first thread to store wins; a number drawn by the loser is given to no session.
  if (s.AssignedTempID.compare_exchange_strong(current, drawn)) return drawn;
  // The failed exchange has loaded the winner's number into current. If two threads draw 101 and
  // 102 and the first stores 101, the second returns 101 too.
  return current;
}

// Fills the cache from the rows that are still open and from those closed by a shutdown. The
// newest start comes first, and the first row loaded for an AP and MAC keeps the place, so older
// rows of the same pair are passed over.
Status WifiSessionV3Service::loadActiveSessions() {
  logger_.Info("開始從數據庫加載活躍會話");
  if (!gormDB_.Valid()) return core::Fail("failed to get database connection: database is not initialized");
  auto rows = gormDB_.Pool().Query(
      "SELECT id, device_uuid, wifi_client_mac, ssid, interface_name, start_time, stop_time, download_bytes, "
      "upload_bytes, signal_strength, close_reason, rssi, noise, snr, quality, tx_packets, rx_packets, tx_rate, "
      "rx_rate, bandwidth, connected_time, wireless_standard FROM wifi_sessions "
      "WHERE stop_time IS NULL OR close_reason = 'app_shutdown' ORDER BY start_time DESC");
  if (!rows) {
    logger_.Error("查詢活躍會話失敗", Err(rows.error()));
    return core::Fail(rows.error());
  }
  const TimePoint now = Now();
  int64_t loaded = 0;
  for (const sql::Row& r : *rows) {
    bool readable = true;
    // These are the ID, AP, MAC, SSID, interface, start time, both byte counts and the signal.
    // Columns 6 (stop time) and 10 (close reason) are left out because NULL is a normal value
    // there, and those from 11 on are read with the OrNull-style readers that turn NULL into 0 or
    // an empty text.
    for (size_t i : {0, 1, 2, 3, 4, 5, 7, 8, 9}) readable = readable && !r.IsNull(i);
    if (!readable) {
      logger_.Warn("掃描會話記錄失敗", Err(core::Error("a required column is NULL")));
      continue;
    }
    const std::string start_text = r.Text(5);
    auto start = ParseStored(start_text);
    // A start time that cannot be read costs this one row; the load goes on with the next.
    if (!start) {
      logger_.Warn("解析開始時間失敗", {{"time_str", start_text}, Err(start.error())});
      continue;
    }
    const std::string uuid = r.Text(1);
    const std::string mac = r.Text(2);
    // Looked up before ap->mu is taken. GatherHistoryRows and EndAllForShutdown lock cache_mu_
    // first and the AP's mutex second, and code here must not reverse that order.
    const std::shared_ptr<WifiSessionCacheV3> ap = findOrAddAP(uuid);
    const bool has_stop = !r.IsNull(6);
    const std::string reason = TextOrEmpty(r, 10);
    std::shared_ptr<CachedSessionV3> s;
    {
      // The exclusive lock spans both the duplicate test and the insertion at the end of the
      // block, so no other thread can add a session for this MAC in between.
      std::unique_lock ak(ap->mu);
      if (ap->ActiveSessions.count(mac) > 0) continue;  // a later start was loaded first
      s = std::make_shared<CachedSessionV3>();
      // With a stored ID of 1 or more, the session's snapshots are recorded under that ID and it
      // needs no temporary one.
      s->ID = r.Int(0);
      s->DeviceUUID = uuid;
      s->ClientMAC = mac;
      s->SSID = r.Text(3);
      s->InterfaceName = r.Text(4);
      s->StartTime = *start;
      // The query reads no last-seen time, so the moment of loading stands in for it.
      s->LastSeen = now;
      s->Signal = r.Int(9);
      s->DownloadBytes = r.Int(7);
      s->UploadBytes = r.Int(8);
      s->RSSI = IntOr0(r, 11);
      s->Noise = IntOr0(r, 12);
      s->SNR = IntOr0(r, 13);
      s->Quality = IntOr0(r, 14);
      s->TxPackets = IntOr0(r, 15);
      s->RxPackets = IntOr0(r, 16);
      s->TxRate = RealOr0(r, 17);
      s->RxRate = RealOr0(r, 18);
      s->Bandwidth = IntOr0(r, 19);
      s->ConnectedTime = IntOr0(r, 20);
      s->WirelessStandards = TextOrEmpty(r, 21);
      s->CloseReason = reason;
      // A row closed by a shutdown enters the cache as ended, while a row with neither a stop time
      // nor that reason enters as running. EndAllForShutdown skips sessions that have this flag
      // set.
      s->SessionEnded = has_stop || reason == kCloseAppShutdown;
      ap->ActiveSessions[mac] = s;
    }
    logger_.Info(
        "加載會話到緩存",
        {{"session_id", s->ID},
         {"device_uuid", uuid},
         {"client_mac", mac},
         {"has_stop_time", has_stop},
         {"close_reason", reason},
         {"session_age", core::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(now - s->StartTime))}});
    ++loaded;
  }
  int64_t devices = 0;
  {
    std::shared_lock lk(cache_mu_);
    devices = static_cast<int64_t>(session_cache_.size());
  }
  logger_.Info("成功加載活躍會話", {{"loaded_count", loaded}, {"device_count", devices}});
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Snapshots

std::vector<WifiSessionV3Service::HistoryRow> WifiSessionV3Service::GatherHistoryRows() {
  // Taken once before the loops, so the connected times of all rows refer to the same instant.
  const TimePoint now = Now();
  std::vector<HistoryRow> rows;
  // The locks are shared, so readers of the cache can go on meanwhile. Nothing in the loops
  // changes a session except its temporary ID, which SettleTempID stores atomically.
  std::shared_lock lk(cache_mu_);
  for (const auto& [uuid, ap] : session_cache_) {
    std::shared_lock ak(ap->mu);
    for (const auto& [mac, s] : ap->ActiveSessions) {
      HistoryRow h;
      // A session without a database row still gets a stable number, so all its snapshots carry
      // the same one and can be found again when its row is created. A session with ID 17 uses 17;
      // one with ID 0 uses its temporary ID.
      h.session_id = s->ID >= 1 ? static_cast<uint64_t>(s->ID) : SettleTempID(*s);
      h.device_uuid = uuid;
      h.client_mac = mac;
      h.download_bytes = s->DownloadBytes;
      h.upload_bytes = s->UploadBytes;
      h.signal = s->Signal;
      h.rssi = s->RSSI;
      h.noise = s->Noise;
      h.snr = s->SNR;
      h.quality = s->Quality;
      h.tx_packets = s->TxPackets;
      h.rx_packets = s->RxPackets;
      h.tx_rate = s->TxRate;
      h.rx_rate = s->RxRate;
      h.bandwidth = s->Bandwidth;
      // Fractions are cut off: a session that started 90.7 s ago gives 90.
      h.connected_time = WholeSeconds(now - s->StartTime);
      h.wireless_standard = s->WirelessStandards;
      rows.push_back(std::move(h));
    }
  }
  return rows;
}

// Writes the rows in transactions of at most history_chunk_rows rows, so no
// chunk holds the write lock for long. Returns the rows written.
int64_t WifiSessionV3Service::WriteHistoryRows(std::vector<HistoryRow> rows, bool from_persist) {
  // In order of client MAC: the snapshot index that begins with it (the
  // trend's, the widest) then takes the rows in order, a page after another,
  // where the order of the caches sent each row to a page at random.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const HistoryRow& a, const HistoryRow& b) { return a.client_mac < b.client_mac; });
  int64_t written = 0;
  sql::Pool& pool = gormDB_.Pool();
  // Must be at least 1, or the loop would not move forward. With 2500 rows and a chunk of 1000,
  // the transactions cover 1000, 1000 and 500 rows.
  const size_t chunk = options_.history_chunk_rows;
  for (size_t begin = 0; begin < rows.size(); begin += chunk) {
    const size_t end = std::min(rows.size(), begin + chunk);
    // Read before Begin, so the time given to on_history_chunk includes any wait for the
    // transaction to start as well as the commit.
    const auto began = std::chrono::steady_clock::now();
    auto tx = pool.Begin();
    if (!tx) {
      Console((from_persist ? "❌ Failed to begin transaction: "
                            : "❌ Failed to begin transaction for active session history: ") +
              tx.error().What());
      // The remaining chunks are given up, but those already committed stay, and the count
      // returned covers them.
      return written;
    }
    // Kept apart from written until the commit succeeds, so rows of a rolled-back chunk are not
    // counted.
    int64_t chunk_written = 0;
    try {
      for (size_t i = begin; i < end; ++i) {
        const HistoryRow& h = rows[i];
        auto r = tx->Exec(kInsertHistory, {h.session_id, h.device_uuid, h.client_mac, h.download_bytes, h.upload_bytes,
                                           h.signal, h.rssi, h.noise, h.snr, h.quality, h.tx_packets, h.rx_packets,
                                           h.tx_rate, h.rx_rate, h.bandwidth, h.connected_time, h.wireless_standard});
        // A row that fails is logged and left out, while the other rows of the chunk are still
        // written and committed together.
        if (!r) {
          logger_.Warn(from_persist ? "Failed to save active session history" : "Failed to save session history",
                       {{"session_id", h.session_id},
                        {"device_uuid", h.device_uuid},
                        {"client_mac", maskMAC(h.client_mac)},
                        Err(r.error())});
          continue;
        }
        if (!from_persist) {
          logger_.Debug("Successfully saved active session history", {{"session_id", h.session_id},
                                                                      {"device_uuid", h.device_uuid},
                                                                      {"client_mac", maskMAC(h.client_mac)},
                                                                      {"rssi", h.rssi}});
        }
        ++chunk_written;
      }
      // A failed commit loses this chunk alone. The continue moves on to the next chunk and passes
      // over both the count and the on_history_chunk call.
      if (auto st = tx->Commit(); !st) {
        logger_.Error("Failed to commit active session history", {Err(st.error()), {"history_count", chunk_written}});
        (void)tx->Rollback();
        continue;
      }
    } catch (...) {
      (void)tx->Rollback();
      Console((from_persist ? "❌ Panic during SQLite persist: " : "❌ Panic during active session history save: ") +
              FailureText(std::current_exception()));
      // Unlike a failed commit, an exception ends the whole write. Rows of earlier chunks are
      // already committed and remain counted.
      return written;
    }
    written += chunk_written;
    // The second argument is the number of rows tried, including those whose insert failed. The
    // call comes after the commit and outside the try block, so an exception from the hook leaves
    // this function.
    if (options_.on_history_chunk) options_.on_history_chunk(std::chrono::steady_clock::now() - began, end - begin);
  }
  return written;
}

void WifiSessionV3Service::saveActiveSessionHistory() {
  // Checked here because WriteHistoryRows uses the pool without a check of its own.
  if (!gormDB_.Valid()) {
    Console("❌ Failed to get SQL DB connection for active session history: database is not initialized");
    return;
  }
  (void)WriteHistoryRows(GatherHistoryRows(), false);
}

// ---------------------------------------------------------------------------
// Persistence pass

bool WifiSessionV3Service::StoreCompletedSession(sql::Tx& tx, const CompletedSession& c) {
  // ClientInfo must point to a value, as it is read without a test. The client row is handled
  // before the session row because wifi_sessions refers to it. False means the session's row was
  // not written; it does not undo earlier statements, so a client row inserted here is still
  // committed with the rest of the chunk.
  const nlohmann::json& info = *c.ClientInfo;
  // 8.1 the client row.
  auto client =
      tx.QueryRow("SELECT vendor, ht, vht, he, wmm, wds, wps FROM wifi_clients WHERE mac_address = ?", {c.ClientMAC});
  // kNoRows is the normal answer for a client seen for the first time and leads to the insert
  // below. Any other error gives up on this session.
  if (!client && !core::Is(client.error(), sql::kNoRows)) {
    Console(fmt::format("❌ Failed to check wifi client {}: {}", c.ClientMAC, client.error().What()));
    return false;
  }
  const std::optional<std::string> vendor = InfoText(info, "vendor");
  // The order is shared by three places: the SELECT above, where flag i is column i + 1 after
  // vendor (wmm is index 3 and column 4), the INSERT below, and the split between the first three
  // flags and the last three.
  static constexpr std::string_view kFlags[] = {"ht", "vht", "he", "wmm", "wds", "wps"};
  if (!client) {
    std::vector<sql::Value> args;
    args.emplace_back(c.ClientMAC);
    args.push_back(vendor ? sql::Value(*vendor) : sql::Value());
    for (int i = 0; i < 3; ++i) args.push_back(FlagOrNull(InfoBool(info, kFlags[i])));
    for (int i = 3; i < 6; ++i) args.emplace_back(InfoBool(info, kFlags[i]).value_or(false));
    auto ins = tx.Exec(
        "INSERT INTO wifi_clients (mac_address, vendor, ht, vht, he, wmm, wds, wps, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
        args);
    if (!ins) {
      Console(fmt::format("❌ Failed to create wifi client {}: {}", c.ClientMAC, ins.error().What()));
      return false;
    }
  } else {
    // updated_at stands first so that each further column can be appended with a leading comma. It
    // binds no value, so args stays empty as long as nothing has changed.
    std::string sets = "updated_at = CURRENT_TIMESTAMP";
    std::vector<sql::Value> args;
    // A vendor is written when one is reported and it differs from the stored one or fills a NULL.
    // A report without a vendor leaves the stored name alone.
    if (vendor && (client->IsNull(0) || client->Text(0) != *vendor)) {
      sets += ", vendor = ?";
      args.emplace_back(*vendor);
    }
    for (int i = 0; i < 6; ++i) {
      const std::optional<bool> reported = InfoBool(info, kFlags[i]);
      // A flag missing from the report keeps its stored value. A stored NULL differs from both
      // true and false, so any reported value replaces it.
      if (!reported) continue;
      const std::optional<bool> stored = StoredFlag(*client, static_cast<size_t>(i + 1));
      if (stored && *stored == *reported) continue;
      sets += fmt::format(", {} = ?", kFlags[i]);
      args.emplace_back(*reported);
    }
    // With no changed column there is no UPDATE, and updated_at keeps its old time. If he alone
    // changed, the statement sets updated_at and he, with two bound values: the flag and then the
    // MAC, which must come last to match the WHERE clause.
    if (!args.empty()) {
      args.emplace_back(c.ClientMAC);
      auto up = tx.Exec("UPDATE wifi_clients SET " + sets + " WHERE mac_address = ?", args);
      // The failure is reported but does not stop the session: the client row already exists, so
      // the session can still refer to it.
      if (!up) Console(fmt::format("❌ Failed to update wifi client {}: {}", c.ClientMAC, up.error().What()));
    }
  }
  // 8.2.
  const std::string start = StoredTime(c.StartTime);
  const std::string stop = StoredTime(c.StopTime);
  // An ID of 0 means the session has no row yet and is inserted; any other ID names the row to
  // update.
  if (c.ID == 0) {
    // 8.3.
    auto open = tx.QueryRow(
        "SELECT id, start_time FROM wifi_sessions WHERE device_uuid = ? AND wifi_client_mac = ? AND stop_time IS "
        "NULL LIMIT 1",
        {c.DeviceUUID, c.ClientMAC});
    // An open row for the same AP and MAC takes precedence: nothing is inserted and the open row
    // stays as it is. Since false is returned, the pass does not count this session as persisted.
    if (open && !open->IsNull(0) && open->Int(0) >= 1) {
      Console(
          fmt::format("⚠️ Found existing active session ID: {} for {}/{}, skipping completed session to "
                      "avoid overwriting active session",
                      open->Int(0), c.DeviceUUID, c.ClientMAC));
      Console(
          fmt::format("📊 Existing active session start: {}, completed session start: {}, completed session "
                      "end: {}",
                      open->Text(1), start, stop));
      return false;
    }
    auto ins = tx.Exec(
        "INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, ssid, interface_name, start_time, stop_time, "
        "download_bytes, upload_bytes, signal_strength, rssi, noise, snr, quality, tx_packets, rx_packets, "
        "tx_rate, rx_rate, bandwidth, connected_time, wireless_standard, close_reason, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, "
        "CURRENT_TIMESTAMP)",
        {c.DeviceUUID,    c.ClientMAC,         c.SSID,           c.InterfaceName, start,    stop,
         c.DownloadBytes, c.UploadBytes,       c.SignalStrength, c.RSSI,          c.Noise,  c.SNR,
         c.Quality,       c.TxPackets,         c.RxPackets,      c.TxRate,        c.RxRate, c.Bandwidth,
         c.ConnectedTime, c.WirelessStandards, c.CloseReason});
    if (!ins) {
      Console(fmt::format("❌ Failed to create wifi session: {}", ins.error().What()));
      return false;
    }
    const int64_t new_id = ins->last_insert_id;
    // The snapshots below are re-pointed to this ID, so without a usable one the function stops
    // here.
    if (new_id <= 0) {
      Console("❌ Failed to get new session ID: no row ID");
      return false;
    }
    // 0 means no temporary ID was assigned, so there are no snapshots to re-point. Otherwise
    // snapshots stored under, say, 5007 take the new row's ID, in the same transaction that
    // creates the row.
    if (c.TempID != 0) {
      // Found through the temporary ID, which only this session's snapshots
      // carry (the unary plus keeps the AP and MAC out of the index choice):
      // left to itself SQLite took the index that begins with the MAC and
      // walked every snapshot of the client since the table began.
      auto up = tx.Exec(
          "UPDATE wifi_session_history SET session_id = ? WHERE session_id = ? AND +device_uuid = ? AND "
          "+wifi_client_mac = ?",
          {new_id, c.TempID, c.DeviceUUID, c.ClientMAC});
      // A failure here is reported, but the session row stands and the session still counts as
      // stored.
      if (!up) {
        Console(fmt::format("❌ Failed to update session history IDs: {}", up.error().What()));
      } else {
        Console(fmt::format("✅ Updated {} history records from temp ID {} to real ID {}", up->rows_affected, c.TempID,
                            new_id));
      }
    }
    Console(fmt::format("✅ Created new session for device {}, client {} (ID: {})", c.DeviceUUID, c.ClientMAC, new_id));
    return true;
  } else {
    // 8.4.
    auto up = tx.Exec(
        "UPDATE wifi_sessions SET start_time = ?, stop_time = ?, download_bytes = ?, upload_bytes = ?, "
        "signal_strength = ?, rssi = ?, noise = ?, snr = ?, quality = ?, tx_packets = ?, rx_packets = ?, "
        "tx_rate = ?, rx_rate = ?, bandwidth = ?, connected_time = ?, wireless_standard = ?, close_reason = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {start, stop, c.DownloadBytes, c.UploadBytes, c.SignalStrength, c.RSSI, c.Noise, c.SNR, c.Quality, c.TxPackets,
         c.RxPackets, c.TxRate, c.RxRate, c.Bandwidth, c.ConnectedTime, c.WirelessStandards, c.CloseReason, c.ID});
    if (!up) {
      Console(fmt::format("❌ Failed to update wifi session {}: {}", c.ID, up.error().What()));
      return false;
    }
    Console(fmt::format("✅ Updated existing session ID: {} (start_time: {})", c.ID, start));
    return true;
  }
}

// One pass takes the whole queue of completed sessions, stores it in chunks, and then writes
// snapshots of the cached sessions. persist_mu_ keeps passes from overlapping. Nothing is
// returned: failures show in the log and in the sessions put back into completed_sessions_.
// completed_mu_ is held just for the swap and for put_back, not during database work.
void WifiSessionV3Service::persistToSQLite() {
  // 1.
  std::lock_guard persist(persist_mu_);
  // 2.
  if (auto st = ensureWifiTablesExist(); !st) {
    logger_.Error("Failed to ensure WiFi tables exist", Err(st.error()));
    // Nothing has been taken from the queue yet, so a later pass finds it complete.
    return;
  }
  // 3, 4.
  std::vector<CompletedSession> taken;
  {
    std::lock_guard lk(completed_mu_);
    if (completed_sessions_.empty()) {
      // released below
    } else {
      Console(fmt::format("📊 Found {} completed sessions to persist", completed_sessions_.size()));
      // The swap leaves an empty queue behind at little cost, so threads that add sessions wait
      // only briefly.
      taken.swap(completed_sessions_);
    }
  }
  if (taken.empty()) {
    saveActiveSessionHistory();
    return;
  }
  // Sessions a failed pass could not store, from `from` on, go back to the
  // head of the queue, before those that ended meanwhile.
  auto put_back = [this, &taken](size_t from = 0) {
    // The sessions are moved out, so those from `from` on must not be read again; each caller
    // leaves the loop or the function afterwards. The size of taken does not change and still
    // serves the final message. After the sort below they return in MAC order, with each MAC's own
    // sessions still in queue order.
    std::lock_guard lk(completed_mu_);
    completed_sessions_.insert(completed_sessions_.begin(),
                               std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(from)),
                               std::make_move_iterator(taken.end()));
  };

  // 5.
  if (!gormDB_.Valid()) {
    Console("❌ Failed to get SQL DB connection: database is not initialized");
    put_back();
    return;
  }
  sql::Pool& pool = gormDB_.Pool();
  // 6.
  std::vector<HistoryRow> snapshots = GatherHistoryRows();
  // 7, 8, 10. The sessions in chunks of a transaction each, rather than all
  // in one: the WAL cannot be copied into the database before a transaction
  // commits, so one over every session of a stop (tens of thousands) grew it
  // far past its bound, and a stop cut short by its deadline lost all of it.
  // A session's client row, its own row and the re-pointing of its snapshots
  // stay in one transaction. The sessions go in order of client MAC, each
  // MAC's in queue order (a stable sort): every statement of a session reads
  // and writes only rows of its own MAC (its client row, its AP and MAC's open
  // row, its own row, its snapshots), so the tables end as in queue order,
  // while the snapshot indexes that begin with the MAC are walked once in
  // order instead of a page at random for each session.
  std::stable_sort(taken.begin(), taken.end(),
                   [](const CompletedSession& a, const CompletedSession& b) { return a.ClientMAC < b.ClientMAC; });
  // Must be at least 1. With 2500 sessions and a chunk of 1000, a failed commit in the second
  // chunk puts 1500 back and leaves stored at 1000, while an exception in that chunk puts back the
  // 500 not yet tried.
  const size_t chunk = options_.session_chunk;
  int64_t persisted = 0;
  size_t stored = 0;  // sessions of committed chunks
  for (size_t begin = 0; begin < taken.size(); begin += chunk) {
    const size_t end = std::min(taken.size(), begin + chunk);
    auto tx = pool.Begin();
    if (!tx) {
      Console(fmt::format("❌ Failed to begin transaction: {}", tx.error().What()));
      put_back(begin);
      break;
    }
    int64_t chunk_persisted = 0;
    bool failed = false;
    try {
      for (size_t i = begin; i < end; ++i) {
        // A false result lowers the count but does not end the chunk: the remaining sessions are
        // still tried and the transaction is still committed.
        if (StoreCompletedSession(*tx, taken[i])) ++chunk_persisted;
      }
      // The optional before_commit hook can refuse the commit; its error is then handled just like
      // a failed commit.
      Status st = options_.before_commit ? options_.before_commit() : core::Ok();
      if (st) st = tx->Commit();
      if (!st) {
        Console(fmt::format("❌ Failed to commit WiFi sessions to SQLite: {}", st.error().What()));
        (void)tx->Rollback();
        // The rollback has undone the whole chunk, so its sessions can be queued again without
        // leaving duplicate rows.
        put_back(begin);
        failed = true;
      }
    } catch (...) {
      (void)tx->Rollback();
      Console(fmt::format("❌ Panic during SQLite persist: {}", FailureText(std::current_exception())));
      put_back(end);  // this chunk's sessions are dropped, the untried ones go back
      failed = true;
    }
    if (failed) break;
    persisted += chunk_persisted;
    stored = end;
    // Between two big transactions the WAL gets the chance to begin again.
    if (end < taken.size()) pool.Checkpoint();
  }
  // stored tells whether any chunk was committed, while persisted counts the sessions
  // StoreCompletedSession accepted, so the first number of the message can be lower than the
  // second.
  if (stored > 0) Console(fmt::format("✅ Persisted {}/{} WiFi sessions to SQLite", persisted, taken.size()));
  // 9. The snapshots gathered before the transaction, written in chunks after it.
  logger_.Warn("[PERSIST-4] Saving active session history snapshots");
  // Also reached after a chunk failed and the loop broke off: snapshots do not depend on the
  // completed sessions being stored.
  const int64_t saved = WriteHistoryRows(std::move(snapshots), true);
  logger_.Warn("[PERSIST-5] Saved history snapshots", {{"count", saved}});
  Console(fmt::format("📊 Saved {} active session history snapshots", saved));
  // 11.
  saveActiveSessionHistory();
}

// Deletes snapshots older than the retention and returns how many were removed. Separate chunks
// keep each write lock short.
Result<int64_t> WifiSessionV3Service::PruneSessionHistory(std::chrono::nanoseconds retention) {
  if (!gormDB_.Valid()) return core::Fail("failed to get database connection: database is not initialized");
  // The comparison is made on text, which works because the fixed-width UTC form sorts in time
  // order. With a retention of 24 hours at noon, the cutoff is noon of the day before; a row
  // stamped exactly then stays.
  const std::string cutoff = StoredTime(Now() - retention);
  // Must be at least 1: with a limit of 0 each round would remove 0 rows and the test at the end
  // of the loop would not stop it.
  const int64_t chunk = static_cast<int64_t>(options_.history_chunk_rows);
  int64_t removed = 0;
  for (;;) {
    // One chunk a transaction; portable SQL (no DELETE ... LIMIT).
    auto r = gormDB_.Pool().Exec(
        "DELETE FROM wifi_session_history WHERE id IN (SELECT id FROM wifi_session_history WHERE recorded_at < ? "
        "ORDER BY id LIMIT ?)",
        {cutoff, chunk});
    // Chunks removed before the error stay removed, but their number is not reported.
    if (!r) return core::Fail(core::Wrap(r.error(), "failed to prune wifi session history"));
    removed += r->rows_affected;
    // A short chunk means no older rows are left. With a chunk of 1000, 2500 old rows take rounds
    // of 1000, 1000 and 500; exactly 2000 take a third round that removes none.
    if (r->rows_affected < chunk) break;
  }
  logger_.Info("清理WiFi會話歷史快照", {{"removed_rows", removed}, {"cutoff", cutoff}});
  return removed;
}

// ---------------------------------------------------------------------------
// Shutdown

void WifiSessionV3Service::EndAllForShutdown(std::string_view prefix, int64_t& sessions, int64_t& devices) {
  // The end points go to the time-series store a few thousand at a time: one
  // write per session made a stop with many open sessions take minutes.
  constexpr size_t kPointsPerWrite = 8192;
  // All sessions ended here share this one stop time.
  const TimePoint now = Now();
  tsdb::PointBatch points;
  points.Reserve(kPointsPerWrite + 4);  // kept across the writes: clear() leaves the capacity
  std::shared_lock lk(cache_mu_);
  for (const auto& [uuid, ap] : session_cache_) {
    std::shared_lock ak(ap->mu);
    for (const auto& [mac, s] : ap->ActiveSessions) {
      // Sessions already ended, such as those loaded from an earlier shutdown, are not ended a
      // second time and do not enter the sessions count.
      if (s->SessionEnded) continue;
      Console(fmt::format("📊 {}Marking session as ended: device={}, client={}", prefix, s->DeviceUUID, mac));
      // Passing &points collects the session's end points in the batch, which this function then
      // writes out itself.
      recordSessionEnd(*s, now, kCloseAppShutdown, &points);
      ++sessions;
      // Tested after each session, so a batch can exceed the limit by what the last session added.
      if (points.size() >= kPointsPerWrite) {
        insertSessionEndPoints(points);
        points.clear();
      }
    }
    // Counts each AP in the cache, including those where no session was ended.
    ++devices;
  }
  // Writes what is left below the limit; without it the end points of the last sessions would be
  // lost.
  if (!points.empty()) insertSessionEndPoints(points);
}

// The order matters: the timers are told to stop first, then the sessions are ended, then
// persistToSQLite stores the queue, and the time-series store is closed last because ending
// sessions still writes points to it. Close goes through the same steps and shares stopping_, so
// whichever of the two is called first does the work.
void WifiSessionV3Service::Stop() {
  // 1.
  Console("📊 [WiFi Session V3] Stopping service and persisting all cached data...");
  logger_.Info("開始停止 WiFi Session V3 服務");
  // 2.
  {
    // Testing and setting the flag under one lock lets a single caller through. A second caller
    // returns at once and does not wait for the first to finish.
    std::unique_lock lk(stopping_mu_);
    if (stopping_) {
      lk.unlock();
      Console("📊 [WiFi Session V3] Service already stopping");
      return;
    }
    stopping_ = true;
  }
  // 3.
  {
    // Set under the mutex that is used with stop_cv_: a thread that checks stopped_ under it and
    // then waits cannot miss the notification that follows.
    std::lock_guard lk(timers_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
  // 4.
  {
    std::unique_lock lk(timers_mu_);
    // Returns at once if no timer is running. After one second shutdown goes on regardless; a
    // persistence pass still running then holds persist_mu_, and the final pass below waits for
    // it.
    const bool all = stop_cv_.wait_for(lk, std::chrono::seconds(1), [this] { return running_timers_.load() == 0; });
    lk.unlock();
    Console(all ? "✅ [WiFi Session V3] All background tasks stopped gracefully"
                : "⚠️ [WiFi Session V3] Timeout waiting for background tasks to stop");
  }
  // 5 to 7.
  Console("📊 [WiFi Session V3] Marking all active sessions as ended...");
  int64_t ended = 0;
  int64_t devices = 0;
  EndAllForShutdown("[WiFi Session V3] ", ended, devices);
  Console(fmt::format("📊 [WiFi Session V3] Marked {} active sessions from {} devices as ended", ended, devices));
  // 8.
  Console("📊 [WiFi Session V3] Performing final persistence to SQLite...");
  // Gives no result; sessions it had to put back show up in remaining below.
  persistToSQLite();
  // 9.
  {
    if (auto st = closeStore(); !st) {
      Console(fmt::format("❌ [WiFi Session V3] Failed to close time-series storage: {}", st.error().What()));
      logger_.Error("Failed to close time-series storage", Err(st.error()));
    } else {
      Console("✅ [WiFi Session V3] Time-series storage closed");
    }
  }
  // 10, 11.
  int64_t remaining = 0;
  {
    // Read after the final pass, so it covers sessions that were put back as well as any queued
    // since. ended, by contrast, counts the sessions marked as ended in this call.
    std::lock_guard lk(completed_mu_);
    remaining = static_cast<int64_t>(completed_sessions_.size());
  }
  Console("✅ [WiFi Session V3] Service stopped successfully");
  Console(
      fmt::format("📊 [WiFi Session V3] Final stats: {} sessions persisted, {} remaining in queue", ended, remaining));
  logger_.Info("WiFi Session V3 服務已停止", {{"sessions_persisted", ended}, {"remaining_in_queue", remaining}});
}

Status WifiSessionV3Service::Close() {
  {
    std::unique_lock lk(stopping_mu_);
    // After Stop or a first Close there is nothing left to shut down.
    if (stopping_) return core::Ok();
    stopping_ = true;
  }
  Console("🔒 Closing WifiSessionV3Service...");
  {
    std::lock_guard lk(timers_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
  {
    std::unique_lock lk(timers_mu_);
    // The same wait as in Stop, but with up to five seconds for the timers to finish.
    const bool all = stop_cv_.wait_for(lk, std::chrono::seconds(5), [this] { return running_timers_.load() == 0; });
    lk.unlock();
    Console(all ? "✅ All background tasks stopped gracefully" : "⚠️ Timeout waiting for background tasks to stop");
  }
  Console("📊 Marking all active sessions as ended...");
  int64_t ended = 0;
  int64_t devices = 0;
  EndAllForShutdown("", ended, devices);
  Console("📊 Performing final persistence before shutdown...");
  persistToSQLite();
  Status result = core::Ok();
  {
    // The one step whose failure Close returns. Errors in the final persistence are logged by
    // persistToSQLite and do not change the result.
    result = closeStore();
    if (!result) {
      Console(fmt::format("❌ Failed to close time-series storage: {}", result.error().What()));
      logger_.Error("Failed to close time-series storage", Err(result.error()));
      return result;
    }
  }
  Console("✅ WifiSessionV3Service closed successfully");
  return result;
}

}  // namespace qelvar::services
