/*
 * Exercises the device, configuration and base records end to end: each database test gets its own
 * temporary SQLite file, writes records through the mapper, and compares either the refusal text
 * or the row read back. Several of them loop over a table of cases in which an empty error text
 * means the write must succeed. Checks on log entries capture standard output around a single
 * write. The last two tests need no database and pin down the JSON that records produce and the
 * errors that request binding reports.
 */
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/models/base_model.h"
#include "internal/models/config.h"
#include "internal/models/device.h"
#include "platform/core/uuid.h"

namespace qelvar::models {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A record that takes the base record's columns and hooks.
struct Widget : BaseModel {
  std::string Name;
  // The table is built on the first call and shared afterwards. Embedding the base schema brings
  // in its columns and hooks, so `name` is the only column this record adds.
  static const orm::Table<Widget>& Schema() {
    static const orm::Table<Widget> table = [] {
      orm::Table<Widget> t("widgets");
      t.Embed(BaseModel::Schema()).Column("name", &Widget::Name);
      return t;
    }();
    return table;
  }
};

// A real database file per test, with the tables of these records.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the path has to sit in a writable string
    // and is copied to dir_ only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelvar-models-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    sql::PoolOptions o;
    o.path = (dir_ / "qelvar.db").string();
    auto pool = sql::Pool::Open(o);
    ASSERT_TRUE(pool) << pool.error().What();
    db_ = orm::DB::Open(*pool);
    // The file starts out empty, so a record that a test stores has to be in this list.
    auto st = db_.AutoMigrate<Device, DeviceConfig, DeviceStatusRecord, Client, Tag, DeviceAuth, Config, ConfigHistory,
                              DeviceConfigTemplate, Widget>();
    ASSERT_TRUE(st) << st.error().What();
  }
  // The pool is closed before the directory goes, so its connections no longer hold the file. This
  // form of remove_all reports through `ec` instead of throwing, and a cleanup problem does not
  // fail the test.
  void TearDown() override {
    db_.Pool().Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Gives -1 when the query fails, so a missing table cannot pass for an empty one in a comparison
  // with 0. The table name is joined into the text because SQL parameters stand for values, not
  // for identifiers.
  int64_t Rows(const std::string& table) {
    auto r = db_.Pool().QueryRow("SELECT count(*) FROM " + table);
    return r ? r->Int(0) : -1;
  }
  // Passes the create checks as it stands. The key is set here so that the update test knows the
  // exact text to look for in the log.
  static Device ValidDevice() {
    Device d;
    d.Name = "ap-1";
    d.MACAddress = "aa:bb:cc:dd:ee:01";
    d.Key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    return d;
  }

  std::filesystem::path dir_;
  orm::DB db_;
};

// The length test comes first and keeps u[14] in range. Index 14 is the version digit: 8 digits, a
// dash, 4 digits and a dash precede it, as in "11111111-2222-4333-...".
bool IsV4(const std::string& u) { return u.size() == 36 && core::IsUUID(u) && u[14] == '4'; }

TEST_F(RecordsTest, DeviceCreateRefusesMissingFieldsAndFillsDefaults) {
  struct Case {
    const char* name;
    std::string device_name;
    std::string mac;
    std::string error;  // empty: the create succeeds
  };
  const Case cases[] = {
      {"no name", "", "aa:bb:cc:dd:ee:01", "device name is required"},
      {"no MAC", "ap", "", "device MAC address is required"},
      {"valid", "ap", "aa:bb:cc:dd:ee:01", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    d.Name = c.device_name;
    d.MACAddress = c.mac;
    // A creation time set by the caller must not survive, so the record starts with one that is
    // clearly too old.
    d.Created = core::Now() - std::chrono::hours(24 * 365);
    // Read before the create, so a time set by the hook can be equal to it or later, but not
    // earlier.
    const auto before = core::Now();
    auto st = db_.Create(d);
    // The key made before the checks stays on the object either way.
    EXPECT_TRUE(IsV4(d.UUID)) << d.UUID;
    EXPECT_GE(d.Created, before);
    // Exact equality holds only if both fields get the same clock value.
    EXPECT_EQ(d.Created, d.Modified);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
      // Holds because the refused cases stand before the valid one; a refused case added after it
      // would find one row.
      EXPECT_EQ(Rows("devices"), 0);
      continue;
    }
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(d.HealthStatus, "unknown");
    // Reads the columns directly, past the record mapping, to check what was really stored. There
    // is no WHERE clause, as the table holds a single row here.
    auto row = db_.Pool().QueryRow("SELECT health_status, config_status, is_deactivated, created FROM devices");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text(0), "unknown");
    EXPECT_EQ(row->Text(1), "pending");
    EXPECT_EQ(row->Int(2), 0);
    auto stored = row->Time(3);
    ASSERT_TRUE(stored);
    EXPECT_GE(*stored, before);  // the caller's time a year ago was replaced
  }
}

TEST_F(RecordsTest, DeviceUpdateChecksTheWholeRecordObject) {
  Device d = ValidDevice();
  ASSERT_TRUE(db_.Create(d));
  struct Case {
    const char* name;
    std::function<void(Device&)> change;
    std::vector<orm::Assignment> set;  // empty: save the whole object
    std::string error;
  };
  // The second case assigns only `notes` and is still refused: the check looks at the object
  // passed in, not just at the assigned columns. The key case comes last because it is the one
  // that changes the stored row.
  const Case cases[] = {
      {"save without name", [](Device& x) { x.Name.clear(); }, {}, "device name cannot be empty"},
      {"named update on an object without MAC",
       [](Device& x) { x.MACAddress.clear(); },
       {orm::Assignment("notes", sql::Value("n"))},
       "device MAC address cannot be empty"},
      {"named update of the key", [](Device&) {}, {orm::Assignment("key", sql::Value(std::string(64, 'f')))}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the stored row, so a field cleared by an earlier case does not leak
    // into the next.
    auto fresh = db_.Get<Device>(sql::Value(d.UUID));
    ASSERT_TRUE(fresh) << fresh.error().What();
    Device obj = *fresh;
    c.change(obj);
    ::testing::internal::CaptureStdout();
    auto st = c.set.empty() ? db_.Save(obj) : db_.Updates(obj, c.set);
    // The capture ends before the first assertion on the result. A failed ASSERT returns from the
    // test and would otherwise leave standard output redirected.
    const std::string logged = ::testing::internal::GetCapturedStdout();
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
      // A refusal must leave the row alone, so the name and MAC address are read back rather than
      // taken from the changed object.
      auto again = db_.Get<Device>(sql::Value(d.UUID));
      ASSERT_TRUE(again);
      EXPECT_EQ(again->Name, "ap-1");
      EXPECT_EQ(again->MACAddress, "aa:bb:cc:dd:ee:01");
      continue;
    }
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_THAT(logged, HasSubstr("\"message\":\"Sensitive device field updated\""));
    EXPECT_THAT(logged, HasSubstr("\"field\":\"key\""));
    // The log entry names the field that changed, but neither the new key nor the old one may show
    // up in it.
    EXPECT_THAT(logged, Not(HasSubstr(std::string(64, 'f'))));
    EXPECT_THAT(logged, Not(HasSubstr(d.Key)));
    auto again = db_.Get<Device>(sql::Value(d.UUID));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Key, std::string(64, 'f'));
  }
}

TEST_F(RecordsTest, DeviceStatusRecordNeedsItsDevice) {
  DeviceStatusRecord bad;
  auto st = db_.Create(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "device UUID is required for status record");
  EXPECT_EQ(Rows("device_status_records"), 0);

  DeviceStatusRecord ok;
  // No device row with this UUID exists; the create asks only that the field is filled.
  ok.DeviceUUID = *core::NewUUID();
  ok.CPU = 12.5;
  ok.Status = orm::JSON(nlohmann::json{{"health", "ok"}});
  ASSERT_TRUE(db_.Create(ok));
  EXPECT_TRUE(IsV4(ok.ID));
  auto back = db_.Get<DeviceStatusRecord>(sql::Value(ok.ID));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->Status.has_value());
  EXPECT_EQ(back->Status.get().at("health"), "ok");
  // A default time point counts zero, so any other value shows that the time was filled in during
  // the create.
  EXPECT_NE(back->CreatedAt.time_since_epoch().count(), 0);
}

TEST_F(RecordsTest, ConfigCreateDefaultsAndRefusals) {
  struct Case {
    const char* name;
    Config in;
    std::string error;
    std::string backend, status;
    int version;
  };
  // Filled field by field and kept non-const: Create writes the generated ID into `in`, and the
  // first case's device UUID is used again after the loop.
  Case cases[3];
  cases[0].name = "only a device";
  cases[0].in.DeviceUUID = *core::NewUUID();
  cases[0].backend = "netjsonconfig.OpenWrt";
  cases[0].status = "pending";
  cases[0].version = 1;
  cases[1].name = "own version and status";
  cases[1].in.DeviceUUID = *core::NewUUID();
  // Values the caller sets must win over the defaults of version 1 and "pending".
  cases[1].in.Version = 5;
  cases[1].in.Status = "applied";
  cases[1].in.Config = orm::RawJSON(R"({"interfaces":[]})");
  cases[1].backend = "netjsonconfig.OpenWrt";
  cases[1].status = "applied";
  cases[1].version = 5;
  cases[2].name = "no device";
  cases[2].error = "device UUID is required for config";
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = db_.Create(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_TRUE(IsV4(c.in.ID));
    auto back = db_.Get<Config>(sql::Value(c.in.ID));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Backend, c.backend);
    EXPECT_EQ(back->Status, c.status);
    EXPECT_EQ(back->Version, c.version);
    // Stays 0 even in the case created with status "applied" and version 5; creating a
    // configuration does not derive it from those.
    EXPECT_EQ(back->AppliedVersion, 0);
    EXPECT_NE(back->LastModified.time_since_epoch().count(), 0);
  }
  EXPECT_EQ(Rows("configs"), 2);

  // One configuration per device.
  Config second;
  // Only the device UUID is taken over, not the ID, so the clash comes from the device column and
  // not from the primary key.
  second.DeviceUUID = cases[0].in.DeviceUUID;
  auto dup = db_.Create(second);
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().What(), HasSubstr("UNIQUE constraint failed"));
}

TEST_F(RecordsTest, ConfigUpdateLogsChangedColumnsInFieldOrder) {
  Config c;
  c.DeviceUUID = *core::NewUUID();
  ASSERT_TRUE(db_.Create(c));
  ::testing::internal::CaptureStdout();
  // The checksum is assigned first on purpose: the log must list "status, checksum", which follows
  // the record's fields and not the order of the call.
  auto st = db_.Updates(c, {orm::Assignment("checksum", sql::Value(std::string(32, 'a'))),
                            orm::Assignment("status", sql::Value("applied"))});
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_THAT(logged, HasSubstr("\"message\":\"Device configuration update initiated\""));
  EXPECT_THAT(logged, HasSubstr("\"changed_fields\":\"status, checksum\""));

  // The refused save works on a copy, which keeps every other field valid and leaves the empty
  // device UUID as the sole cause.
  Config emptied = c;
  emptied.DeviceUUID.clear();
  auto refused = db_.Save(emptied);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "device UUID cannot be empty");
}

TEST_F(RecordsTest, ConfigHistoryChecksConfigIDFirst) {
  struct Case {
    const char* name;
    std::string config_id, device_uuid, error;
  };
  // With both fields missing, the message about the config ID must win, which fixes the order of
  // the two checks.
  const Case cases[] = {
      {"both missing", "", "", "config ID is required for config history"},
      {"no device", "c1", "", "device UUID is required for config history"},
      {"valid", "c1", "d1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigHistory h;
    h.ConfigID = c.config_id;
    h.DeviceUUID = c.device_uuid;
    h.Version = 2;
    h.TarGzData = orm::Bytes{0x1f, 0x8b, 0x08};
    auto st = db_.Create(h);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().What();
    // This record has an integer key that is handed out on insert and written back to the object.
    EXPECT_GT(h.ID, 0);
    const std::string json = orm::ToJson(h);
    // The archive bytes are set on the object and still must not appear in its JSON. The UCI text
    // is left out only while it is empty, as the next lines show.
    EXPECT_THAT(json, Not(HasSubstr("tar_gz_data")));
    EXPECT_THAT(json, Not(HasSubstr("uci_config")));
    h.UCIConfig = "config system";
    EXPECT_THAT(orm::ToJson(h), HasSubstr("\"uci_config\":\"config system\""));
    auto back = db_.Get<ConfigHistory>(sql::Value(h.ID));
    ASSERT_TRUE(back);
    // The bytes hidden from the JSON are nevertheless stored and come back unchanged.
    EXPECT_EQ(back->TarGzData, h.TarGzData);
    EXPECT_EQ(back->Config.text(), "null");  // NULL reads as the text null
  }
  EXPECT_EQ(Rows("config_history"), 1);
}

TEST_F(RecordsTest, DeviceConfigTemplateDefaultsAndRefusals) {
  struct Case {
    const char* name;
    std::string device, tmpl;
    int order;
    int stored_order;  // 0: refused
  };
  // Both accepted cases use device "d" with different templates, so one device can hold several
  // assignments. Order 0 counts as unset and is stored as 1.
  const Case cases[] = {
      {"no device", "", "t", 0, 0},
      {"no template", "d", "", 2, 0},
      {"order 0 becomes 1", "d", "t1", 0, 1},
      {"order 3 stays", "d", "t2", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceConfigTemplate a;
    a.DeviceUUID = c.device;
    a.TemplateUUID = c.tmpl;
    a.Order = c.order;
    auto st = db_.Create(a);
    if (c.stored_order == 0) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), "unsupported data");
      // Checks the error's identity as well as its text, since callers can tell the kind apart
      // with core::Is.
      EXPECT_TRUE(core::Is(st.error(), orm::kInvalidData));
      continue;
    }
    ASSERT_TRUE(st) << st.error().What();
    auto back = db_.Get<DeviceConfigTemplate>(sql::Value(a.ID));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Order, c.stored_order);
    EXPECT_NE(back->AppliedAt.time_since_epoch().count(), 0);
  }
  EXPECT_EQ(Rows("device_config_templates"), 2);
}

TEST_F(RecordsTest, BaseModelHooksFillKeysAndTimes) {
  Widget fresh;
  ASSERT_TRUE(db_.Create(fresh));
  EXPECT_TRUE(IsV4(fresh.ID));
  EXPECT_EQ(fresh.CreatedAt, fresh.UpdatedAt);

  // A key and creation time set beforehand are kept, unlike the creation time of a device, which
  // is replaced.
  Widget preset;
  preset.ID = "11111111-2222-4333-8444-555555555555";
  preset.CreatedAt = core::Now() - std::chrono::hours(5);
  const core::TimePoint created = preset.CreatedAt;
  ASSERT_TRUE(db_.Create(preset));
  EXPECT_EQ(preset.ID, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(preset.CreatedAt, created);

  const core::TimePoint before_save = core::Now();
  ASSERT_TRUE(db_.Save(preset));
  EXPECT_GE(preset.UpdatedAt, before_save);

  // Deleting only marks the row. The ordinary lookup no longer finds it, while the unscoped query
  // still returns it with its deleted state.
  ASSERT_TRUE(db_.Delete(preset));
  EXPECT_FALSE(db_.Get<Widget>(sql::Value(preset.ID)));
  auto deleted = db_.First<Widget>(orm::Where("id = ?", {sql::Value(preset.ID)}).Unscoped());
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->IsDeleted());

  // Validation by itself does not generate a key; it just reports the missing one, and any
  // non-empty text such as "x" satisfies it.
  Widget nokey;
  auto v = nokey.Validate();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().What(), "ID is required");
  nokey.SetID("x");
  EXPECT_TRUE(nokey.Validate());
  EXPECT_EQ(nokey.GetID(), "x");
}

TEST(RecordsJsonTest, DeviceAndListRowForms) {
  DeviceWithMonitoring row;
  row.UUID = "u";
  row.Name = "ap";
  row.Config.Status = "pending";
  // The login part, the deletion time and the secret are filled in so that their absence from the
  // JSON means something.
  row.Auth = DeviceAuth{};
  row.Auth->SharedSecret = "very-secret";
  row.DeletedAt = core::Now();
  row.Uptime = 42;
  const std::string json = orm::ToJson(row);
  EXPECT_THAT(json, ::testing::StartsWith("{\"uuid\":\"u\",\"organization\":\"\",\"group\":\"\",\"name\":\"ap\","
                                          "\"mac_address\":\"\",\"last_ip\":\"\",\"management_ip\":null,"));
  EXPECT_THAT(json, HasSubstr("\"config\":{\"status\":\"pending\",\"error_reason\":\"\",\"backend\":\"\""));
  EXPECT_THAT(json, ::testing::EndsWith(",\"uptime\":42,\"last_seen\":null,\"active_clients\":0,\"total_clients\":0}"));
  // "key" is searched with its quotes to match only that exact name, whereas "auth" without quotes
  // rules out every name or value containing it.
  for (const char* absent : {"\"key\"", "deleted_at", "auth", "very-secret", "\"statuses\"", "\"clients\""}) {
    EXPECT_THAT(json, Not(HasSubstr(absent))) << absent;
  }
  row.Key = "k";
  row.Statuses.push_back(DeviceStatusRecord{});
  // A set key is never written either: every reply that embeds a device goes
  // through this form, and only the registration reply hands a key out.
  const std::string with_key = orm::ToJson(static_cast<const Device&>(row));
  EXPECT_THAT(with_key, Not(HasSubstr("\"key\"")));
  EXPECT_THAT(with_key, HasSubstr("\"statuses\":[{\"id\":\"\""));

  PaginatedResult<Device> page;
  page.Count = 1;
  // The row is copied as a plain Device, so its monitoring fields are cut off and the page holds
  // the device form alone.
  page.Results.push_back(row);
  page.CurrentPage = 1;
  page.TotalPages = 1;
  page.PerPage = 20;
  const std::string p = page.ToJson();
  EXPECT_THAT(p, ::testing::StartsWith("{\"count\":1,\"results\":[{\"uuid\":\"u\""));
  EXPECT_THAT(p, ::testing::EndsWith("\"current_page\":1,\"total_pages\":1,\"per_page\":20}"));
}

TEST(RequestBindingTest, Table) {
  struct Case {
    const char* body;
    std::string error;  // empty: binds
  };
  // A missing and an empty name give the same "required" error. In the nested case 1.5 is refused
  // because the target is an integer, and the path names the parent field before the JSON name.
  const Case create_cases[] = {
      {R"({"name":"ap","mac_address":"aa:bb:cc:dd:ee:ff","hardware":{"memory":128},"management_ip":null})", ""},
      {R"({"mac_address":"aa:bb:cc:dd:ee:ff"})",
       "Key: 'CreateDeviceRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag"},
      {R"({"name":"","mac_address":"x"})",
       "Key: 'CreateDeviceRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag"},
      {R"({"name":1,"mac_address":"x"})",
       "json: cannot unmarshal number into field CreateDeviceRequest.name of type string"},
      {R"({"name":"a","mac_address":"x","hardware":{"memory":1.5}})",
       "json: cannot unmarshal number into field CreateDeviceRequest.Hardware.memory of type int64"},
      {R"([1,2])", "invalid request body: expected a JSON object"},
  };
  for (const Case& c : create_cases) {
    SCOPED_TRACE(c.body);
    CreateDeviceRequest r;
    auto st = ReadJson(nlohmann::json::parse(c.body), r);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().What();
      // These values belong to the single case that binds; a second one would have to carry its
      // own expectations.
      EXPECT_EQ(r.Hardware.Memory, 128);
      EXPECT_FALSE(r.ManagementIP.has_value());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
  }

  // An empty name is present while absent notes are not, which lets an update tell "clear this"
  // from "leave this alone".
  UpdateDeviceRequest u;
  ASSERT_TRUE(ReadJson(nlohmann::json::parse(R"({"name":"","group_uuids":["g1"]})"), u));
  ASSERT_TRUE(u.Name.has_value());
  EXPECT_EQ(*u.Name, "");
  EXPECT_FALSE(u.Notes.has_value());
  EXPECT_EQ(u.GroupUUIDs, std::vector<std::string>{"g1"});

  StatusReport s;
  auto st = ReadJson(nlohmann::json::parse(R"({"uuid":"u","key":"k","system":{"uptime":5,"load":[0.1,0.2],
                                                "memory":{"total":10,"free":4,"used":6}}})"),
                     s);
  ASSERT_TRUE(st) << st.error().What();
  ASSERT_TRUE(s.System.has_value());
  ASSERT_TRUE(s.System->Memory.has_value());
  EXPECT_EQ(s.System->Memory->Used, 6);
  EXPECT_EQ(s.System->Load.size(), 2u);
  // A report that carries nothing but its UUID must be refused.
  StatusReport missing;
  EXPECT_FALSE(ReadJson(nlohmann::json::parse(R"({"uuid":"u"})"), missing));
}

}  // namespace
}  // namespace qelvar::models
