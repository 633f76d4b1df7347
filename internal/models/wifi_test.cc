/*
 * Writes Wi-Fi client and session records through the ORM handle, then checks the outcome in three
 * places: the returned error, the row as raw SQL reads it, and the text the record hooks log. The
 * fixture gives its tests a database of their own with the tables of kWifiTables applied. A
 * LogCapture is opened just before the statement under test and stopped before its text is
 * searched, so that only that statement's messages are judged. MAC checks, traffic summaries and
 * statistics JSON are tested on plain objects with no database.
 */
#include "internal/models/wifi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include <nlohmann/json.hpp>

#include "internal/models/records_testing.h"

namespace qelvar::models {
namespace {

using testing::ErrorText;
using testing::LogCapture;
using namespace std::chrono_literals;

// The Wi-Fi tables as the migration texts 004 and 011 create them.
constexpr const char* kWifiTables[] = {
    "CREATE TABLE IF NOT EXISTS wifi_clients (mac_address VARCHAR(17) PRIMARY KEY, vendor VARCHAR(200), ht BOOLEAN, "
    "vht BOOLEAN, he BOOLEAN, wmm BOOLEAN DEFAULT FALSE, wds BOOLEAN DEFAULT FALSE, wps BOOLEAN DEFAULT FALSE, "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",
    "CREATE TABLE IF NOT EXISTS wifi_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, device_uuid VARCHAR(36) NOT NULL, "
    "wifi_client_mac VARCHAR(17) NOT NULL, ssid VARCHAR(32), interface_name VARCHAR(32), "
    "start_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP, stop_time TIMESTAMP, download_bytes BIGINT DEFAULT 0, "
    "upload_bytes BIGINT DEFAULT 0, signal_strength INTEGER, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "FOREIGN KEY (device_uuid) REFERENCES devices(uuid) ON DELETE CASCADE, "
    "FOREIGN KEY (wifi_client_mac) REFERENCES wifi_clients(mac_address) ON DELETE CASCADE)",
    "ALTER TABLE wifi_sessions ADD COLUMN rssi INTEGER",
    "ALTER TABLE wifi_sessions ADD COLUMN noise INTEGER",
    "ALTER TABLE wifi_sessions ADD COLUMN snr INTEGER",
    "ALTER TABLE wifi_sessions ADD COLUMN quality INTEGER",
    "ALTER TABLE wifi_sessions ADD COLUMN tx_packets BIGINT",
    "ALTER TABLE wifi_sessions ADD COLUMN rx_packets BIGINT",
    "ALTER TABLE wifi_sessions ADD COLUMN tx_rate REAL",
    "ALTER TABLE wifi_sessions ADD COLUMN rx_rate REAL",
    "ALTER TABLE wifi_sessions ADD COLUMN bandwidth INTEGER",
    "ALTER TABLE wifi_sessions ADD COLUMN connected_time BIGINT",
    "ALTER TABLE wifi_sessions ADD COLUMN wireless_standard VARCHAR(32)",
};

class WifiRecordsTest : public ::testing::Test {
 protected:
  // The statements run in array order because the ALTER entries need the wifi_sessions table made
  // before them. A failed ASSERT here ends SetUp and keeps the test body from running on
  // half-built tables.
  void SetUp() override {
    db_ = testing::OpenRecordsDB<>(dir_);
    for (const char* stmt : kWifiTables) ASSERT_TRUE(db_.Exec(stmt)) << stmt;
  }
  // Gives the first column of the first row as text. The function returns a value, so it cannot
  // use ASSERT; a failed query is recorded by EXPECT and yields "", and the test goes on.
  std::string Stored(const std::string& sql) {
    auto row = db_.QueryRow(sql);
    EXPECT_TRUE(row) << sql;
    return row ? (*row)[0].ToString() : "";
  }
  // Fills each field whose absence SessionCreateChecks expects to be refused, so a test can break
  // one field and know which check answered. The start and stop times are left unset.
  static WifiSession NewSession() {
    WifiSession s;
    s.DeviceUUID = "0b7d3c1e-5a3f-4b8e-9c1d-2f6a7e8b9c0d";
    s.WifiClientMAC = "aa:bb:cc:dd:ee:ff";
    s.SSID = "office";
    s.InterfaceName = "wlan0";
    s.SignalStrength = -60;
    return s;
  }

  // Declared before db_ and therefore destroyed after it: the database handle is gone before its
  // directory is.
  sql::TestDir dir_;
  orm::DB db_;
};

TEST(WifiClientTest, ValidateMAC) {
  // The cases also fix the order of the checks: empty, total length, number of parts, length of
  // each part. "aa:bb:cc:dd:eeff" has 5 parts but also only 16 characters, and the length error
  // wins. "aaa:b:cc:dd:ee:ff" has 17 characters and 6 parts, so only the last check can refuse it.
  struct Case {
    std::string mac;
    std::string error;  // "" passes
  } cases[] = {
      {"AA:BB:CC:DD:EE:FF", ""},
      {"aa:bb:cc:dd:ee:ff", ""},
      {"zz:yy:xx:ww:vv:uu", ""},  // the characters are not tested
      {"", "MAC地址不能為空"},
      {"aa-bb-cc-dd-ee-ff", "MAC地址格式無效，應包含6個部分"},
      {"aa:bb:cc:dd:eeff", "MAC地址格式無效，應為17個字符"},
      {"aaa:b:cc:dd:ee:ff", "MAC地址格式無效，每部分應為2個字符"},
      {"aa:bb:cc:dd:ee:ff:", "MAC地址格式無效，應為17個字符"},
  };
  for (const auto& c : cases) {
    WifiClient client;
    client.MacAddress = c.mac;
    EXPECT_EQ(ErrorText(client.ValidateMAC()), c.error) << c.mac;
  }
}

TEST_F(WifiRecordsTest, ClientCreateRefusesBadMACAndStoresUTCTimes) {
  WifiClient bad;
  bad.MacAddress = "aa-bb-cc-dd-ee-ff";
  EXPECT_EQ(ErrorText(db_.Create(bad)), "MAC地址格式無效，應包含6個部分");
  EXPECT_EQ(Stored("SELECT count(*) FROM wifi_clients"), "0");

  WifiClient c;
  c.MacAddress = "AA:BB:CC:DD:EE:01";  // stored as given
  c.Vendor = "Acme";
  c.HT = true;
  LogCapture log;
  ASSERT_TRUE(db_.Create(c));
  log.Stop();
  EXPECT_TRUE(log.Has("發現新WiFi客戶端"));
  EXPECT_TRUE(log.Has("\"802.11n\":true"));
  EXPECT_FALSE(log.Has("802.11ac"));  // unknown flags are left out

  // regex_match must cover the whole text, so fractional seconds or a zone suffix in the stored
  // time would fail here.
  const std::regex wifi_form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(Stored("SELECT created_at FROM wifi_clients"), wifi_form));
  EXPECT_EQ(Stored("SELECT mac_address FROM wifi_clients"), "AA:BB:CC:DD:EE:01");
  // UTC: the stored text is the instant's UTC form.
  EXPECT_EQ(Stored("SELECT created_at FROM wifi_clients"), FormatWifiTime(c.CreatedAt));

  auto got = db_.Get<WifiClient>("AA:BB:CC:DD:EE:01");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CreatedAt, c.CreatedAt);  // whole seconds survive the stored form
  EXPECT_EQ(got->HT, std::optional<bool>(true));
  EXPECT_FALSE(got->VHT.has_value());

  // Three fields change but two are counted, as WDS takes no part in the comparison. VHT going
  // from unset to false is one of the two: unknown and false are different values.
  got->Vendor = "Other";
  got->VHT = false;
  got->WDS = true;  // not compared
  LogCapture update_log;
  ASSERT_TRUE(db_.Save(*got));
  update_log.Stop();
  EXPECT_TRUE(update_log.Has("WiFi客戶端資訊更新"));
  EXPECT_TRUE(update_log.Has("\"changes_count\":2"));
  EXPECT_TRUE(update_log.Has("\"802.11ac\":{\"from\":null,\"to\":false}"));
}

TEST_F(WifiRecordsTest, SessionCreateChecks) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(WifiSession&);
    std::string error;
    bool warns;
  } cases[] = {
      {"valid", [](WifiSession&) {}, "", false},
      {"no device", [](WifiSession& s) { s.DeviceUUID.clear(); }, "設備UUID不能為空", false},
      {"no client", [](WifiSession& s) { s.WifiClientMAC.clear(); }, "客戶端MAC地址不能為空", false},
      {"no ssid", [](WifiSession& s) { s.SSID.clear(); }, "SSID不能為空", false},
      {"no interface", [](WifiSession& s) { s.InterfaceName.clear(); }, "介面名稱不能為空", false},
      {"weak signal", [](WifiSession& s) { s.SignalStrength = -105; }, "", true},
      {"positive signal", [](WifiSession& s) { s.SignalStrength = 1; }, "", true},
      {"zero signal", [](WifiSession& s) { s.SignalStrength = 0; }, "", false},
      {"negative upload", [](WifiSession& s) { s.UploadBytes = -1; }, "流量數據不能為負數", false},
      {"negative download", [](WifiSession& s) { s.DownloadBytes = -1; }, "流量數據不能為負數", false},
  };
  for (const auto& c : cases) {
    WifiSession s = NewSession();
    c.change(s);
    // Stored rows pile up over the cases, so the count is compared with the one just before and
    // not with a fixed number. It goes from 0 to 1 for "valid", stays at 1 through the four
    // missing fields, reaches 4 after the three signal cases and stays there for the negative byte
    // counts. A signal warning therefore does not stop the insert.
    const std::string before = Stored("SELECT count(*) FROM wifi_sessions");
    LogCapture log;
    auto st = db_.Create(s);
    log.Stop();
    EXPECT_EQ(ErrorText(st), c.error) << c.name;
    EXPECT_EQ(log.Has("信號強度超出正常範圍"), c.warns) << c.name;
    const std::string after = Stored("SELECT count(*) FROM wifi_sessions");
    EXPECT_EQ(after != before, c.error.empty()) << c.name;
  }
}

TEST_F(WifiRecordsTest, SessionStartsAtInsertAndReadsDuration) {
  WifiSession s = NewSession();
  // Rounded down so that a start time kept in whole seconds still passes: an insert at 5.4 s may
  // be recorded as 5 s.
  const auto before = std::chrono::floor<std::chrono::seconds>(core::Now());
  ASSERT_TRUE(db_.Create(s));
  EXPECT_GE(s.StartTime.value, before);
  EXPECT_LE(s.StartTime.value, core::Now());
  EXPECT_EQ(Stored("SELECT start_time FROM wifi_sessions"), FormatWifiTime(s.StartTime));
  EXPECT_EQ(Stored("SELECT typeof(stop_time) FROM wifi_sessions"), "null");

  WifiSession open = NewSession();
  open.StartTime = core::Now() - 90s;
  ASSERT_TRUE(db_.Create(open));
  auto got = db_.Get<WifiSession>(open.ID);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->IsActive());
  // An open session is measured up to the moment of reading. The two seconds of slack cover the
  // fraction lost when the start is stored and the time the test itself takes.
  EXPECT_GE(got->Duration, 90);
  EXPECT_LE(got->Duration, 92);

  WifiSession ended = NewSession();
  ended.StartTime = core::Now() - 1h;
  // Start and stop share the same fraction of a second, so dropping it from both leaves exactly
  // 125.
  ended.StopTime = WifiTime(ended.StartTime.value + 125s);
  ASSERT_TRUE(db_.Create(ended));
  got = db_.Get<WifiSession>(ended.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Duration, 125);
}

TEST_F(WifiRecordsTest, ClosingBySaveLogsOnce) {
  WifiSession s = NewSession();
  s.StartTime = core::Now() - 30s;
  ASSERT_TRUE(db_.Create(s));
  s.StopTime = WifiTime(core::Now());
  s.DownloadBytes = 500;
  LogCapture close_log;
  ASSERT_TRUE(db_.Save(s));
  close_log.Stop();
  // The escaped quote marks the end of the message. Without it the search would also count the
  // audit message, which begins with the same words.
  EXPECT_EQ(close_log.Count("WiFi會話結束\""), 1);
  EXPECT_EQ(close_log.Count("WiFi會話結束審計"), 1);

  LogCapture again;
  ASSERT_TRUE(db_.Save(s));  // unchanged: nothing to report
  again.Stop();
  EXPECT_FALSE(again.Has("WiFi會話"));

  // A named-column update stores the Wi-Fi form too.
  const core::TimePoint later = core::TimePoint(std::chrono::seconds(1714568829)) + 250ms;
  // 1714568829 is 13:07:09 UTC on that day; the extra 250 ms must not show in the stored text.
  ASSERT_TRUE(db_.Update(s, "stop_time", later));
  EXPECT_EQ(Stored("SELECT stop_time FROM wifi_sessions"), "2024-05-01 13:07:09");

  // The stored row already has a stop time, so new traffic counts as a data change and not as a
  // second close.
  s.UploadBytes = 7;
  LogCapture data_log;
  ASSERT_TRUE(db_.Save(s));
  data_log.Stop();
  EXPECT_TRUE(data_log.Has("WiFi會話數據更新"));
  EXPECT_FALSE(data_log.Has("WiFi會話結束"));
}

// Opens its own database because the fixture's handle uses the default pool size.
TEST(WifiSessionHookTest, UpdateHookReadsOnTheStatementsConnection) {
  // With one connection in the pool, a hook that read through the pool would
  // find none free, fail its read and skip the log.
  sql::TestDir dir;
  orm::DB db = testing::OpenRecordsDB<>(dir, 1);
  for (const char* stmt : kWifiTables) ASSERT_TRUE(db.Exec(stmt)) << stmt;
  WifiSession s;
  s.DeviceUUID = "dev-1";
  s.WifiClientMAC = "aa:bb:cc:dd:ee:ff";
  s.SSID = "office";
  s.InterfaceName = "wlan0";
  ASSERT_TRUE(db.Create(s));
  s.StopTime = WifiTime(core::Now());
  LogCapture log;
  ASSERT_TRUE(db.Save(s));
  log.Stop();
  EXPECT_TRUE(log.Has("WiFi會話結束審計"));
}

TEST(WifiSessionTest, EndSessionAndTrafficSummary) {
  WifiSession s;
  s.StartTime = core::Now() - 10s;
  s.DownloadBytes = 1000;
  s.UploadBytes = 500;
  auto open = s.GetTrafficSummary();
  EXPECT_EQ(open.size(), 3u);
  EXPECT_EQ(open["total_bytes"], 1500);

  ASSERT_TRUE(s.EndSession());
  ASSERT_TRUE(s.StopTime.has_value());
  const WifiTime stop = *s.StopTime;
  // A second call is refused and must leave the first stop time as it was.
  EXPECT_EQ(ErrorText(s.EndSession()), "會話已經結束");
  EXPECT_EQ(*s.StopTime, stop);

  auto ended = s.GetTrafficSummary();
  EXPECT_EQ(ended.size(), 6u);
  // 1000 bytes over 10 seconds give 100. The lower bound tolerates a run that stretches the
  // session to about 11 seconds.
  EXPECT_GT(ended["avg_download_bps"].get<double>(), 90.0);
  EXPECT_LT(ended["avg_download_bps"].get<double>(), 101.0);

  // With a duration of zero there is nothing to divide by, so the summary keeps the three keys of
  // an open session.
  s.StopTime = s.StartTime;  // ended at its start instant
  EXPECT_EQ(s.GetTrafficSummary().size(), 3u);
}

TEST_F(WifiRecordsTest, JsonFormAndOlderRecordDeletes) {
  WifiSession s = NewSession();
  s.StartTime = core::TimePoint(std::chrono::seconds(1714568829));
  ASSERT_TRUE(db_.Create(s));
  auto j = nlohmann::json::parse(orm::ToJson(s));
  // Zero detail figures, the unloaded associations and a zero duration are left out.
  EXPECT_EQ(j.size(), 10u) << j.dump();
  EXPECT_FALSE(j.contains("device"));
  EXPECT_FALSE(j.contains("rssi"));
  EXPECT_FALSE(j.contains("duration"));
  EXPECT_TRUE(j["stop_time"].is_null());
  // Searched in the raw text because nlohmann::json sorts its keys on parsing and would hide the
  // written order. Position 1 is right after the opening brace.
  EXPECT_EQ(orm::ToJson(s).find("\"id\":1,\"device_uuid\""), 1u);

  s.RSSI = -61;
  s.Duration = 5;
  // A default-built client is enough to bring the key back: presence decides, not content.
  s.WifiClient = WifiClient{};
  j = nlohmann::json::parse(orm::ToJson(s));
  EXPECT_EQ(j["rssi"], -61);
  EXPECT_EQ(j["duration"], 5);
  EXPECT_TRUE(j.contains("wifi_client"));

  WifiSession other = NewSession();
  other.DeviceUUID = "another-device";
  ASSERT_TRUE(db_.Create(other));
  // The type spelled with a capital F deletes from the same wifi_sessions table. One of the two
  // rows matches, and the other device's row must remain.
  auto removed = db_.DeleteWhere<WiFiSession>(orm::Where("device_uuid = ?", {s.DeviceUUID}));
  ASSERT_TRUE(removed) << removed.error().What();
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(Stored("SELECT device_uuid FROM wifi_sessions"), "another-device");
}

TEST(WifiStatsTest, JsonForms) {
  WifiSessionStats stats;
  stats.TotalSessions = 3;
  stats.AvgDurationSeconds = 12.5;
  // Comparing the full text fixes the key order and shows that zero totals are written, unlike the
  // zero details of a session.
  EXPECT_EQ(orm::ToJson(stats),
            R"({"total_sessions":3,"active_sessions":0,"total_download_bytes":0,"total_upload_bytes":0,)"
            R"("unique_clients":0,"avg_duration_seconds":12.5})");

  WifiClientStats client;
  client.MacAddress = "aa:bb:cc:dd:ee:ff";
  auto j = nlohmann::json::parse(orm::ToJson(client));
  EXPECT_FALSE(j.contains("recent_sessions"));
  client.RecentSessions.push_back(WifiSession{});
  j = nlohmann::json::parse(orm::ToJson(client));
  EXPECT_EQ(j["recent_sessions"].size(), 1u);

  WifiClientWithStats row;
  // Unset values are written as null here, so even an empty row carries its full set of keys.
  j = nlohmann::json::parse(orm::ToJson(row));
  EXPECT_TRUE(j["ht"].is_null());
  EXPECT_EQ(j.size(), 15u);

  WifiSessionFilter filter;
  j = nlohmann::json::parse(orm::ToJson(filter));
  EXPECT_TRUE(j["is_active"].is_null());
  EXPECT_EQ(j.size(), 9u);
}

}  // namespace
}  // namespace qelvar::models
