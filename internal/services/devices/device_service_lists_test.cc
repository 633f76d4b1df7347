// The device list with monitoring figures (without a monitor service: the
// monitoring table), its links, and the fleet statistics, on both paths.
#include <stdlib.h>
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/repository_testing.h"
#include "internal/services/devices/device_service.h"
#include "platform/core/time.h"

namespace qelvar::services {
namespace {

// Runs each test twice, since the same bool picks the schema database's mode and the repository's
// packaged option; both storage paths must therefore meet identical expectations. No monitor
// service is connected, so the figures come from the rows that Status and Session insert.
class DeviceListsServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  DeviceListsServiceTest()
      : db_(GetParam()), svc_(db_.db(), repository::NewDeviceRepository(db_.db(), {.packaged = GetParam()})) {}

  // Goes through the repository rather than CreateDevice, which lets a test choose the health and
  // use a key as short as "k".
  models::Device Add(const std::string& mac, const std::string& health) {
    models::Device d;
    d.Name = "ap-" + mac;
    d.MACAddress = mac;
    d.Key = "k";
    d.HealthStatus = health;
    EXPECT_TRUE(svc_.Repository()->Create(d));
    return d;
  }
  // Uptime and last_seen are fixed so that only the client count varies between devices; the tests
  // look for the 77 again in the list.
  void Status(const std::string& uuid, int clients) {
    EXPECT_TRUE(db_.db().Pool().Exec(
        "INSERT INTO monitoring_statuses (device_uuid, status, last_seen, uptime, wifi_clients, created_at, "
        "updated_at) VALUES (?, 'ok', '2024-05-01 08:30:00', 77, ?, datetime('now'), datetime('now'))",
        {uuid, clients}));
  }
  // A session that started `ago` before now, its time in the stored UTC form.
  void Session(const std::string& uuid, const std::string& client, std::chrono::hours ago) {
    const std::string start = core::FormatTime(core::Now() - ago, core::kWifiTime, /*utc=*/true);
    EXPECT_TRUE(
        db_.db().Pool().Exec("INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, start_time) VALUES (?, ?, ?)",
                             {uuid, client, start}));
  }

  // Must stay declared before svc_: members are built in declaration order and svc_ is constructed
  // from db_.db(). Destruction runs in reverse, so the database outlives the service.
  repository::testing::SchemaDB db_;
  DeviceService svc_;
};

INSTANTIATE_TEST_SUITE_P(Paths, DeviceListsServiceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

TEST_P(DeviceListsServiceTest, ClientFiguresAndTheUtcCutOff) {
  // Far east of UTC, a cut-off written in local time would drop a session of 20 hours ago.
  ::setenv("TZ", "Etc/GMT-8", 1);
  ::tzset();
  const models::Device ok = Add("aa:bb:cc:00:00:01", "ok");
  const models::Device sick = Add("aa:bb:cc:00:00:02", "problem");
  const models::Device quiet = Add("aa:bb:cc:00:00:03", "ok");
  Status(ok.UUID, 2);
  Status(sick.UUID, 5);
  // Clients c0 to c5 started 1 hour ago and c6 started 20 hours ago: seven distinct clients within
  // 24 hours, with "old" at 30 hours outside. The POSIX sign is inverted, so Etc/GMT-8 is 8 hours
  // ahead of UTC; a local cut-off compared with the UTC texts would act like 16 hours, drop c6 and
  // give 6.
  for (int i = 0; i < 7; ++i) Session(ok.UUID, "c" + std::to_string(i), std::chrono::hours(i == 6 ? 20 : 1));
  Session(ok.UUID, "old", std::chrono::hours(30));
  // One client with two sessions, so counting rows instead of distinct clients would give 2.
  Session(quiet.UUID, "q1", std::chrono::hours(2));
  Session(quiet.UUID, "q1", std::chrono::hours(3));

  auto page =
      svc_.ListDevices({.Page = 1, .PageSize = 10, .Search = "", .Status = "", .Groups = {}, .OrderBy = "name"});
  ::unsetenv("TZ");
  ::tzset();
  // TZ is cleared before the first ASSERT because a fatal assertion returns from the test at once
  // and would leave the changed zone to the tests that follow.
  ASSERT_TRUE(page) << page.error().What();
  ASSERT_EQ(page->Results.size(), 3u);
  // Names are "ap-" plus the MAC, so ordering by name gives ok, sick, quiet.
  const auto& a = page->Results[0];
  EXPECT_EQ(a.ActiveClients, 2);
  EXPECT_EQ(a.TotalClients, 7) << "distinct clients of the last 24 hours";
  EXPECT_EQ(a.Uptime, 77);
  ASSERT_TRUE(a.LastSeen);
  const auto& b = page->Results[1];
  // The stored status row has 5 clients, so this 0 comes from the device's health and not from
  // missing data.
  EXPECT_EQ(b.ActiveClients, 0) << "a problem device shows no clients";
  EXPECT_EQ(b.TotalClients, 0);
  const auto& c = page->Results[2];
  // This device has sessions but no monitoring_statuses row; it must still be listed.
  EXPECT_FALSE(c.LastSeen) << "no status: null";
  EXPECT_EQ(c.Uptime, 0);
  EXPECT_EQ(c.TotalClients, 1) << "from the session count alone";
  EXPECT_EQ(page->Count, 3);
  EXPECT_EQ(page->Next, "");
  EXPECT_EQ(page->Previous, "");
}

TEST_P(DeviceListsServiceTest, LinksCarryOnlyPageAndSize) {
  // 45 devices in pages of 20 make 3 pages, the last holding 45 - 40 = 5. The two hex digits of i
  // keep the MACs distinct, from 00 to 2c.
  for (int i = 0; i < 45; ++i) Add(fmt::format("aa:bb:cc:00:01:{:02x}", i), "ok");
  auto third = svc_.ListDevices({.Page = 3, .PageSize = 20, .Search = "aa", .Status = "", .Groups = {}, .OrderBy = ""});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->TotalPages, 3);
  EXPECT_EQ(third->Next, "");
  EXPECT_EQ(third->Previous, "/api/v1/controller/device/?page=2&page_size=20");
  EXPECT_EQ(third->Results.size(), 5u);
  auto first = svc_.ListDevices({.Page = 1, .PageSize = 20, .Search = "", .Status = "", .Groups = {}, .OrderBy = ""});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Next, "/api/v1/controller/device/?page=2&page_size=20");
  // Zero page and size are reported back as page 1 with 20 per page, yet the result list stays
  // empty although 45 devices exist.
  auto zero = svc_.ListDevices({.Page = 0, .PageSize = 0, .Search = "", .Status = "", .Groups = {}, .OrderBy = ""});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->PerPage, 20);
  EXPECT_EQ(zero->CurrentPage, 1);
  EXPECT_TRUE(zero->Results.empty());
}

TEST_P(DeviceListsServiceTest, StatisticsCountEveryRow) {
  auto empty = svc_.GetDeviceStats();
  ASSERT_TRUE(empty);
  // An empty fleet already yields seven keys, while the map expected below has eight: one key
  // appears only once there are rows.
  EXPECT_EQ(empty->size(), 7u);
  Add("aa:bb:cc:00:02:01", "ok");
  Add("aa:bb:cc:00:02:02", "offline");
  const models::Device off = Add("aa:bb:cc:00:02:03", "critical");
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE devices SET is_deactivated = 1 WHERE uuid = ?", {off.UUID}));
  const models::Device gone = Add("aa:bb:cc:00:02:04", "ok");
  ASSERT_TRUE(svc_.Repository()->Delete(gone.UUID));
  auto stats = svc_.GetDeviceStats();
  ASSERT_TRUE(stats);
  // The deactivated device was created as critical but counts under "deactivated" alone, so
  // critical stays 0. The soft-deleted one is the second "ok", and 2 + 1 + 1 gives the total of 4.
  EXPECT_EQ(*stats, (std::map<std::string, int64_t>{{"total", 4},
                                                    {"ok", 2},
                                                    {"warning", 0},
                                                    {"problem", 0},
                                                    {"critical", 0},
                                                    {"unknown", 0},
                                                    {"offline", 1},
                                                    {"deactivated", 1}}))
      << "soft-deleted rows count too";
}

}  // namespace
}  // namespace qelvar::services

namespace qelvar::services {
namespace {

TEST_P(DeviceListsServiceTest, DeleteDeviceEmptiesItsTablesAndEndsItsSessions) {
  const models::Device d = Add("aa:bb:cc:00:03:01", "ok");
  Status(d.UUID, 1);
  Session(d.UUID, "c1", std::chrono::hours(1));
  ASSERT_TRUE(
      db_.db().Pool().Exec("INSERT INTO config_history (config_id, device_uuid, version, checksum, status) VALUES "
                           "('c', ?, 1, 'x', 'applied')",
                           {d.UUID}));
  std::string cleared;
  // Has to be set before DeleteDevice, which calls it with the device's UUID. The lambda captures
  // `cleared` by reference, so that string must outlive the deletion.
  svc_.SetWiFiSessionClearCallback([&](std::string_view uuid) {
    cleared = std::string(uuid);
    return 3;
  });
  ASSERT_TRUE(svc_.DeleteDevice(d.UUID));
  EXPECT_EQ(cleared, d.UUID);
  for (const char* table : {"devices", "monitoring_statuses", "wifi_sessions", "config_history"}) {
    // The devices table names the device in "uuid"; the tables that refer to it use "device_uuid".
    const std::string column = std::string(table) == "devices" ? "uuid" : "device_uuid";
    EXPECT_EQ(db_.Count(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?", table, column), {d.UUID}), 0) << table;
  }
  // Deletion is not idempotent for the caller: a second call reports the missing device as an
  // error.
  auto again = svc_.DeleteDevice(d.UUID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "device not found");
  const models::Device soft = Add("aa:bb:cc:00:03:02", "ok");
  ASSERT_TRUE(svc_.Repository()->Delete(soft.UUID));
  EXPECT_EQ(svc_.DeleteDevice(soft.UUID).error().What(), "device not found") << "a soft-deleted device is not found";
}

}  // namespace
}  // namespace qelvar::services

namespace qelvar::services {
namespace {

TEST_P(DeviceListsServiceTest, CleanupDeviceAssociations) {
  const models::Device d = Add("aa:bb:cc:00:04:01", "ok");
  EXPECT_TRUE(svc_.CleanupDeviceAssociations(d.UUID)) << "no configuration is no error";
  // With a configuration present the cleanup has real work to do, unlike the first call; the
  // template link added next is the row whose removal is checked.
  ASSERT_TRUE(db_.db().Pool().Exec(
      "INSERT INTO configs (id, device_uuid, status, version) VALUES ('cfg-1', ?, 'pending', 1)", {d.UUID}));
  ASSERT_TRUE(db_.db().Pool().Exec(
      "INSERT INTO device_config_templates (device_uuid, template_uuid, \"order\") VALUES (?, 't1', 1)", {d.UUID}));
  auto st = svc_.CleanupDeviceAssociations(d.UUID);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM device_config_templates WHERE device_uuid = ?", {d.UUID}), 0);
}

}  // namespace
}  // namespace qelvar::services
