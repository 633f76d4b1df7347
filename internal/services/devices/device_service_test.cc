/*
 * Exercises DeviceService on both storage paths: creation, status reports, edits, key checks, the
 * agent's answers and the initial monitoring status. A test usually adds a device with Created,
 * calls the service, then reads the tables through Count or db_.Scalar, so that stored rows are
 * checked as well as returned values. Within a test the steps build on each other, since they
 * share one database and often one device. The tests with a monitor service connect it before
 * creating the device, because creation is what writes the initial status.
 */
#include "internal/services/devices/device_service.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/repository_testing.h"
#include "internal/services/monitoring/monitoring.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/core/wait_testing.h"

namespace qelvar::services {
namespace {

using ::testing::HasSubstr;

models::CreateDeviceRequest Request(std::string mac, std::string key = "") {
  models::CreateDeviceRequest r;
  // Built before mac is moved from on the next line; in the other order the name would read a
  // moved-from string.
  r.Name = "ap-" + mac;
  r.MACAddress = std::move(mac);
  r.Key = std::move(key);
  return r;
}

// The form a generated key must have: exactly 64 characters, digits or lower-case a to f.
// Upper-case hex is refused.
bool IsLowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Both storage paths: the mapper (false) and packaged mode's SQL (true).
class DeviceServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  DeviceServiceTest() : db_(GetParam()) {}
  DeviceService& svc() { return svc_; }
  // A failure is recorded but does not stop the test; the caller then gets an empty device. The
  // error text is evaluated only when the check fails, so d.error() is not touched on success.
  models::Device Created(std::string mac, std::string model = "") {
    auto req = Request(std::move(mac));
    req.Model = std::move(model);
    auto d = svc_.CreateDevice(req);
    EXPECT_TRUE(d) << d.error().What();
    return d ? *d : models::Device{};
  }
  int64_t Count(const std::string& q, sql::Args args = {}) { return db_.Count(q, args); }

  repository::testing::SchemaDB db_;
  // The initialiser reads db_, so db_ must stay declared above it. The bool given to db_ and to
  // the repository has to be the same for the two to use the same path.
  DeviceService svc_{db_.db(), repository::NewDeviceRepository(db_.db(), {.packaged = GetParam()})};
};

INSTANTIATE_TEST_SUITE_P(Paths, DeviceServiceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

TEST_P(DeviceServiceTest, CreateDeviceKeyRules) {
  // The key with a slash has 17 characters, as many as the accepted one, so only its character can
  // be the reason for refusal; the 15-character key uses plain letters, so only its length can be.
  // In the last row "bad" would fail the format check if generate_secret did not replace it.
  const struct {
    const char* what;
    std::string key;
    bool generate;
    std::string error;  // empty: created
    bool generated;
  } cases[] = {
      {"no key", "", false, "", true},
      {"a valid key is kept", "Own_key-1.abcdefg", false, "", false},
      {"15 characters", "abcdefghijklmno", false, "invalid device key format", false},
      {"a slash", "abcdefgh/ijklmnop", false, "invalid device key format", false},
      {"generate_secret ignores the key", "bad", true, "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new last byte for each case keeps the duplicate check from hiding the key error. Upper
    // case and dashes are used on purpose: the first case sends AA-BB-CC-DD-EE-00 and expects
    // aa:bb:cc:dd:ee:00.
    auto req = Request(fmt::format("AA-BB-CC-DD-EE-{:02X}", n++), c.key);
    req.GenerateSecret = c.generate;
    auto d = svc().CreateDevice(req);
    if (!c.error.empty()) {
      ASSERT_FALSE(d) << c.what;
      EXPECT_EQ(d.error().What(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(d) << c.what << ": " << d.error().What();
    // n was advanced when the request was built, so n - 1 is this case's number.
    EXPECT_EQ(d->MACAddress, fmt::format("aa:bb:cc:dd:ee:{:02x}", n - 1)) << c.what;
    EXPECT_EQ(d->Organization, "default");
    EXPECT_EQ(d->Config.Status, "pending");
    EXPECT_EQ(d->Config.Backend, "netjsonconfig.OpenWrt");
    if (c.generated) {
      EXPECT_TRUE(IsLowerHex64(d->Key)) << c.what << ": " << d->Key;
    } else {
      EXPECT_EQ(d->Key, c.key) << c.what;
    }
    // The key is the device's authentication secret too.
    EXPECT_EQ(db_.Scalar("SELECT shared_secret FROM device_auths WHERE device_uuid = ?", {d->UUID}), d->Key);
  }
  // Five cases with two refusals leave three rows: a refused request stores no device.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 3);
}

TEST_P(DeviceServiceTest, CreateDeviceRefusesBadAndKnownMACs) {
  Created("aa:bb:cc:dd:ee:ff");
  // The duplicate check comes before the key check.
  auto dup = svc().CreateDevice(Request("AA:BB:CC:DD:EE:FF", "short"));
  // The upper-case spelling matches the lower-case row, so the address is normalised before the
  // lookup. The key "short" would be refused too, which makes the error text show which check ran
  // first.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().What(), "device with this MAC address already exists");
  // No separators, five groups, a digit that is not hex, and dots as separators.
  for (const char* bad : {"aabbccddeeff", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:fg", "aa.bb.cc.dd.ee.ff"}) {
    auto d = svc().CreateDevice(Request(bad));
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().What(), "invalid MAC address format") << bad;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 1);
  // With no monitor service the initial status cannot be stored; creation still succeeds.
  EXPECT_THAT(svc().EnsureMonitoringStatus("x").error().What(), HasSubstr("x"));
}

TEST_P(DeviceServiceTest, OneFirmwareCategoryPerModelAndOrganisation) {
  Created("aa:bb:cc:00:00:01", "Model X");
  Created("aa:bb:cc:00:00:02", "Model X");
  Created("aa:bb:cc:00:00:03");  // no model: no category
  ASSERT_TRUE(svc().EnsureFirmwareCategoryForModel("Model X", "other-org"));
  ASSERT_TRUE(svc().EnsureFirmwareCategoryForModel("Model X", "other-org"));
  // The two default-organisation devices share one category, and the repeated call for other-org
  // finds the one made before it: 1 + 1 = 2.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM firmware_categories"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM firmware_categories WHERE name = 'Model X' AND organization = 'default' "
                  "AND description = 'Firmware for Model X devices'"),
            1);
}

TEST_P(DeviceServiceTest, UpdateDeviceStatusRatesHealth) {
  const models::Device d = Created("aa:bb:cc:00:00:10");
  // Out of a total of 100, usage of 95 is critical, 85 a problem and 50 fine; a load of 5.0 is a
  // problem by itself but does not lower the critical that memory gives. With no load and no
  // memory the rating is ok.
  const struct {
    std::vector<double> load;
    std::optional<models::MemoryInfo> memory;
    std::string health;
  } cases[] = {
      {{5.0}, models::MemoryInfo{100, 50, 50}, "problem"}, {{0.5}, models::MemoryInfo{100, 5, 95}, "critical"},
      {{5.0}, models::MemoryInfo{100, 5, 95}, "critical"}, {{1.0}, models::MemoryInfo{100, 15, 85}, "problem"},
      {{1.0}, models::MemoryInfo{100, 50, 50}, "ok"},      {{}, std::nullopt, "ok"},
      {{0.1}, models::MemoryInfo{0, 0, 10}, "ok"},  // no total: no usage figure
  };
  // All reports go to one device, so each must replace the health left by the one before; the
  // empty report, for instance, has to give ok by its own figures.
  for (const auto& c : cases) {
    models::StatusReport r;
    r.IPAddress = "192.0.2.10";
    r.System = models::SystemInfo{.Uptime = 77, .Load = c.load, .Memory = c.memory};
    ASSERT_TRUE(svc().UpdateDeviceStatus(d.UUID, r));
    auto back = svc().GetDevice(d.UUID);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->HealthStatus, c.health) << (c.load.empty() ? -1 : c.load[0]);
    EXPECT_EQ(back->LastIP, "192.0.2.10");
    EXPECT_EQ(back->ManagementIP, std::optional<std::string>("192.0.2.10"));
  }
  // An empty load list leaves the system text as the last report set it.
  EXPECT_EQ(svc().GetDevice(d.UUID)->System, "CPU load: 0.10");
  // Each of the seven reports adds a record; none replaces an earlier one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_status_records WHERE device_uuid = ?", {d.UUID}), 7);
  // Kinds are compared by address, so this holds only for the kRecordNotFound object itself.
  EXPECT_TRUE(svc().UpdateDeviceStatus("no-such-device", {}).error().Kind() == &core::kRecordNotFound);
}

TEST_P(DeviceServiceTest, UpdateDeviceStatusAndGroupRules) {
  const models::Device d = Created("aa:bb:cc:00:00:20");
  // Written with SQL so that the later update has a stored value to preserve: the Tags in its
  // request must not reach the row.
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE devices SET tags = 'kept' WHERE uuid = ?", {d.UUID}));
  const auto update = [&](models::UpdateDeviceRequest req) {
    auto u = svc().UpdateDevice(d.UUID, req);
    EXPECT_TRUE(u) << u.error().What();
    return u ? *u : models::Device{};
  };
  const auto members = [&](const char* group) {
    return Count("SELECT COUNT(*) FROM device_group_members WHERE device_uuid = ? AND device_group_uuid = ?",
                 {d.UUID, group});
  };

  // Only the exact text "deactivated" sets the flag; "active", an empty text and a different case
  // each clear it, which is why a "deactivated" step precedes each of them. The absent status
  // follows a cleared flag, so it shows only that absence does not set it.
  const struct {
    std::optional<std::string> status;
    bool deactivated;
  } statuses[] = {{"deactivated", true}, {"active", false},      {"deactivated", true}, {"", false},
                  {"deactivated", true}, {"Deactivated", false}, {std::nullopt, false}};
  for (const auto& s : statuses) {
    models::UpdateDeviceRequest req;
    req.Status = s.status;
    EXPECT_EQ(update(req).IsDeactivated, s.deactivated) << s.status.value_or("<absent>");
  }

  models::UpdateDeviceRequest to_a;
  // When a list is given, its first entry wins over both the rest of the list and Group: the
  // device joins group-a only.
  to_a.GroupUUIDs = {"group-a", "group-b"};
  to_a.Group = "group-c";
  to_a.Tags = "ignored";
  to_a.Name = "renamed";
  models::Device moved = update(to_a);
  EXPECT_EQ(moved.Group, "group-a");
  EXPECT_EQ(moved.Tags, "kept");
  EXPECT_EQ(moved.Name, "renamed");
  EXPECT_EQ(members("group-a"), 1);
  EXPECT_EQ(members("group-b"), 0);

  models::UpdateDeviceRequest to_c;
  // Without a list, Group decides. A device is in one group at a time, so the old membership row
  // must go when the new one is added.
  to_c.Group = "group-c";
  EXPECT_EQ(update(to_c).Group, "group-c");
  EXPECT_EQ(members("group-a"), 0);
  EXPECT_EQ(members("group-c"), 1);

  models::UpdateDeviceRequest none;
  // An empty Group set in the request takes the device out of its group and removes the membership
  // row.
  none.Group = "";
  EXPECT_EQ(update(none).Group, "");
  EXPECT_EQ(members("group-c"), 0);

  auto missing = svc().UpdateDevice("no-such-device", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "device not found");
}

TEST_P(DeviceServiceTest, AuthenticateDevice) {
  const models::Device d = Created("aa:bb:cc:00:00:30");
  auto ok = svc().AuthenticateDevice(d.UUID, d.Key);
  ASSERT_TRUE(ok) << ok.error().What();
  // One successful check so far, so the counter stands at 1.
  EXPECT_EQ(db_.Scalar("SELECT auth_count FROM device_auths WHERE device_uuid = ?", {d.UUID}), "1");

  std::string near = d.Key;
  // Changes only the last digit, and to one that differs from it, so a comparison that stopped
  // early would accept the key. The other wrong keys are one character short, one too long and
  // empty.
  near.back() = near.back() == '0' ? '1' : '0';
  for (const std::string& wrong : {near, d.Key.substr(0, 63), d.Key + "0", std::string()}) {
    auto bad = svc().AuthenticateDevice(d.UUID, wrong);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().What(), "invalid credentials");
  }
  auto unknown = svc().AuthenticateDevice("no-such-device", d.Key);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(), "device not found");
  EXPECT_TRUE(core::Is(unknown.error(), kDeviceNotFound));
}

// An agent's device from memory: a repeated request is answered without the
// row (here: with the table out of the way), and each write of an identity
// column, whoever makes it (here raw SQL on a pooled connection), is seen by
// the next request; other columns leave the kept answer alone. A wrong key
// and an unknown device always take the row.
TEST_P(DeviceServiceTest, AgentDeviceAnswersFollowEveryIdentityWrite) {
  const models::Device d = Created("aa:bb:cc:00:00:40");
  sql::Pool& pool = db_.db().Pool();
  // Expects an answer even for a wrong key: a known device with a bad key comes back as a success
  // with KeyMatches false, while a missing device or an unreadable row is an error.
  auto ask = [&](const std::string& key) {
    auto a = svc().GetAgentDevice(d.UUID, key);
    EXPECT_TRUE(a) << a.error().What();
    return a ? *a : models::AgentDevice{};
  };
  models::AgentDevice first = ask(d.Key);
  EXPECT_TRUE(first.KeyMatches);
  EXPECT_EQ(first.Name, d.Name);
  EXPECT_FALSE(ask(d.Key + "0").KeyMatches);
  EXPECT_FALSE(ask("").KeyMatches);

  // With the table renamed, reading the row must fail, so a successful answer can only come from
  // memory. The two wrong keys asked just before must not have displaced the kept answer.
  ASSERT_TRUE(pool.Exec("ALTER TABLE devices RENAME TO devices_away"));
  EXPECT_TRUE(ask(d.Key).KeyMatches) << "a repeated request read the row";
  EXPECT_FALSE(svc().GetAgentDevice(d.UUID, "other-key")) << "a wrong key was answered from memory";
  ASSERT_TRUE(pool.Exec("ALTER TABLE devices_away RENAME TO devices"));

  // Neither column belongs to the agent's identity. The check after it shows only that the answer
  // is still right, not where it came from.
  ASSERT_TRUE(pool.Exec("UPDATE devices SET health_status = 'problem', modified = '2026-01-01 00:00:00' WHERE uuid = ?",
                        {d.UUID}));
  EXPECT_EQ(ask(d.Key).Name, d.Name);
  struct Write {
    const char* statement;
    std::function<bool(const models::AgentDevice&)> seen;
  };
  // The key change has to come last: each round begins by asking with d.Key and needs a match,
  // which would no longer hold after it.
  const Write writes[] = {
      {"UPDATE devices SET name = 'renamed' WHERE uuid = ?", [](const auto& a) { return a.Name == "renamed"; }},
      {"UPDATE devices SET last_ip = '10.9.9.9' WHERE uuid = ?", [](const auto& a) { return a.LastIP == "10.9.9.9"; }},
      {"UPDATE devices SET management_ip = '10.8.8.8' WHERE uuid = ?",
       [](const auto& a) { return a.ManagementIP == "10.8.8.8"; }},
      {"UPDATE devices SET \"key\" = 'new-key' WHERE uuid = ?", [](const auto& a) { return !a.KeyMatches; }},
  };
  for (const Write& w : writes) {
    // This request also puts the current answer in memory, so the write that follows has something
    // stale to replace.
    ASSERT_TRUE(ask(d.Key).KeyMatches) << "kept before: " << w.statement;
    ASSERT_TRUE(pool.Exec(w.statement, {d.UUID})) << w.statement;
    EXPECT_TRUE(w.seen(ask(d.Key))) << w.statement;
  }
  EXPECT_TRUE(ask("new-key").KeyMatches);
  // The request just before left an answer for "new-key" in memory; a soft delete must drop it as
  // well, or the device would still be accepted.
  ASSERT_TRUE(pool.Exec("UPDATE devices SET deleted_at = '2026-01-01 00:00:00' WHERE uuid = ?", {d.UUID}));
  auto gone = svc().GetAgentDevice(d.UUID, "new-key");
  ASSERT_FALSE(gone) << "a deleted device was answered";
  EXPECT_TRUE(core::Is(gone.error(), kDeviceNotFound));
}

TEST_P(DeviceServiceTest, SettersAndDefaultConfiguration) {
  const models::Device d = Created("aa:bb:cc:00:00:40");
  // The first address fills both LastIP and the still unset ManagementIP; the second changes
  // LastIP only, so the management address stays at 192.0.2.1.
  ASSERT_TRUE(svc().UpdateDeviceIP(d.UUID, "192.0.2.1"));
  ASSERT_TRUE(svc().UpdateDeviceIP(d.UUID, "192.0.2.2"));
  ASSERT_TRUE(svc().UpdateDeviceModel(d.UUID, "M2"));
  ASSERT_TRUE(svc().UpdateDeviceOS(d.UUID, "OpenWrt 23"));
  ASSERT_TRUE(svc().UpdateDeviceFirmwareVersion(d.UUID, "1.2.3"));
  ASSERT_TRUE(svc().UpdateHealthStatus(d.UUID, "warning"));
  auto back = svc().GetDevice(d.UUID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->LastIP, "192.0.2.2");
  EXPECT_EQ(back->ManagementIP, std::optional<std::string>("192.0.2.1"));
  EXPECT_EQ(back->Model, "M2");
  EXPECT_EQ(back->OS, "OpenWrt 23");
  EXPECT_EQ(back->FirmwareVersion, "1.2.3");
  EXPECT_EQ(back->HealthStatus, "warning");
  // Setting the model on an existing device adds no firmware category, unlike creating a device
  // with a model.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM firmware_categories WHERE name = 'M2'"), 0);
  EXPECT_TRUE(core::Is(svc().UpdateDeviceIP("nobody", "x").error(), core::kRecordNotFound));

  auto cfg = svc().GetDeviceConfiguration(d.UUID);
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Config.has_value());
  EXPECT_EQ(cfg->Config.Encode(), R"({"general":{"hostname":"qelvar-device"},"interfaces":[]})");
  EXPECT_EQ(svc().GetDevice("nobody").error().What(), "device not found");
}

TEST_P(DeviceServiceTest, InitialMonitoringStatusGoesToTheMetricsStore) {
  // Declared before the monitor so that the directory is removed only after the monitor using it
  // is gone.
  database::testing::TempDir data;
  MonitorServiceOptions o;
  o.packaged = GetParam();
  o.log = logger::Logger();
  auto monitor = NewMonitorService(db_.db(), data.path().string(), o);
  ASSERT_NE(monitor->KVStore(), nullptr);
  // Must come before Created below, since the initial status is written while the device is
  // created.
  ConnectDeviceService(svc(), monitor);

  const models::Device d = Created("aa:bb:cc:00:00:30");
  auto rec = monitor->KVStore()->GetMonitoringStatus(d.UUID);
  ASSERT_TRUE(rec && rec->has_value());
  nlohmann::json initial = **rec;
  ASSERT_TRUE(initial["last_seen"].is_string());
  EXPECT_TRUE(core::ParseTime(core::kRFC3339, initial["last_seen"].get<std::string>()).has_value());
  // The time differs on each run, so its format is checked first and the field removed; the rest
  // can then be compared as one whole object.
  initial.erase("last_seen");
  EXPECT_EQ(initial, (nlohmann::json{{"device_uuid", d.UUID},
                                     {"status", "unknown"},
                                     {"uptime", 0},
                                     {"cpu_usage", 0.0},
                                     {"memory_usage", 0.0},
                                     {"disk_usage", 0.0},
                                     {"wifi_clients", 0},
                                     {"signal_strength", 0},
                                     {"chip_temperature", 0.0},
                                     {"ping_status", "unknown"},
                                     {"ping_rtt", 0.0},
                                     {"ping_loss", 0.0}}));
  // The JSON library treats 0 and 0.0 as equal, so the comparison above would not notice an uptime
  // stored as a floating-point number.
  EXPECT_TRUE((**rec)["uptime"].is_number_integer());

  // A device that already reported keeps its record.
  const nlohmann::json reported = {{"device_uuid", d.UUID}, {"status", "online"}, {"wifi_clients", 7}};
  // Stands for a device's real report: the ensure call that follows must find it and leave it
  // exactly as it is.
  ASSERT_TRUE(monitor->KVStore()->WriteMonitoringStatus(d.UUID, reported));
  ASSERT_TRUE(svc().EnsureMonitoringStatus(d.UUID));
  EXPECT_EQ(**monitor->KVStore()->GetMonitoringStatus(d.UUID), reported);

  // A closed store fails the write, named as the initial status.
  ASSERT_TRUE(monitor->KVStore()->Close());
  // A fresh UUID has no record that could satisfy the call, and the closed store could not take a
  // new one.
  auto st = svc().EnsureMonitoringStatus(*core::NewUUID());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("failed to create initial monitoring status: "));
  monitor->Close();
}

TEST_P(DeviceServiceTest, AMetricsStoreThatOpensLateIsUsedOnceItIsOpen) {
  database::testing::TempDir data;
  // A plain file where the store needs a directory keeps it from opening, so the monitor starts
  // without one.
  const std::filesystem::path blocker = data.path() / "metrics";
  { std::ofstream(blocker) << "not a directory"; }
  MonitorServiceOptions o;
  o.packaged = GetParam();
  o.log = logger::Logger();
  auto monitor = NewMonitorService(db_.db(), data.path().string(), o);
  ASSERT_EQ(monitor->KVStore(), nullptr);
  // Connected while the store is still null. The service must therefore pick up the store when it
  // appears, without being connected again.
  ConnectDeviceService(svc(), monitor);
  EXPECT_FALSE(svc().EnsureMonitoringStatus(*core::NewUUID()));

  std::filesystem::remove(blocker);
  // The store opens some time after the blocker is gone, so the test waits for it; creating the
  // device earlier could miss the store.
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] { return monitor->KVStore() != nullptr; }));
  const models::Device d = Created("aa:bb:cc:00:00:31");
  auto rec = monitor->KVStore()->GetMonitoringStatus(d.UUID);
  ASSERT_TRUE(rec && rec->has_value());
  EXPECT_EQ((**rec)["status"], "unknown");
  monitor->Close();
}

}  // namespace
}  // namespace qelvar::services
