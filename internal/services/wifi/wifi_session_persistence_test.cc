// Persistence, snapshots, the views and both trends of the Wi-Fi session
// engine, on a real database.
#include <atomic>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/services/wifi/wifi_session_async_queue.h"
#include "internal/services/wifi/wifi_session_internal.h"
#include "internal/services/wifi/wifi_session_service.h"
#include "internal/services/wifi/wifi_session_testing.h"
#include "platform/core/storage_full.h"
#include "platform/core/wait_testing.h"
#include "platform/kv/store.h"
#include "platform/sql/sql.h"
#include "platform/tsdb/storage.h"

namespace qelvar::services {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::Entry;
using ::testing::HasSubstr;
using testing::kAP1;
using testing::kAP2;
using testing::WifiFixture;

class WifiPersistTest : public ::testing::Test {
 protected:
  WifiFixture f_;
  std::unique_ptr<WifiSessionV3Service> e_;

  void SetUp() override { e_ = f_.Make(); }
  void Report(const std::string& ap, nlohmann::json table) { ASSERT_TRUE(e_->UpdateWifiClients(ap, table)); }
  int64_t Rows(const std::string& table) { return f_.Count("SELECT COUNT(*) FROM " + table); }
  // Opens `n` sessions and ends them by a timeout check.
  void EndByTimeout(const std::vector<std::string>& macs) {
    nlohmann::json t = nlohmann::json::object();
    for (const auto& m : macs) t[m] = Entry();
    Report(kAP1, t);
    f_.Advance(seconds(121));
    e_->checkTimeoutSessions();
  }
};

TEST_F(WifiPersistTest, ThreeEndedSessionsReachTheTablesWithTwoSnapshotsPerHeldSession) {
  Report(kAP1, {{"a", Entry()}, {"b", Entry()}, {"c", Entry()}});
  f_.Advance(seconds(121));
  Report(kAP2, {{"held", Entry()}});  // held while the others time out
  e_->checkTimeoutSessions();
  const int64_t before = Rows("wifi_session_history");
  e_->persistToSQLite();
  EXPECT_TRUE(f_.ConsoleHas("✅ Persisted 3/3 WiFi sessions to SQLite"));
  EXPECT_EQ(Rows("wifi_sessions"), 3);
  EXPECT_EQ(Rows("wifi_clients"), 3);
  EXPECT_EQ(Rows("wifi_session_history") - before, 2);
  EXPECT_EQ(f_.Scalar("SELECT wmm FROM wifi_clients WHERE mac_address = 'a'"), "1");
  EXPECT_EQ(f_.Scalar("SELECT vendor FROM wifi_clients WHERE mac_address = 'a'"), "<NULL>");
  // An empty queue writes one snapshot per held session and no session row.
  f_.ClearConsole();
  e_->persistToSQLite();
  EXPECT_FALSE(f_.ConsoleHas("completed sessions to persist"));
  EXPECT_EQ(Rows("wifi_session_history") - before, 3);
}

TEST_F(WifiPersistTest, AnOpenRowOfTheSameClientKeepsTheEndedSessionOut) {
  ASSERT_TRUE(
      f_.db().Pool().Exec("INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, ssid, interface_name, "
                          "start_time, download_bytes, upload_bytes, signal_strength) VALUES (?, 'a', '', '', "
                          "'2024-05-01 10:00:00', 0, 0, 0)",
                          {std::string(kAP1)}));
  e_.reset();
  e_ = f_.Make();
  // The loaded open row is ended by its own record; a second record under another key conflicts.
  e_->checkTimeoutSessions();  // not yet silent long enough
  Report(kAP2, {{"a", Entry()}});
  f_.Advance(seconds(121));
  e_->checkTimeoutSessions();
  // The loaded row (ID > 0) is updated; the kAP2 session has no row and no conflict.
  e_->persistToSQLite();
  EXPECT_TRUE(f_.ConsoleHas("✅ Persisted 2/2 WiFi sessions to SQLite"));
  // Now an open row for kAP1/'b' and an ended in-memory session for the same pair.
  ASSERT_TRUE(
      f_.db().Pool().Exec("INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, ssid, interface_name, "
                          "start_time, download_bytes, upload_bytes, signal_strength) VALUES (?, 'b', '', '', "
                          "'2024-05-01 10:00:00', 0, 0, 0)",
                          {std::string(kAP1)}));
  f_.ClearConsole();
  EndByTimeout({"b"});
  e_->persistToSQLite();
  EXPECT_TRUE(f_.ConsoleHas("⚠️ Found existing active session ID"));
  EXPECT_TRUE(f_.ConsoleHas("✅ Persisted 0/1 WiFi sessions to SQLite"));
}

TEST_F(WifiPersistTest, StoringASessionRePointsOnlyItsOwnTemporarySnapshots) {
  Report(kAP1, {{"m", Entry()}});
  e_->saveActiveSessionHistory();
  const uint64_t temp = e_->GetActiveSessions(kAP1)[0].ID;
  ASSERT_TRUE(e_->IsTemporaryID(temp));
  // A snapshot under the same number for another AP stays.
  ASSERT_TRUE(
      f_.db().Pool().Exec("INSERT INTO wifi_session_history (session_id, device_uuid, wifi_client_mac) "
                          "VALUES (?, ?, 'm')",
                          {temp, std::string(kAP2)}));
  f_.Advance(seconds(121));
  e_->checkTimeoutSessions();
  e_->persistToSQLite();
  const std::string id = f_.Scalar("SELECT id FROM wifi_sessions WHERE wifi_client_mac = 'm'");
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM wifi_session_history WHERE session_id = ?", {std::stoll(id)}), 1);
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM wifi_session_history WHERE session_id = ? AND device_uuid = ?",
                     {temp, std::string(kAP2)}),
            1);
}

TEST(WifiPersistFailureTest, AFailedCommitPutsTheSessionsBackForTheNextPass) {
  WifiFixture f;
  auto opts = f.Options();
  std::atomic<bool> fail{true};
  opts.before_commit = [&]() -> core::Status {
    if (fail) return core::Fail("disk I/O error");
    return core::Ok();
  };
  auto e = f.Make(std::move(opts));
  ASSERT_TRUE(e->UpdateWifiClients(kAP1, {{"a", Entry()}, {"b", Entry()}}));
  f.Advance(seconds(121));
  e->checkTimeoutSessions();
  e->persistToSQLite();
  EXPECT_TRUE(f.ConsoleHas("❌ Failed to commit WiFi sessions to SQLite: disk I/O error"));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM wifi_sessions"), 0);
  EXPECT_EQ(e->GetCounts().pending, 2);
  ASSERT_TRUE(e->UpdateWifiClients(kAP1, {{"c", Entry()}}));
  f.Advance(seconds(121));
  e->checkTimeoutSessions();
  fail = false;
  e->persistToSQLite();
  EXPECT_TRUE(f.ConsoleHas("✅ Persisted 3/3 WiFi sessions to SQLite"));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM wifi_sessions"), 3);
}

// A persist stores its sessions a chunk a transaction: a commit that fails
// leaves the chunks before it stored and puts its own and the later ones
// back, and the next pass stores those.
TEST(WifiPersistFailureTest, AFailedChunkLeavesTheEarlierChunksStored) {
  WifiFixture f;
  auto opts = f.Options();
  opts.session_chunk = 2;
  std::atomic<int> commits{0};
  std::atomic<bool> fail{true};
  opts.before_commit = [&]() -> core::Status {
    if (++commits == 2 && fail) return core::Fail("disk I/O error");
    return core::Ok();
  };
  auto e = f.Make(std::move(opts));
  nlohmann::json t = nlohmann::json::object();
  for (int i = 0; i < 5; ++i) t["c" + std::to_string(i)] = Entry();
  ASSERT_TRUE(e->UpdateWifiClients(kAP1, t));
  e->saveActiveSessionHistory();  // snapshots under the temporary IDs
  f.Advance(seconds(121));
  e->checkTimeoutSessions();
  e->persistToSQLite();
  EXPECT_TRUE(f.ConsoleHas("❌ Failed to commit WiFi sessions to SQLite: disk I/O error"));
  EXPECT_TRUE(f.ConsoleHas("✅ Persisted 2/5 WiFi sessions to SQLite"));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM wifi_sessions"), 2);
  // The stored sessions' snapshots were re-pointed with them.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM wifi_session_history h JOIN wifi_sessions s ON s.id = h.session_id"), 2);
  EXPECT_EQ(e->GetCounts().pending, 3);
  fail = false;
  e->persistToSQLite();
  EXPECT_TRUE(f.ConsoleHas("✅ Persisted 3/3 WiFi sessions to SQLite"));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM wifi_sessions"), 5);
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM wifi_session_history h JOIN wifi_sessions s ON s.id = h.session_id"), 5);
}

// A stop that stores tens of thousands of sessions keeps the WAL within its
// bound: it commits them in chunks, and the checkpointer copies each out
// before the WAL grows much further. The pool here has a small bound (12
// wakes of 64 frames) and keeps its WAL file at the largest size it reached;
// one transaction over every session took it past five times the bound.
TEST(WifiShutdownWalTest, AStopThatStoresManySessionsKeepsTheWalWithinItsBound) {
  WifiFixture f;
  constexpr int kAPs = 10;
  constexpr int kClients = 2000;
  std::vector<std::string> aps;
  for (int a = 0; a < kAPs; ++a) {
    aps.push_back(fmt::format("33333333-3333-4333-8333-{:012d}", a));
    f.AddDevice(aps.back(), fmt::format("AP {}", a), fmt::format("aa:00:00:00:01:{:02x}", a));
  }
  sql::PoolOptions po;
  po.path = f.db().Pool().Path();
  po.wal_checkpoint_frames = 64;
  po.wal_size_limit = -1;
  po.writer_wait = std::chrono::duration_cast<std::chrono::milliseconds>(::qelvar::testing::kEventLimit);
  auto pool = sql::Pool::Open(po);
  ASSERT_TRUE(pool) << pool.error().What();
  orm::DB db = orm::DB::Open(*pool);
  // Transactions small beside the bound: the WAL may pass it by one.
  auto opts = f.Options();
  opts.session_chunk = 500;
  opts.history_chunk_rows = 1000;
  auto made = NewWifiSessionV3Service(db, f.TimeSeriesDir(), nullptr, std::move(opts));
  ASSERT_TRUE(made) << made.error().What();
  std::unique_ptr<WifiSessionV3Service> e = std::move(*made);
  for (int a = 0; a < kAPs; ++a) {
    nlohmann::json t = nlohmann::json::object();
    for (int c = 0; c < kClients; ++c) t[fmt::format("0a:00:00:{:02x}:{:02x}:{:02x}", a, c >> 8, c & 0xff)] = Entry();
    ASSERT_TRUE(e->UpdateWifiClients(aps[static_cast<size_t>(a)], t));
  }
  e->saveActiveSessionHistory();  // snapshots under temporary IDs, for the stop to re-point
  e->Stop();
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM wifi_sessions WHERE close_reason = 'app_shutdown'"), kAPs * kClients);
  auto page = (*pool)->QueryRow("PRAGMA page_size");
  ASSERT_TRUE(page);
  const uintmax_t bound = uintmax_t{12} * 64 * (static_cast<uintmax_t>(page->Int(0)) + 24);
  std::error_code ec;
  const uintmax_t wal = std::filesystem::file_size(po.path + "-wal", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_LT(wal, 2 * bound) << "the WAL's bound is " << bound << " bytes";
  e.reset();
  (*pool)->Close();
}

TEST(WifiPersistChunkTest, SnapshotsAreWrittenInChunks) {
  WifiFixture f;
  auto opts = f.Options();
  opts.history_chunk_rows = 2;
  auto e = f.Make(std::move(opts));
  nlohmann::json t = nlohmann::json::object();
  for (int i = 0; i < 5; ++i) t["c" + std::to_string(i)] = Entry();
  ASSERT_TRUE(e->UpdateWifiClients(kAP1, t));
  e->saveActiveSessionHistory();
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM wifi_session_history"), 5);
  // The prune goes in chunks too and keeps what is recent.
  ASSERT_TRUE(f.db().Pool().Exec("UPDATE wifi_session_history SET recorded_at = '2024-03-01 00:00:00' WHERE id <= 3"));
  auto removed = e->PruneSessionHistory(hours(24 * 30));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 3);
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM wifi_session_history"), 2);
}

// The stop writes the end points of its sessions in batches: every session's
// points are there once, across the batch boundaries and on both APs.
TEST(WifiShutdownPointsTest, ShutdownWritesTheEndPointsOfEverySession) {
  WifiFixture f;
  // The store keeps what lies within its retention of the fixture's clock.
  const auto open = [&f](const std::string& dir) {
    tsdb::Options o;
    o.clock = [&f] { return f.Now(); };
    return tsdb::Storage::Open(dir, o);
  };
  auto opts = f.Options();
  opts.open_store = open;
  auto e = f.Make(std::move(opts));
  nlohmann::json many = nlohmann::json::object();
  for (int i = 0; i < 2500; ++i) many[fmt::format("m{:04}", i)] = Entry();
  ASSERT_TRUE(e->UpdateWifiClients(kAP1, many));
  ASSERT_TRUE(e->UpdateWifiClients(kAP2, {{"x", Entry(0, "wlan1", "Guest")}}));
  e->Stop();
  auto ts = open(f.TimeSeriesDir());
  ASSERT_TRUE(ts) << ts.error().What();
  const auto points = [&](const std::string& metric, const std::vector<tsdb::Label>& labels) {
    auto got = (*ts)->Select(metric, labels, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    return got ? got->size() : size_t{0};
  };
  // Each look scans the whole store: every 20th session of the big AP, its last ones and the other AP.
  std::vector<std::tuple<std::string, std::string, std::string>> sessions = {{kAP2, "x", "Guest"}};
  for (int i = 0; i < 2500; i += (i >= 2490 ? 1 : 20)) sessions.emplace_back(kAP1, fmt::format("m{:04}", i), "Office");
  for (const auto& [ap, mac, ssid] : sessions) {
    SCOPED_TRACE(ap + " " + mac);
    EXPECT_EQ(
        points("wifi_session_event", {{"event_type", "end"}, {"device_uuid", ap}, {"client_mac", mac}, {"ssid", ssid}}),
        1u);
    EXPECT_EQ(points("wifi_session_duration", {{"device_uuid", ap}, {"client_mac", mac}, {"ssid", ssid}}), 1u);
    EXPECT_EQ(points("wifi_session_bytes", {{"device_uuid", ap}, {"client_mac", mac}, {"direction", "download"}}), 1u);
    EXPECT_EQ(points("wifi_session_bytes", {{"device_uuid", ap}, {"client_mac", mac}, {"direction", "upload"}}), 1u);
  }
}

// The series store cannot open at start (a full disk): the engine starts
// without it, lists it as not open (so health reports name it and the intake
// refuses reports), and opens it on a retry once it can.
TEST(WifiStoreOpenTest, AStoreThatCannotOpenAtStartIsRetriedUntilItOpens) {
  WifiFixture f;
  std::atomic<bool> full{true};
  std::atomic<int> tries{0};
  auto opts = f.Options();
  opts.open_store = [&](const std::string& dir) -> core::Result<std::unique_ptr<tsdb::Storage>> {
    ++tries;
    if (full) return core::Fail(core::StorageFullError("No space left on device"));
    tsdb::Options o;
    o.name = "wifi_sessions";
    return tsdb::Storage::Open(dir, o);
  };
  opts.store_open_retry = std::chrono::milliseconds(5);
  auto e = f.Make(std::move(opts));
  ASSERT_TRUE(e);
  const auto store_health = [] {
    for (const kv::NamedHealth& h : kv::OpenStoresHealth()) {
      if (h.name == "wifi_sessions") return std::optional<kv::Health>(h.health);
    }
    return std::optional<kv::Health>();
  };
  ASSERT_TRUE(store_health());
  EXPECT_FALSE(store_health()->writable);
  EXPECT_THAT(store_health()->error, HasSubstr("No space left on device"));
  const int before = tries;
  ASSERT_TRUE(::qelvar::testing::WaitUntil([&] { return tries > before + 2; }));  // tried again, still full
  EXPECT_FALSE(store_health()->writable);
  EXPECT_FALSE(e->UpdateWifiClients(kAP1, {{"aa:bb:cc:00:00:01", Entry()}}));

  full = false;
  ASSERT_TRUE(::qelvar::testing::WaitUntil([&] { return store_health() && store_health()->writable; }));
  EXPECT_TRUE(e->UpdateWifiClients(kAP1, {{"aa:bb:cc:00:00:02", Entry()}}));
  e->Stop();
  EXPECT_FALSE(store_health());  // closed with the engine
}

TEST_F(WifiPersistTest, ShutdownStoresOpenSessionsAndARestartRestoresThem) {
  Report(kAP1, {{"a", Entry(600)}});
  e_->Stop();
  EXPECT_EQ(f_.Scalar("SELECT close_reason FROM wifi_sessions WHERE wifi_client_mac = 'a'"), "app_shutdown");
  const std::string id = f_.Scalar("SELECT id FROM wifi_sessions WHERE wifi_client_mac = 'a'");
  e_.reset();
  f_.Advance(seconds(30));
  e_ = f_.Make();
  Report(kAP1, {{"a", Entry(630)}});
  const auto open = e_->GetActiveSessions(kAP1);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].ID, static_cast<uint64_t>(std::stoll(id)));
  EXPECT_EQ(f_.Scalar("SELECT stop_time FROM wifi_sessions WHERE id = ?", {std::stoll(id)}), "<NULL>");
}

TEST_F(WifiPersistTest, TablesAndIndexesAreCreatedOnce) {
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                     "'idx_wifi_session_history_client_trend'"),
            1);
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM pragma_table_info('wifi_sessions') WHERE name = 'close_reason'"), 1);
  EXPECT_TRUE(e_->ensureWifiTablesExist());
}

// The lookups of one client at one AP use the index on both columns, whatever
// the other rows of the MAC or the AP (a MAC that many APs report made them
// walk all of its rows).
TEST_F(WifiPersistTest, LookupsOfOneClientAtOneAPUseTheirIndex) {
  const char* queries[] = {
      "SELECT id, start_time FROM wifi_sessions WHERE device_uuid = 'ap' AND wifi_client_mac = 'mac' AND stop_time "
      "IS NULL LIMIT 1",
      "SELECT MAX(stop_time) FROM wifi_sessions WHERE device_uuid = 'ap' AND wifi_client_mac = 'mac' AND id < 9 "
      "AND stop_time IS NOT NULL",
  };
  for (const char* q : queries) {
    auto plan = f_.db().Pool().Query(std::string("EXPLAIN QUERY PLAN ") + q);
    ASSERT_TRUE(plan.has_value()) << q;
    std::string detail;
    for (const auto& row : *plan) detail += row.Text(row.size() - 1) + "\n";
    EXPECT_NE(detail.find("idx_wifi_sessions_device_client (device_uuid=? AND wifi_client_mac=?"), std::string::npos)
        << q << "\n"
        << detail;
  }
}

// ---------------------------------------------------------------------------
// Views

TEST_F(WifiPersistTest, HistoryPutsOpenSessionsFirstAndPagesAcrossBoth) {
  // 30 stored ended rows, then 5 and 25 open sessions.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(f_.db().Pool().Exec(
        "INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, ssid, interface_name, start_time, stop_time, "
        "download_bytes, upload_bytes, signal_strength) VALUES (?, ?, 'Office', 'wlan0', ?, ?, 0, 0, 0)",
        {std::string(kAP1), "s" + std::to_string(i), wifi::StoredTime(f_.Now() - hours(2) + seconds(i)),
         wifi::StoredTime(f_.Now() - hours(1))}));
  }
  nlohmann::json t = nlohmann::json::object();
  for (int i = 0; i < 5; ++i) t["o" + std::to_string(i)] = Entry(i + 1);
  Report(kAP1, t);
  models::WifiSessionFilter filter;
  filter.Page = 1;
  filter.PageSize = 20;
  auto page = e_->GetSessionHistory(filter);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 30);
  ASSERT_EQ(page->sessions.size(), 20u);
  EXPECT_EQ(page->sessions[0].WifiClientMAC, "o0");  // latest start first
  EXPECT_EQ(page->sessions[5].WifiClientMAC, "s29");
  EXPECT_TRUE(page->sessions[5].Device.has_value());

  for (int i = 5; i < 25; ++i) t["o" + std::to_string(i)] = Entry(i + 1);
  Report(kAP1, t);
  page = e_->GetSessionHistory(filter);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->sessions.size(), 20u);
  EXPECT_EQ(page->sessions[19].WifiClientMAC, "o19");
  filter.Page = 2;
  page = e_->GetSessionHistory(filter);
  ASSERT_EQ(page->sessions.size(), 20u);
  EXPECT_EQ(page->sessions[4].WifiClientMAC, "o24");
  EXPECT_EQ(page->sessions[5].WifiClientMAC, "s29");

  // Active only: the total counts the open sessions; inactive: memory is not asked.
  filter.Page = 1;
  filter.IsActive = true;
  EXPECT_EQ(e_->GetSessionHistory(filter)->total, 25);
  filter.IsActive = false;
  page = e_->GetSessionHistory(filter);
  EXPECT_EQ(page->total, 30);
  EXPECT_EQ(page->sessions[0].WifiClientMAC, "s29");
  // A name fragment keeps both statements to its devices; an unknown one gives nothing.
  filter.IsActive.reset();
  filter.DeviceUUID = "lobby";
  EXPECT_EQ(e_->GetSessionHistory(filter)->total, 30);
  filter.DeviceUUID = "nowhere";
  page = e_->GetSessionHistory(filter);
  EXPECT_EQ(page->total, 0);
  EXPECT_TRUE(page->sessions.empty());
}

TEST_F(WifiPersistTest, ClientListMergesStoredClientsSessionsAndMemory) {
  ASSERT_TRUE(
      f_.db().Pool().Exec("INSERT INTO wifi_clients (mac_address, vendor, created_at, updated_at) VALUES "
                          "('rec', 'Acme Corp', '2024-04-01 00:00:00', '2024-04-02 00:00:00')"));
  ASSERT_TRUE(f_.db().Pool().Exec(
      "INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, ssid, interface_name, start_time, stop_time, "
      "download_bytes, upload_bytes, signal_strength) VALUES (?, 'stored', '', '', '2024-04-10 00:00:00', "
      "'2024-04-10 01:00:00', 10, 20, -60)",
      {std::string(kAP1)}));
  auto both = Entry();
  both["vendor"] = "Roamer Inc";
  both["rx_bytes"] = 5;
  Report(kAP1, {{"both", both}});
  Report(kAP2, {{"both", both}});
  models::WifiClientFilter filter;
  auto page = e_->GetWifiClients(filter);
  EXPECT_EQ(page.total, 3);
  ASSERT_EQ(page.clients.size(), 3u);
  EXPECT_EQ(page.clients[0].MacAddress, "both");  // last seen latest
  EXPECT_EQ(page.clients[0].TotalSessions, 1);
  EXPECT_EQ(page.clients[0].ActiveSessions, 2);
  EXPECT_EQ(page.clients[0].Vendor, "Roamer Inc");
  const auto stored =
      std::find_if(page.clients.begin(), page.clients.end(), [](const auto& c) { return c.MacAddress == "stored"; });
  ASSERT_NE(stored, page.clients.end());
  EXPECT_EQ(stored->TotalDownloadBytes, 10);
  EXPECT_EQ(stored->Vendor, "");
  // The vendor filter holds for every source.
  filter.Vendor = "acme";
  page = e_->GetWifiClients(filter);
  ASSERT_EQ(page.total, 1);
  EXPECT_EQ(page.clients[0].MacAddress, "rec");
  // Paging past the end is empty; the total stays.
  filter = {};
  filter.Page = 4;
  filter.PageSize = 1;
  page = e_->GetWifiClients(filter);
  EXPECT_EQ(page.total, 3);
  EXPECT_TRUE(page.clients.empty());
}

TEST_F(WifiPersistTest, ClientStatsAverageOnlyNonZeroReadings) {
  for (int sig : {-60, 0, -70}) {
    ASSERT_TRUE(f_.db().Pool().Exec(
        "INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, ssid, interface_name, start_time, stop_time, "
        "download_bytes, upload_bytes, signal_strength, rssi, noise, snr, quality, tx_packets, rx_packets, tx_rate, "
        "rx_rate, bandwidth, connected_time, wireless_standard) VALUES (?, 'x', '', '', '2024-04-10 00:00:00', "
        "'2024-04-10 01:00:00', 1, 2, ?, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '')",
        {std::string(kAP1), sig}));
  }
  auto st = e_->GetClientStats("x");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->TotalSessions, 3);
  EXPECT_DOUBLE_EQ(st->AvgSignalStrength, -65);
  EXPECT_EQ(st->TotalDownloadBytes, 3);
  EXPECT_EQ(st->RecentSessions.size(), 3u);
  auto unknown = e_->GetClientStats("nobody");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->TotalSessions, 0);
  EXPECT_EQ(unknown->FirstSeen, core::TimePoint{});
}

TEST_F(WifiPersistTest, DeletingASessionOrAClient) {
  EndByTimeout({"a"});
  e_->persistToSQLite();
  const std::string id = f_.Scalar("SELECT id FROM wifi_sessions WHERE wifi_client_mac = 'a'");
  for (const std::string& bad :
       std::vector<std::string>{"abc", "999", std::to_string(e_->MaxDatabaseID() + kTempIDOffset + 1)}) {
    auto st = e_->DeleteSession(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "session not found");
  }
  EXPECT_TRUE(e_->DeleteSession(id));
  EXPECT_FALSE(e_->DeleteSession(id));
  EndByTimeout({"b"});
  e_->persistToSQLite();
  EXPECT_TRUE(e_->DeleteClient("b"));
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM wifi_sessions WHERE wifi_client_mac = 'b'"), 0);
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM wifi_clients WHERE mac_address = 'b'"), 0);
  EXPECT_TRUE(e_->DeleteClient("nobody"));
}

TEST_F(WifiPersistTest, SessionStatsCountTheWindowInUTC) {
  ASSERT_TRUE(f_.db().Pool().Exec(
      "INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, ssid, interface_name, start_time, stop_time, "
      "download_bytes, upload_bytes, signal_strength) VALUES (?, 'in', '', '', ?, ?, 100, 50, 0), (?, 'out', '', '', "
      "?, NULL, 7, 7, 0)",
      {std::string(kAP1), wifi::StoredTime(f_.Now() - hours(24) + seconds(60)),
       wifi::StoredTime(f_.Now() - hours(24) + seconds(660)), std::string(kAP1),
       wifi::StoredTime(f_.Now() - hours(24) - seconds(60))}));
  auto st = e_->GetSessionStats(kAP1, hours(24));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->TotalSessions, 1);
  EXPECT_EQ(st->ActiveSessions, 1);
  EXPECT_EQ(st->TotalDownloadBytes, 100);
  EXPECT_EQ(st->UniqueClients, 1);
  EXPECT_NEAR(st->AvgDurationSeconds, 600, 1);
}

// ---------------------------------------------------------------------------
// Trends

TEST_F(WifiPersistTest, ClientTrendFromSnapshots) {
  auto e = Entry(60);
  e["vendor"] = "Acme";
  e["signal"] = -60.0;
  Report(kAP1, {{"m", e}});
  e_->saveActiveSessionHistory();
  // Snapshots are recorded by the database clock; move them into the injected window.
  ASSERT_TRUE(
      f_.db().Pool().Exec("UPDATE wifi_session_history SET recorded_at = ?", {wifi::StoredTime(f_.Now() - hours(1))}));
  f_.Advance(seconds(121));
  e_->checkTimeoutSessions();
  e_->persistToSQLite();
  ASSERT_TRUE(
      f_.db().Pool().Exec("UPDATE wifi_session_history SET recorded_at = ?", {wifi::StoredTime(f_.Now() - hours(1))}));
  auto trend = e_->GetClientTrendData("m", 24);
  ASSERT_TRUE(trend);
  EXPECT_EQ(trend->Vendor, "Acme");
  EXPECT_GE(trend->DataPoints.size(), 1u);
  EXPECT_EQ(trend->DataPoints[0].SSID, "Office");  // re-pointed to the stored row
  EXPECT_EQ(trend->Summary.TotalSessions, 1);
  EXPECT_EQ(trend->Summary.AvgSignalStrength, -60);
  EXPECT_EQ(trend->DeviceCounts.at("Lobby AP"), 1);
  EXPECT_EQ(trend->SSIDCounts.at("Office"), 1);
  const auto json = nlohmann::json::parse(trend->ToJson());
  EXPECT_EQ(json["device_info"]["device_count"], 1);
  // Another letter case matches nothing; hours are bounded.
  auto none = e_->GetClientTrendData("M", 200000);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->DataPoints.empty());
  EXPECT_EQ(none->TimeRange, kMaxTrendHours);
  EXPECT_EQ(nlohmann::json::parse(none->ToJson())["data_points"], nullptr);
  EXPECT_EQ(nlohmann::json::parse(none->ToJson())["device_info"], nlohmann::json::object());
}

TEST_F(WifiPersistTest, ClientTrendReadsItsIndexAloneAndEarlierDatabasesLoseTheNarrowIndex) {
  // A database of an earlier release: the narrow index, not the trend's one.
  ASSERT_TRUE(f_.db().Pool().Exec("DROP INDEX idx_wifi_session_history_client_trend"));
  ASSERT_TRUE(f_.db().Pool().Exec(
      "CREATE INDEX idx_wifi_session_history_client_recorded ON wifi_session_history(wifi_client_mac, recorded_at)"));
  ASSERT_TRUE(e_->ensureWifiTablesExist());
  EXPECT_EQ(Rows("sqlite_master WHERE name = 'idx_wifi_session_history_client_recorded'"), 0);
  // Every column the trend reads of a snapshot is in the index: no table page is read.
  auto plan = f_.db().Pool().Query("EXPLAIN QUERY PLAN " + std::string(wifi::kClientTrendSnapshots), {"m", "a", "b"});
  ASSERT_TRUE(plan);
  std::string details;
  for (const auto& r : *plan) details += r.Text(3) + "\n";
  EXPECT_THAT(details, HasSubstr("SEARCH wsh USING COVERING INDEX idx_wifi_session_history_client_trend"));
}

TEST_F(WifiPersistTest, ClientTrendFromSessionsWithoutTheSnapshotTable) {
  // A view of the same name keeps the table check from creating the table.
  ASSERT_TRUE(f_.db().Pool().Exec("DROP TABLE wifi_session_history"));
  ASSERT_TRUE(f_.db().Pool().Exec("CREATE VIEW wifi_session_history AS SELECT 1 AS session_id"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f_.db().Pool().Exec(
        "INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, ssid, interface_name, start_time, stop_time, "
        "download_bytes, upload_bytes, signal_strength, rssi, noise, snr, quality, tx_packets, rx_packets, tx_rate, "
        "rx_rate, bandwidth, connected_time, wireless_standard) VALUES (?, 'm', ?, '', ?, ?, 10, 20, ?, 0, 0, 30, 0, "
        "0, 0, ?, 0, 0, 0, '')",
        {std::string(kAP1), i == 2 ? "Guest" : "Office", wifi::StoredTime(f_.Now() - hours(3 - i)),
         wifi::StoredTime(f_.Now() - hours(3 - i) + seconds(600)), -60 - i, 10.0 * i}));
  }
  // One that stopped before the window does not count.
  ASSERT_TRUE(f_.db().Pool().Exec(
      "INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, ssid, interface_name, start_time, stop_time, "
      "download_bytes, upload_bytes, signal_strength, rssi, noise, snr, quality, tx_packets, rx_packets, tx_rate, "
      "rx_rate, bandwidth, connected_time, wireless_standard) VALUES (?, 'm', 'Old', '', ?, ?, 1, 1, 0, 0, 0, 0, 0, "
      "0, 0, 0, 0, 0, 0, '')",
      {std::string(kAP1), wifi::StoredTime(f_.Now() - hours(50)), wifi::StoredTime(f_.Now() - hours(49))}));
  auto trend = e_->GetClientTrendData("m", 24);
  ASSERT_TRUE(trend) << trend.error().What();
  ASSERT_EQ(trend->DataPoints.size(), 3u);
  EXPECT_EQ(trend->DataPoints[0].SSID, "Guest");  // newest session first
  EXPECT_EQ(trend->DataPoints[0].Timestamp, f_.Now() - hours(1));
  EXPECT_EQ(trend->Summary.TotalSessions, 3);
  EXPECT_EQ(trend->Summary.TotalDownload, 30);
  EXPECT_EQ(trend->Summary.AvgSignalStrength, -61);
  EXPECT_EQ(trend->Summary.AvgSNR, 30);
  EXPECT_DOUBLE_EQ(trend->Summary.MaxTxRate, 20);
  EXPECT_EQ(trend->Summary.MostUsedSSID, "Office");
  EXPECT_EQ(trend->SSIDCounts.at("Office"), 2);
  EXPECT_EQ(trend->DeviceCounts.at("Lobby AP"), 3);
}

TEST_F(WifiPersistTest, SessionTrendStoredAndInMemory) {
  Report(kAP1, {{"m", Entry(30)}});
  const uint64_t temp = e_->GetActiveSessions(kAP1)[0].ID;
  auto live = e_->GetSessionTrendData(temp);
  ASSERT_TRUE(live) << live.error().What();
  auto j = nlohmann::json::parse(*live);
  EXPECT_EQ(j["session_id"], temp);
  EXPECT_EQ(j["is_active"], true);
  EXPECT_EQ(j["stop_time"], nullptr);
  EXPECT_EQ(j["device_name"], "Lobby AP");
  EXPECT_EQ(j["data_points"].size(), 2u);  // start and now
  EXPECT_EQ(j["summary"]["duration"], 30);
  EXPECT_TRUE(j["summary"].contains("current_rssi"));

  f_.Advance(seconds(121));
  e_->checkTimeoutSessions();
  e_->persistToSQLite();
  auto gone = e_->GetSessionTrendData(temp);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().What(), "active session not found");
  const int64_t id = std::stoll(f_.Scalar("SELECT id FROM wifi_sessions WHERE wifi_client_mac = 'm'"));
  ASSERT_TRUE(f_.db().Pool().Exec("DELETE FROM wifi_session_history"));
  auto stored = e_->GetSessionTrendData(static_cast<uint64_t>(id));
  ASSERT_TRUE(stored);
  j = nlohmann::json::parse(*stored);
  EXPECT_EQ(j["is_active"], false);
  ASSERT_EQ(j["data_points"].size(), 2u);  // start and stop
  EXPECT_EQ(j["data_points"][1]["connected_time"], j["summary"]["duration"]);
  EXPECT_EQ(j["summary"]["duration"], 30 + 121);
  auto missing = e_->GetSessionTrendData(999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "session not found");
}

// ---------------------------------------------------------------------------
// The asynchronous queue

TEST(WifiAsyncQueueTest, FullQueueRefusesAndOldRequestsAreDropped) {
  std::atomic<int> applied{0};
  std::mutex gate;
  gate.lock();  // the workers block on the first two requests
  std::atomic<int64_t> now{core::Now().time_since_epoch().count()};
  WifiAsyncQueue q(
      [&](std::string_view, const WifiClientTable&, bool) -> core::Status {
        std::lock_guard lk(gate);
        ++applied;
        return core::Ok();
      },
      logger::Logger(), [&] { return core::TimePoint(std::chrono::nanoseconds(now.load())); });
  int accepted = 0;
  WifiClientTable one(1);
  one[0].MAC = "m";
  for (size_t i = 0; i < WifiAsyncQueue::kMaxQueueSize + 5; ++i) accepted += q.EnqueueUpdate("ap", one) ? 1 : 0;
  // Two taken by the workers, 10000 waiting, the rest refused.
  EXPECT_GE(accepted, static_cast<int>(WifiAsyncQueue::kMaxQueueSize));
  EXPECT_LE(accepted, static_cast<int>(WifiAsyncQueue::kMaxQueueSize) + 2);
  EXPECT_EQ(q.GetStats()["max_size"], 10000);
  now += std::chrono::nanoseconds(std::chrono::seconds(301)).count();
  gate.unlock();
  q.Close();
  EXPECT_LE(applied.load(), 2);  // the waiting ones were too old, or discarded
  EXPECT_FALSE(q.EnqueueUpdate("ap", {}));
}

}  // namespace
}  // namespace qelvar::services
