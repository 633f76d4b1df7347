/*
 * Drives the session engine through its calls and checks the sessions it holds in memory against
 * the rows it leaves in wifi_sessions. In the tracking tests a client table goes in through
 * Report, the fixture's clock is moved on, and a further table or timeout check follows; the
 * results are compared with times worked out from that same clock. The exact comparisons rely on
 * the clock standing still between Advance calls. Tests that need earlier history insert closed
 * rows and rebuild the engine before they report. Tolerance and value reading are plain functions
 * and are tested without an engine.
 */
#include "internal/services/wifi/wifi_session_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "internal/services/wifi/wifi_session_internal.h"
#include "internal/services/wifi/wifi_session_testing.h"
#include "platform/core/wait_testing.h"

namespace qelvar::services {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::Entry;
using ::testing::HasSubstr;
using testing::kAP1;
using testing::kAP2;
using testing::WifiFixture;

// The match is exact, so letter case counts. The result points into v: keep the vector in a named
// variable for as long as the pointer is used. A MAC that is not there gives nullptr.
const models::WifiSession* Find(const std::vector<models::WifiSession>& v, const std::string& mac) {
  for (const auto& s : v) {
    if (s.WifiClientMAC == mac) return &s;
  }
  return nullptr;
}

class WifiTrackingTest : public ::testing::Test {
 protected:
  // Must stay declared before e_, which is built from it. Members are destroyed in reverse order,
  // so the engine goes away while the fixture it came from still exists.
  WifiFixture f_;
  std::unique_ptr<WifiSessionV3Service> e_ = f_.Make();

  core::Status Report(const std::string& ap, nlohmann::json table) { return e_->UpdateWifiClients(ap, table); }
  std::vector<models::WifiSession> Open(const std::string& ap = kAP1) { return e_->GetActiveSessions(ap); }
  // Stores a closed row as a shutdown leaves it and starts a fresh engine that loads it.
  int64_t StoredShutdownRow(const std::string& mac, core::TimePoint start, std::string_view reason = "app_shutdown") {
    // The row stops 60 s before now whatever its start, so a test varies only the start and the
    // reason.
    auto r = f_.db().Pool().Exec(
        "INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, ssid, interface_name, start_time, stop_time, "
        "download_bytes, upload_bytes, signal_strength, close_reason) VALUES (?, ?, 'Office', 'wlan0', ?, ?, 500, "
        "600, -50, ?)",
        {std::string(kAP1), mac, wifi::StoredTime(start), wifi::StoredTime(f_.Now() - seconds(60)),
         std::string(reason)});
    EXPECT_TRUE(r);
    // The old engine is destroyed before the new one is made, so the two never work on the same
    // database at once. Sessions a test opened earlier are not in the new engine's memory, so call
    // this before the reports under test.
    e_.reset();
    e_ = f_.Make();
    return r ? r->last_insert_id : 0;
  }
};

TEST(WifiToleranceTest, GrowsWithConnectedTimeUpToHalfAnHour) {
  // The figures fit 120 s plus a hundredth of the connected time, rounded down and capped at 1800
  // s. So 99 s adds nothing, 3600 s adds 36, 86400 s adds 864, and 168000 s is the first point at
  // the cap (120 + 1680).
  const std::pair<int64_t, int64_t> cases[] = {{0, 120},     {99, 120},      {3600, 156},
                                               {86400, 984}, {168000, 1800}, {10'000'000, 1800}};
  for (const auto& [ct, tolerance] : cases) EXPECT_EQ(wifi::ToleranceSeconds(ct), tolerance) << ct;
}

TEST_F(WifiTrackingTest, NewClientStartsConnectedTimeBeforeTheReport) {
  // Entry's first argument is the connected time in seconds. Without it the client counts as
  // connected just now, so its session starts at the time of the report.
  ASSERT_TRUE(Report(kAP1, {{"aa:bb:cc:00:00:01", Entry(30)}, {"AA:BB:CC:00:00:01", Entry()}}));
  const auto open = Open();
  ASSERT_EQ(open.size(), 2u);  // another letter case is another client
  EXPECT_EQ(Find(open, "aa:bb:cc:00:00:01")->StartTime.value, f_.Now() - seconds(30));
  EXPECT_EQ(Find(open, "AA:BB:CC:00:00:01")->StartTime.value, f_.Now());
  EXPECT_TRUE(e_->IsTemporaryID(open[0].ID));
  EXPECT_TRUE(e_->IsTemporaryID(open[1].ID));
  EXPECT_NE(open[0].ID, open[1].ID);
}

TEST_F(WifiTrackingTest, TemporaryIDsStartAboveTheHighestRowPlusTenToTheTwelfth) {
  // The id is given outright so that the highest row number is known to be 41.
  ASSERT_TRUE(
      f_.db().Pool().Exec("INSERT INTO wifi_sessions (id, device_uuid, wifi_client_mac, ssid, "
                          "interface_name, start_time, download_bytes, upload_bytes, signal_strength, "
                          "stop_time) VALUES (41, ?, 'x', '', '', '2024-01-01 00:00:00', 0, 0, 0, "
                          "'2024-01-01 00:01:00')",
                          {std::string(kAP1)}));
  // The highest row number is expected from an engine started after the insert, so the one built
  // before it is replaced.
  e_.reset();
  e_ = f_.Make();
  EXPECT_EQ(e_->MaxDatabaseID(), 41u);
  ASSERT_TRUE(Report(kAP1, {{"c1", Entry()}}));
  const uint64_t first = Open()[0].ID;
  EXPECT_EQ(first, 41 + kTempIDOffset + 1);
  EXPECT_EQ(Open()[0].ID, first);  // asked again, the same number
  // The base itself does not count as temporary; the range starts one above it, at the first
  // number handed out.
  EXPECT_FALSE(e_->IsTemporaryID(41 + kTempIDOffset));
  EXPECT_TRUE(e_->IsTemporaryID(41 + kTempIDOffset + 1));
  // Below 2^53 a double holds each whole number exactly, so the ID survives JSON readers that
  // store numbers as doubles.
  EXPECT_LT(first, uint64_t{1} << 53);
}

TEST_F(WifiTrackingTest, RestoreOnlyWithinTheToleranceOfAShutdownRow) {
  // Connected 3600 s: tolerance 156 s. 150 s off restores, 157 s off opens anew.
  for (const int off : {150, 157}) {
    // The offset is part of the MAC, so the second round cannot match the row left by the first.
    const std::string mac = "aa:aa:aa:00:00:" + std::to_string(off);
    // The report implies a start 3600 s ago, so off is exactly the gap between the stored start
    // and the implied one.
    const int64_t id = StoredShutdownRow(mac, f_.Now() - seconds(3600 + off));
    ASSERT_TRUE(Report(kAP1, {{mac, Entry(3600)}}));
    const auto open = Open();
    const auto* s = Find(open, mac);
    ASSERT_NE(s, nullptr);
    if (off == 150) {
      EXPECT_EQ(s->ID, static_cast<uint64_t>(id));
      // Restoring reopens the stored row by clearing its stop time. The close reason stays, so an
      // open row is recognised by its NULL stop_time and not by an empty reason.
      EXPECT_EQ(f_.Scalar("SELECT stop_time FROM wifi_sessions WHERE id = ?", {id}), "<NULL>");
      EXPECT_EQ(f_.Scalar("SELECT close_reason FROM wifi_sessions WHERE id = ?", {id}), "app_shutdown");
      // A restored session keeps its stored start, here 3750 s ago, and is not moved to the 3600 s
      // the report implies.
      EXPECT_EQ(s->StartTime.value, f_.Now() - seconds(3600 + off));
    } else {
      EXPECT_TRUE(e_->IsTemporaryID(s->ID));
      EXPECT_EQ(s->StartTime.value, f_.Now() - seconds(3600));
      EXPECT_NE(f_.Scalar("SELECT stop_time FROM wifi_sessions WHERE id = ?", {id}), "<NULL>");
    }
  }
}

// A table of several new clients reads which of them have a restorable row
// once; each of those still gets its own restore decision.
TEST_F(WifiTrackingTest, ATableOfNewClientsRestoresOnlyThoseWithARow) {
  // Each of these calls rebuilds the engine, so the one that takes the report was started with all
  // three rows in place. m3 has no row at all.
  const int64_t restorable = StoredShutdownRow("m1", f_.Now() - seconds(3600));
  const int64_t timed_out = StoredShutdownRow("m2", f_.Now() - seconds(3600), "timeout");
  // The gap is 600 s against a tolerance of 156 s.
  const int64_t far = StoredShutdownRow("m4", f_.Now() - seconds(3000));  // beyond the tolerance
  ASSERT_TRUE(Report(kAP1, {{"m1", Entry(3600)}, {"m2", Entry(3600)}, {"m3", Entry(3600)}, {"m4", Entry(3600)}}));
  const auto open = Open();
  ASSERT_EQ(open.size(), 4u);
  EXPECT_EQ(Find(open, "m1")->ID, static_cast<uint64_t>(restorable));
  for (const char* mac : {"m2", "m3", "m4"}) {
    EXPECT_TRUE(e_->IsTemporaryID(Find(open, mac)->ID)) << mac;
    EXPECT_EQ(Find(open, mac)->StartTime.value, f_.Now() - seconds(3600)) << mac;
  }
  EXPECT_NE(f_.Scalar("SELECT stop_time FROM wifi_sessions WHERE id = ?", {timed_out}), "<NULL>");
  EXPECT_NE(f_.Scalar("SELECT stop_time FROM wifi_sessions WHERE id = ?", {far}), "<NULL>");
}

TEST_F(WifiTrackingTest, RowsClosedForAnotherReasonAreNeverRestored) {
  // The stored start matches the reported connected time exactly, so the close reason alone
  // prevents the restore.
  const int64_t id = StoredShutdownRow("aa:aa:aa:00:00:09", f_.Now() - seconds(3600), "timeout");
  ASSERT_TRUE(Report(kAP1, {{"aa:aa:aa:00:00:09", Entry(3600)}}));
  EXPECT_NE(Open()[0].ID, static_cast<uint64_t>(id));
}

TEST_F(WifiTrackingTest, AbsenceEndsASessionAfter180Seconds) {
  ASSERT_TRUE(Report(kAP1, {{"c1", Entry()}, {"c2", Entry(0, "wlan1")}}));
  // Exactly 180 s of absence is still allowed; the session ends only once the gap is greater.
  f_.Advance(seconds(180));
  // c3 is on wlan0, so this table speaks for that interface only. c1 is missing from it, while c2
  // on wlan1 is not judged by it.
  ASSERT_TRUE(Report(kAP1, {{"c3", Entry()}}));  // a wlan0 table
  EXPECT_EQ(Open().size(), 3u);
  f_.Advance(seconds(1));
  ASSERT_TRUE(Report(kAP1, {{"c3", Entry()}}));
  // c1 ended at its last sighting; c2 is on wlan1 and stays.
  const auto open = Open();
  EXPECT_EQ(open.size(), 2u);
  EXPECT_EQ(Find(open, "c1"), nullptr);
  EXPECT_NE(Find(open, "c2"), nullptr);
  EXPECT_EQ(f_.Scalar("SELECT close_reason FROM wifi_sessions WHERE wifi_client_mac = 'c1'"), "client_disconnected");
  EXPECT_EQ(f_.Scalar("SELECT stop_time FROM wifi_sessions WHERE wifi_client_mac = 'c1'"),
            wifi::StoredTime(f_.Now() - seconds(181)));
  // An empty table ends every stale session, whatever its interface.
  f_.Advance(seconds(181));
  // c2 was last seen 362 s ago and c3 181 s ago, so both are past the limit.
  ASSERT_TRUE(Report(kAP1, nlohmann::json::object()));
  EXPECT_TRUE(Open().empty());
}

TEST_F(WifiTrackingTest, TimeoutCheckEndsSilentClients) {
  ASSERT_TRUE(Report(kAP1, {{"c1", Entry()}}));
  // The timeout check has its own, shorter limit: at 120 s the client stays, at 121 s it is ended.
  f_.Advance(seconds(120));
  e_->checkTimeoutSessions();
  EXPECT_EQ(Open().size(), 1u);
  f_.Advance(seconds(1));
  e_->checkTimeoutSessions();
  EXPECT_TRUE(Open().empty());
  // The ended session leaves the open list at once but waits as pending until persistToSQLite
  // writes it, so the row is queried only after that call.
  EXPECT_EQ(e_->GetCounts().pending, 1);
  e_->persistToSQLite();
  EXPECT_EQ(f_.Scalar("SELECT close_reason FROM wifi_sessions WHERE wifi_client_mac = 'c1'"), "timeout");
  // A timeout stops the session at the time of the check, unlike absence from a table, which stops
  // it at the last sighting.
  EXPECT_EQ(f_.Scalar("SELECT stop_time FROM wifi_sessions WHERE wifi_client_mac = 'c1'"), wifi::StoredTime(f_.Now()));
}

TEST_F(WifiTrackingTest, ReTimingFollowsTheConnectedTimeWithinTheTolerance) {
  ASSERT_TRUE(Report(kAP1, {{"c1", Entry(100)}}));
  const auto start = Open()[0].StartTime.value;
  f_.Advance(seconds(60));
  // With the first report at T the start was T-100. Now it is T+60 and 163 s are reported, which
  // gives T-103.
  ASSERT_TRUE(Report(kAP1, {{"c1", Entry(163)}}));  // expected start 3 s earlier
  EXPECT_EQ(Open()[0].StartTime.value, start - seconds(3));
  f_.Advance(seconds(60));
  // At T+120, 217 s gives T-97: 6 s after the previous start and 3 s after the first one.
  ASSERT_TRUE(Report(kAP1, {{"c1", Entry(217)}}));  // 6 s later
  EXPECT_EQ(Open()[0].StartTime.value, start + seconds(3));
  const uint64_t old_id = Open()[0].ID;
  // Beyond the tolerance: a reconnect, a new session from now minus ct.
  f_.Advance(seconds(60));
  // At T+180, 10 s gives T+170, which is 267 s after the current start, while the tolerance for so
  // short a connection is 120 s.
  ASSERT_TRUE(Report(kAP1, {{"c1", Entry(10)}}));
  ASSERT_EQ(Open().size(), 1u);
  EXPECT_EQ(Open()[0].StartTime.value, f_.Now() - seconds(10));
  EXPECT_NE(Open()[0].ID, old_id);
  // The replaced session is not dropped; it is ended and waits to be written.
  EXPECT_EQ(e_->GetCounts().pending, 1);
}

TEST_F(WifiTrackingTest, ReTimingNeverStartsBeforeTheClientsEarlierStop) {
  // A restored session (row 2) with an earlier stored session (row 1) stopping at T.
  const core::TimePoint earlier_stop = f_.Now() - seconds(3000);
  // This row runs from 4000 s to 3000 s ago and closed with a timeout, so it cannot be restored
  // itself and only limits how early the next session may start.
  ASSERT_TRUE(f_.db().Pool().Exec(
      "INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, ssid, interface_name, start_time, stop_time, "
      "download_bytes, upload_bytes, signal_strength, close_reason) VALUES (?, 'c1', '', '', ?, ?, 0, 0, 0, "
      "'timeout')",
      {std::string(kAP1), wifi::StoredTime(f_.Now() - seconds(4000)), wifi::StoredTime(earlier_stop)}));
  StoredShutdownRow("c1", earlier_stop + seconds(60));
  // This comes to 2940 s, matching the second row's start exactly, so the report restores that
  // row.
  const int64_t ct = wifi::WholeSeconds(f_.Now() - (earlier_stop + seconds(60)));
  ASSERT_TRUE(Report(kAP1, {{"c1", Entry(ct)}}));
  ASSERT_GT(Open()[0].ID, 0u);
  // Reported as connected 100 s longer: 100 s is within the tolerance, but would
  // start before the earlier stop, so it starts 1 s after it.
  f_.Advance(seconds(10));
  // The reported 3050 s would start the session 40 s before the earlier stop. The shift of 100 s
  // is within the tolerance of 150 s, so the earlier stop is what limits it.
  ASSERT_TRUE(Report(kAP1, {{"c1", Entry(ct + 10 + 100)}}));
  EXPECT_EQ(Open()[0].StartTime.value, earlier_stop + seconds(1));
}

TEST_F(WifiTrackingTest, CountersThatGoDownBecomeTheNewBase) {
  auto with_bytes = [](int64_t rx) {
    auto e = Entry();
    e["rx_bytes"] = rx;
    return e;
  };
  ASSERT_TRUE(Report(kAP1, {{"c1", with_bytes(5000)}}));
  // A lower counter replaces the figure. It is not added to the old 5000, so the later 300 reads
  // as 300 and not as 5300.
  ASSERT_TRUE(Report(kAP1, {{"c1", with_bytes(100)}}));
  EXPECT_EQ(Open()[0].DownloadBytes, 100);
  ASSERT_TRUE(Report(kAP1, {{"c1", with_bytes(300)}}));
  EXPECT_EQ(Open()[0].DownloadBytes, 300);
}

TEST_F(WifiTrackingTest, NestedAgentCountersAreReadWhereFlatOnesAreMissing) {
  auto e = Entry();
  // The byte count comes as a floating-point number, as some JSON writers send large values. It is
  // below 2^53, so no digit is lost on the way to an integer.
  e["bytes"] = {{"rx", 187654321098760.0}, {"tx", 42}};
  e["rate"] = {{"rx", 433.3}, {"tx", 130}};
  e["signal"] = -61.0;
  ASSERT_TRUE(Report(kAP1, {{"c1", e}}));
  const auto all = e_->GetAllActiveSessions();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].DownloadBytes, 187654321098760);
  EXPECT_EQ(all[0].UploadBytes, 42);
  EXPECT_DOUBLE_EQ(all[0].RxRate, 433.3);
  EXPECT_DOUBLE_EQ(all[0].TxRate, 130);
  EXPECT_EQ(all[0].SignalStrength, -61);
  // Only signal is set here, yet RSSI takes the same value.
  EXPECT_EQ(all[0].RSSI, -61);
}

// A typed table can carry readings no JSON number holds: one that is not
// finite leaves the figure as it was, one beyond int64 makes it 0.
TEST_F(WifiTrackingTest, TypedReadingsThatAreNotFiniteOrOutOfRange) {
  WifiClientEntry e;
  e.MAC = "c1";
  e.InterfaceName = "wlan0";
  // The first report gives each figure a value other than 0, so a figure that was kept can be told
  // from one that was set to 0.
  e.Signal = -40.0;
  e.RSSI = -50;
  e.Noise = -90;
  e.Quality = 70;
  e.TxRate = 100;
  ASSERT_TRUE(e_->UpdateWifiClients(kAP1, WifiClientTable{e}));
  const double inf = std::numeric_limits<double>::infinity();
  e.Signal = std::numeric_limits<double>::quiet_NaN();
  e.RSSI = inf;
  // int64 ends near 9.22e18, so 1e19 does not fit in either direction. Converting such a double
  // directly is undefined in C++, so the range has to be checked first.
  e.Noise = 1e19;
  e.Quality = -1e19;
  e.TxRate = -inf;
  ASSERT_TRUE(e_->UpdateWifiClients(kAP1, WifiClientTable{e}));
  const auto all = e_->GetAllActiveSessions();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].SignalStrength, -40);
  EXPECT_EQ(all[0].RSSI, -50);
  EXPECT_EQ(all[0].Noise, 0);
  EXPECT_EQ(all[0].Quality, 0);
  EXPECT_DOUBLE_EQ(all[0].TxRate, 100);
}

TEST_F(WifiTrackingTest, StandardsAndClientInfo) {
  auto a = Entry();
  a["wireless_standard"] = "802.11ax";
  a["vendor"] = "Acme";
  auto b = Entry();
  // With no standard named, the text is joined from the flags that are true: ht gives 802.11n and
  // he gives 802.11ax. A named standard, as for client a, is taken as it stands.
  b["ht"] = true;
  b["he"] = true;
  b["signal"] = -40.0;
  b["rx_bytes"] = 10;
  b["wmm"] = "true";  // not a boolean
  // One malformed entry does not fail the report; the other clients in the table are still
  // applied.
  ASSERT_TRUE(Report(kAP1, {{"a", a}, {"b", b}, {"bad", 7}}));
  const auto all = e_->GetAllActiveSessions();
  ASSERT_EQ(all.size(), 2u);  // the entry that is not a map is skipped
  const auto* sa = Find(all, "a");
  const auto* sb = Find(all, "b");
  EXPECT_EQ(sa->WirelessStandard, "802.11ax");
  EXPECT_EQ(sb->WirelessStandard, "802.11n/802.11ax");
  ASSERT_TRUE(sa->WifiClient.has_value());
  EXPECT_EQ(sa->WifiClient->Vendor, "Acme");
  EXPECT_EQ(sb->WifiClient->HT, std::optional<bool>(true));
  EXPECT_EQ(sb->WifiClient->VHT, std::optional<bool>(false));
  EXPECT_FALSE(sb->WifiClient->WMM);
  ASSERT_TRUE(sa->Device.has_value());
  EXPECT_EQ(sa->Device->Name, "Lobby AP");
}

// A later entry replaces the attributes it names, adds new ones wherever they
// fall in key order, and leaves those it does not name.
TEST_F(WifiTrackingTest, LaterEntriesMergeIntoClientInfo) {
  auto first = Entry();
  first["vendor"] = "Acme";
  first["zz_extra"] = 1;
  first.erase("he");
  ASSERT_TRUE(Report(kAP1, {{"c1", first}}));
  // Built by hand and not with Entry, so that vht and wmm are really absent and their earlier
  // values must survive. JSON objects are sorted by key: aa_extra falls before the kept keys,
  // zz_extra after them, and he and ht in between.
  nlohmann::json second = {
      {"interface_name", "wlan0"}, {"ssid", "Office"}, {"aa_extra", "x"}, {"he", true}, {"ht", true},
      {"vendor", "Beta"}};
  ASSERT_TRUE(Report(kAP1, {{"c1", second}}));
  const auto all = e_->GetAllActiveSessions();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all[0].WifiClient.has_value());
  const models::WifiClient& c = *all[0].WifiClient;
  EXPECT_EQ(c.Vendor, "Beta");
  EXPECT_EQ(c.HT, std::optional<bool>(true));
  EXPECT_EQ(c.HE, std::optional<bool>(true));    // added between kept keys
  EXPECT_EQ(c.VHT, std::optional<bool>(false));  // from the first entry
  EXPECT_TRUE(c.WMM);
}

// A table handed over typed (as the intake builds it) and the same table in
// its JSON form leave the same sessions, attributes included.
TEST_F(WifiTrackingTest, TypedTablesApplyAsTheirJsonForm) {
  auto rich = Entry(600);
  rich.update({{"signal", -48.5},
               {"rssi", -47},
               {"noise", -95},
               {"snr", 47},
               {"quality", 70},
               {"bandwidth", 80},
               {"rx_bytes", 1000},
               {"tx_bytes", 2000},
               {"rx_packets", 10},
               {"tx_packets", 20},
               {"rx_rate", 144.4},
               {"tx_rate", 130.0},
               {"vendor", "Acme"},
               {"vht", true},
               {"wireless_standard", "802.11ac"}});
  auto plain = Entry(0, "wlan0", "Guest");
  plain["ht"] = true;
  plain["he"] = true;
  // The connected time stays 600 s and the clock does not move, so the second round keeps the same
  // start. It also lowers tx_bytes from 2000 to 100, which puts the falling-counter rule through
  // both forms.
  auto later = rich;
  later.update({{"rx_bytes", 1500}, {"tx_bytes", 100}, {"vendor", "Beta"}, {"wmm", false}});
  later.erase("wireless_standard");
  const nlohmann::json rounds[] = {{{"c1", rich}, {"c2", plain}}, {{"c1", later}, {"c2", plain}}};
  for (const nlohmann::json& table : rounds) {
    ASSERT_TRUE(e_->UpdateWifiClients(kAP1, table));
    WifiClientTable typed = ReadWifiClientTable(table);
    // Source ties an entry to the JSON it was read from. Clearing it makes the engine work from
    // the typed fields alone; otherwise the comparison could pass by reading the same JSON twice.
    for (WifiClientEntry& entry : typed) entry.Source = nullptr;
    ASSERT_TRUE(e_->UpdateWifiClients(kAP2, typed));
  }
  std::vector<models::WifiSession> from_json, from_typed;  // the wide view, with every figure
  // The same MACs are reported on both access points and stay separate sessions, so the device
  // UUID tells the two forms apart.
  for (auto& s : e_->GetAllActiveSessions()) (s.DeviceUUID == kAP1 ? from_json : from_typed).push_back(std::move(s));
  ASSERT_EQ(from_json.size(), 2u);
  ASSERT_EQ(from_typed.size(), 2u);
  for (const auto& j : from_json) {
    const models::WifiSession* t = Find(from_typed, j.WifiClientMAC);
    ASSERT_NE(t, nullptr) << j.WifiClientMAC;
    // ID and DeviceUUID are left out because they differ between the two sides even when all else
    // agrees.
    auto fields = [](const models::WifiSession& s) {
      return std::make_tuple(s.SSID, s.InterfaceName, s.StartTime.value, s.DownloadBytes, s.UploadBytes,
                             s.SignalStrength, s.RSSI, s.Noise, s.SNR, s.Quality, s.TxPackets, s.RxPackets, s.TxRate,
                             s.RxRate, s.Bandwidth, s.ConnectedTime, s.WirelessStandard);
    };
    EXPECT_EQ(fields(j), fields(*t)) << j.WifiClientMAC;
    ASSERT_TRUE(j.WifiClient.has_value());
    ASSERT_TRUE(t->WifiClient.has_value());
    auto info = [](const models::WifiClient& c) {
      return std::make_tuple(c.Vendor, c.HT, c.VHT, c.HE, c.WMM, c.WDS, c.WPS);
    };
    EXPECT_EQ(info(*j.WifiClient), info(*t->WifiClient)) << j.WifiClientMAC;
  }
  EXPECT_EQ(Find(from_typed, "c1")->WifiClient->Vendor, "Beta");
  EXPECT_EQ(Find(from_typed, "c1")->WirelessStandard, "802.11ac");
  EXPECT_FALSE(Find(from_typed, "c1")->WifiClient->WMM);
}

TEST_F(WifiTrackingTest, UnknownAPsAndShutdownAreRefused) {
  auto st = Report("99999999-0000-4000-8000-000000000000", {{"c1", Entry()}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "device not found: 99999999-0000-4000-8000-000000000000");
  // A refused report leaves no device entry behind in the engine.
  EXPECT_EQ(e_->GetCounts().devices, 0);
  ASSERT_TRUE(Report(kAP1, {{"c1", Entry()}}));
  // Stop ends the open sessions and writes them before it returns, with app_shutdown, the reason
  // that lets a later engine restore them.
  e_->Stop();
  st = Report(kAP1, {{"c2", Entry()}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "service is shutting down");
  EXPECT_EQ(f_.Scalar("SELECT close_reason FROM wifi_sessions WHERE wifi_client_mac = 'c1'"), "app_shutdown");
  e_->Stop();
  EXPECT_TRUE(f_.ConsoleHas("📊 [WiFi Session V3] Service already stopping"));
  EXPECT_TRUE(e_->Close());  // after Stop: nothing
}

TEST_F(WifiTrackingTest, ClearDeviceSessionsEndsThemWithDeviceDeleted) {
  // The result is the number of sessions ended, so a device without any gives 0 and no error.
  EXPECT_EQ(e_->ClearDeviceSessions(kAP1), 0);
  ASSERT_TRUE(Report(kAP1, {{"c1", Entry()}, {"c2", Entry()}}));
  EXPECT_EQ(e_->ClearDeviceSessions(kAP1), 2);
  EXPECT_TRUE(Open().empty());
  EXPECT_EQ(e_->GetCounts().devices, 0);
  // The clear starts a persist of its own.
  qelvar::testing::WaitUntil([&] { return f_.Count("SELECT COUNT(*) FROM wifi_sessions") >= 2; });
  // Counted only after the wait, because the rows may not be there yet when ClearDeviceSessions
  // returns.
  EXPECT_EQ(f_.Count("SELECT COUNT(*) FROM wifi_sessions WHERE close_reason = 'device_deleted'"), 2);
}

TEST(WifiValueReaderTest, IntegerAndNumberReaders) {
  using nlohmann::json;
  // Fractions are cut toward zero, so -3.9 gives -3 and not -4.
  EXPECT_EQ(getInt64FromInterface(json(3.9)), 3);
  EXPECT_EQ(getInt64FromInterface(json(-3.9)), -3);
  EXPECT_EQ(getInt64FromInterface(json("42")), 42);
  EXPECT_EQ(getInt64FromInterface(json(1.8765432109876e+14)), 187654321098760);
  // Text must be a plain decimal integer: "4.2" is refused although the number 3.9 is accepted.
  // Booleans and null give no value, so they cannot be mistaken for 1 or 0.
  for (const json& v : {json("4.2"), json("0x10"), json(true), json(), json(""), json::object()}) {
    EXPECT_FALSE(getInt64FromInterface(v)) << v.dump();
  }
  EXPECT_DOUBLE_EQ(*getFloat64FromInterface(json("4.2")), 4.2);
  EXPECT_DOUBLE_EQ(*getFloat64FromInterface(json(7)), 7.0);
  // The C function strtod would accept both "inf" and "0x10", so a reader built on it alone would
  // fail here.
  for (const json& v : {json("abc"), json(true), json("inf"), json("0x10")}) {
    EXPECT_FALSE(getFloat64FromInterface(v)) << v.dump();
  }
}

}  // namespace
}  // namespace qelvar::services
