/*
 * Checks what the device repository stores and returns for devices, credentials, status records,
 * configurations, groups, monitoring and tags. A typical case writes records through the
 * repository, changes or inspects columns with plain SQL on the same database, then reads back
 * through the repository. That detour by SQL sets up states the repository calls used here do not
 * produce, such as a soft-deleted row, and shows stored forms that a read would hide. Where the
 * two storage paths differ, the expected value is chosen with packaged(), so those differences are
 * part of the contract.
 */
#include "internal/repository/device_repository.h"

#include <cctype>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/config_repository.h"
#include "internal/repository/repository_testing.h"
#include "platform/crypto/crypto.h"

namespace qelvar::repository {
namespace {

using ::testing::HasSubstr;
using testing::SchemaDB;

// Devices made without an explicit key all share the default one, so a case that stores two of
// them cannot tell them apart by key.
models::Device NewDevice(std::string mac, std::string key = "k-0123456789abcdef") {
  models::Device d;
  // The name must be built before the next line moves `mac` away; afterwards the string's content
  // is unspecified.
  d.Name = "ap-" + mac;
  d.MACAddress = std::move(mac);
  d.Key = std::move(key);
  d.Organization = "default";
  d.Model = "Model X";
  d.Config.Backend = "netjsonconfig.OpenWrt";
  return d;
}

std::string Upper(std::string s) {
  // std::toupper is defined only for EOF and values that fit unsigned char, so a negative char has
  // to be converted first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every case runs on both storage paths: the mapper (false) and the
// hand-written SQL of packaged mode (true).
class DeviceRepositoryTest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }
  // Each call builds a new repository over the same database. What one instance stores is
  // therefore visible to another, which lets a case mix Stored() with its own `repo`.
  std::shared_ptr<DeviceRepository> Repo() { return NewDeviceRepository(db_.db(), {.packaged = packaged()}); }
  // Stores a default device and returns the record as Create left it, including the UUID that
  // Create filled in. Cases use that UUID to address the row in SQL.
  models::Device Stored(std::string mac) {
    models::Device d = NewDevice(std::move(mac));
    auto st = Repo()->Create(d);
    // EXPECT rather than ASSERT, because the fatal macros return from the function without a value
    // and so do not compile here. After a failed Create the case goes on with a device that was
    // not stored.
    EXPECT_TRUE(st) << st.error().What();
    return d;
  }

  // GoogleTest builds a new fixture for each test, so each one starts on its own database and
  // exact row counts can be asserted. The schema is opened with the default packaged = false in
  // both variants; the parameter reaches only the repositories.
  SchemaDB db_;
};

// Bool() yields false and then true, and the lambda turns them into the test name suffixes Mapper
// and HandWritten.
INSTANTIATE_TEST_SUITE_P(Paths, DeviceRepositoryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

TEST_P(DeviceRepositoryTest, LookupsCompareExactly) {
  auto repo = Repo();
  const models::Device d = Stored("aa:bb:cc:dd:ee:01");
  ASSERT_FALSE(d.UUID.empty());
  // NewDevice sets neither address. Two different values make the comparison below notice a narrow
  // read that swaps or drops one of them.
  ASSERT_TRUE(db_.db().Pool().Exec(
      "UPDATE devices SET last_ip = '127.0.0.9', management_ip = '127.0.0.8' WHERE uuid = ?", {d.UUID}));

  auto by_uuid = repo->GetByUUID(d.UUID);
  ASSERT_TRUE(by_uuid) << by_uuid.error().What();
  EXPECT_EQ(by_uuid->MACAddress, "aa:bb:cc:dd:ee:01");
  auto by_mac = repo->GetByMACAddress("aa:bb:cc:dd:ee:01");
  ASSERT_TRUE(by_mac);
  EXPECT_EQ(by_mac->UUID, d.UUID);
  auto by_key = repo->GetByKey(d.Key);
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->UUID, d.UUID);
  EXPECT_TRUE(repo->FindByKey(d.Key));
  // The narrow read gives the identity columns as the full one does.
  auto identity = repo->GetIdentityByUUID(d.UUID);
  ASSERT_TRUE(identity) << identity.error().What();
  // The tuples compare field by field, so a mismatch in one of the five identity columns fails the
  // check.
  EXPECT_EQ(std::tie(identity->UUID, identity->Name, identity->Key, identity->LastIP, identity->ManagementIP),
            std::tie(by_uuid->UUID, by_uuid->Name, by_uuid->Key, by_uuid->LastIP, by_uuid->ManagementIP));
  // The comparison above would also hold if both reads lost the address; the literal value rules
  // that out.
  EXPECT_EQ(identity->ManagementIP, "127.0.0.8");

  // The lookups run while this array is being built, one after the other, and the loop below only
  // judges their results. Each entry is a near miss of the stored device or an unknown id; the
  // last key, for instance, is the stored one without its final "f".
  const struct {
    const char* what;
    Result<models::Device> got;
  } misses[] = {
      {"upper-case MAC", repo->GetByMACAddress("AA:BB:CC:DD:EE:01")},
      {"hyphenated MAC", repo->GetByMACAddress("aa-bb-cc-dd-ee-01")},
      {"unknown UUID", repo->GetByUUID("00000000-0000-4000-8000-000000000000")},
      {"upper-case UUID", repo->GetByUUID(Upper(d.UUID))},
      {"unknown UUID, narrow read", repo->GetIdentityByUUID("00000000-0000-4000-8000-000000000000")},
      {"upper-case UUID, narrow read", repo->GetIdentityByUUID(Upper(d.UUID))},
      {"3-character key", repo->GetByKey("k-0")},
      {"key prefix", repo->FindByKey("k-0123456789abcde")},
  };
  for (const auto& m : misses) {
    ASSERT_FALSE(m.got) << m.what;
    // Both the error's identity and its exact text are checked, so callers may rely on either one.
    EXPECT_TRUE(core::Is(m.got.error(), core::kRecordNotFound)) << m.what << ": " << m.got.error().What();
    EXPECT_EQ(m.got.error().What(), "record not found");
  }
}

TEST_P(DeviceRepositoryTest, SoftDeletedDevicesAreNotFound) {
  auto repo = Repo();
  const models::Device gone = Stored("aa:bb:cc:dd:ee:02");
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE devices SET deleted_at = ? WHERE uuid = ?", {core::Now(), gone.UUID}));
  EXPECT_FALSE(repo->GetByUUID(gone.UUID));
  EXPECT_FALSE(repo->GetIdentityByUUID(gone.UUID));
  EXPECT_FALSE(repo->GetByMACAddress(gone.MACAddress));
  // This lookup has to come before the second device is stored. That one gets the same default
  // key, is live, and would be found in place of the deleted one.
  auto by_key = repo->GetByKey(gone.Key);
  ASSERT_FALSE(by_key);
  EXPECT_TRUE(core::Is(by_key.error(), core::kRecordNotFound));

  // An empty deletion time counts as live for the hand-written reads only.
  const models::Device blank = Stored("aa:bb:cc:dd:ee:03");
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE devices SET deleted_at = '' WHERE uuid = ?", {blank.UUID}));
  // The expected result is the mode itself: found when packaged() is true, not found through the
  // mapper.
  EXPECT_EQ(repo->GetByUUID(blank.UUID).has_value(), packaged());
  EXPECT_EQ(repo->GetIdentityByUUID(blank.UUID).has_value(), packaged());
}

TEST_P(DeviceRepositoryTest, CreateFillsDefaultsAndReadsBackEmptyJSON) {
  auto repo = Repo();
  models::Device d = NewDevice("aa:bb:cc:dd:ee:04");
  // Clearing the backend shows which path supplies a default: the hand-written one fills in
  // netjsonconfig.OpenWrt, the mapper keeps the empty string.
  d.Config.Backend.clear();
  // Taken before Create, so it is a lower bound for the creation time that Create stamps on the
  // record.
  const core::TimePoint before = core::Now();
  ASSERT_TRUE(repo->Create(d));
  // The textual form of a UUID has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(d.UUID.size(), 36u);
  EXPECT_GE(d.Created, before);
  EXPECT_EQ(d.Created, d.Modified);

  auto back = repo->GetByUUID(d.UUID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->HealthStatus, "unknown");
  EXPECT_EQ(back->Config.Status, "pending");
  EXPECT_EQ(back->Config.Backend, packaged() ? "netjsonconfig.OpenWrt" : "");
  EXPECT_TRUE(back->Config.Templates.empty());
  // Both paths read an unset document back as absent, although the stored columns differ: the SQL
  // checks below find {} on one path and NULL on the other.
  EXPECT_FALSE(back->Config.Context.has_value());
  EXPECT_FALSE(back->Config.Config.has_value());
  EXPECT_FALSE(back->ManagementIP.has_value());
  EXPECT_EQ(back->Key, d.Key);
  EXPECT_EQ(back->Organization, "default");

  const std::string where = "FROM devices WHERE uuid = '" + d.UUID + "'";
  if (packaged()) {
    EXPECT_EQ(db_.Scalar("SELECT config_templates " + where), "[]");
  }
  // Scalar returns the marker <NULL> for a NULL column, which keeps it apart from an empty string
  // or a missing row.
  EXPECT_EQ(db_.Scalar("SELECT config_context " + where), packaged() ? "{}" : "<NULL>");
  EXPECT_EQ(db_.Scalar("SELECT config_config " + where), packaged() ? "{}" : "<NULL>");
  EXPECT_EQ(db_.Scalar("SELECT management_ip " + where), "<NULL>");

  // A UUID the caller set is kept; the hand-written path drops whatever JSON the record carried.
  models::Device own = NewDevice("aa:bb:cc:dd:ee:05");
  own.UUID = "11111111-2222-4333-8444-555555555555";
  own.Config.Templates = {"t1"};
  own.Config.Context = *orm::JSON::Parse(R"({"a": 1})");
  ASSERT_TRUE(repo->Create(own));
  EXPECT_EQ(own.UUID, "11111111-2222-4333-8444-555555555555");
  auto own_back = repo->GetByUUID(own.UUID);
  ASSERT_TRUE(own_back);
  // With packaged() true the template list comes back empty although "t1" was set; through the
  // mapper both the list and the context survive.
  EXPECT_EQ(own_back->Config.Templates.empty(), packaged());
  EXPECT_EQ(own_back->Config.Context.has_value(), !packaged());
}

TEST_P(DeviceRepositoryTest, HandWrittenReadsAcceptTheStoredTimeForms) {
  if (!packaged()) GTEST_SKIP() << "the mapper reads its own stored form";
  auto repo = Repo();
  const models::Device d = Stored("aa:bb:cc:dd:ee:0b");
  // The reference instant, 08:00 UTC. The forms below are spelled in other zones but mean the same
  // moment: 10:00 at +02:00 is 08:00 UTC, and 09:00:00.25 at +01:00 is 08:00 UTC plus 250 ms.
  const core::TimePoint eight = *core::ParseTime(core::kRFC3339, "2024-05-01T08:00:00Z");
  const struct {
    const char* text;
    core::TimePoint want;
  } forms[] = {
      {"2024-05-01 10:00:00+02:00", eight}, {"2024-05-01 10:00:00.5+02:00", eight + std::chrono::milliseconds(500)},
      {"2024-05-01 08:00:00", eight},  // no zone: UTC
      {"2024-05-01T08:00:00Z", eight},      {"2024-05-01T09:00:00.25+01:00", eight + std::chrono::milliseconds(250)},
      {"yesterday", core::TimePoint{}},
  };
  for (const auto& f : forms) {
    // Each round overwrites the creation time of the same row, so the forms are tested one at a
    // time. Text that is no time must still give a successful read, with the zero time in the
    // field.
    ASSERT_TRUE(db_.db().Pool().Exec("UPDATE devices SET created = ? WHERE uuid = ?", {f.text, d.UUID}));
    auto back = repo->GetByUUID(d.UUID);
    ASSERT_TRUE(back) << f.text << ": " << back.error().What();
    EXPECT_EQ(back->Created, f.want) << f.text;
  }
}

TEST_P(DeviceRepositoryTest, ADuplicateMACIsTheDatabasesUniqueError) {
  auto repo = Repo();
  Stored("aa:bb:cc:dd:ee:06");
  // The twin gets its own key, so a clash cannot come from the key.
  models::Device twin = NewDevice("aa:bb:cc:dd:ee:06", "k-fedcba9876543210");
  auto st = repo->Create(twin);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("UNIQUE constraint failed"));
  // One row is left, so the refused insert added nothing.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM devices WHERE mac_address = 'aa:bb:cc:dd:ee:06'"), 1);
}

TEST_P(DeviceRepositoryTest, UpdateWritesTheWholeRowAndKeepsWhatTheCallerDidNotTouch) {
  auto repo = Repo();
  models::Device d = Stored("aa:bb:cc:dd:ee:07");
  d.Tags = "roof north";
  d.IsDeactivated = true;
  d.ManagementIP = "10.0.0.7";
  d.Config.Templates = {"a", "b"};
  d.Config.Context = *orm::JSON::Parse(R"({"ssid": "x"})");
  ASSERT_TRUE(repo->Update(d));

  // A read-modify-write that changes only the IP.
  auto read = repo->GetByMACAddress("aa:bb:cc:dd:ee:07");
  ASSERT_TRUE(read);
  // Both times are copied before the second update, so the later comparisons do not depend on what
  // Update does to the record it is handed.
  const core::TimePoint created = read->Created;
  const core::TimePoint modified = read->Modified;
  // The pause lets the clock move on, so the strict greater-than check on the modification time
  // below cannot fail on two equal stamps.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  read->LastIP = "192.0.2.9";
  ASSERT_TRUE(repo->Update(*read));

  auto back = repo->GetByUUID(d.UUID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->LastIP, "192.0.2.9");
  EXPECT_EQ(back->Tags, "roof north");
  EXPECT_TRUE(back->IsDeactivated);
  EXPECT_EQ(back->ManagementIP, std::optional<std::string>("10.0.0.7"));
  EXPECT_EQ(back->Config.Templates, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(back->Config.Context.has_value());
  // The text was parsed with a space after the colon and is encoded without it, so this compares
  // the document's content in its compact form.
  EXPECT_EQ(back->Config.Context.Encode(), R"({"ssid":"x"})");
  EXPECT_GT(back->Modified, modified);
  // The creation time has been read, written back and read again. Comparing whole microseconds
  // ignores any difference finer than that.
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(back->Created),
            std::chrono::floor<std::chrono::microseconds>(created));

  // An unknown UUID changes nothing and is no error.
  models::Device ghost = NewDevice("aa:bb:cc:dd:ee:99");
  ghost.UUID = "00000000-0000-4000-8000-000000000000";
  EXPECT_TRUE(repo->Update(ghost));
  // The count is still 1, so updating an unknown UUID does not insert the record either.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM devices"), 1);
}

TEST_P(DeviceRepositoryTest, OverwriteRegistrationTakesTheLiveRowAndKeepsItsName) {
  auto repo = Repo();
  const models::Device d = Stored("aa:bb:cc:dd:ee:0a");
  // The request names the device by MAC and carries no device name. The name in the result is
  // therefore the one already stored in the row.
  DeviceRepository::RegistrationOverwrite o;
  o.mac = "aa:bb:cc:dd:ee:0a";
  o.last_ip = "192.0.2.1";
  o.management_ip = "10.1.1.1";
  o.key = "fresh-key-0123456789";
  o.model = "M9";
  o.os = "OpenWrt";
  o.system = "Unknown";
  o.notes = "n";
  auto won = repo->OverwriteRegistration(o);
  ASSERT_TRUE(won) << won.error().What();
  EXPECT_EQ(won->uuid, d.UUID);
  EXPECT_EQ(won->name, d.Name);
  auto back = repo->GetByUUID(d.UUID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Key, "fresh-key-0123456789");
  EXPECT_EQ(back->ManagementIP, std::optional<std::string>("10.1.1.1"));
  EXPECT_EQ(back->Tags, "");
  EXPECT_EQ(back->Name, d.Name);

  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE devices SET deleted_at = ? WHERE uuid = ?", {core::Now(), d.UUID}));
  // The same request again, now with the row soft-deleted. The matching MAC is no longer enough:
  // the call reports not found.
  auto gone = repo->OverwriteRegistration(o);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(core::Is(gone.error(), core::kRecordNotFound));
}

TEST_P(DeviceRepositoryTest, DuplicateAuthRecord) {
  auto repo = Repo();
  const models::Device d = Stored("aa:bb:cc:dd:ee:08");
  models::DeviceAuth first;
  first.DeviceUUID = d.UUID;
  first.SharedSecret = "first-secret";
  ASSERT_TRUE(repo->CreateAuth(first));
  models::DeviceAuth second;
  second.DeviceUUID = d.UUID;
  second.SharedSecret = "second-secret";
  second.CertificateHash = "h2";
  // The outcome depends on the path. The hand-written insert replaces the device's existing
  // record, so the second secret and hash win; the mapper's insert runs into the unique constraint
  // and the first secret stays.
  auto st = repo->CreateAuth(second);
  const std::string where = " FROM device_auths WHERE device_uuid = '" + d.UUID + "'";
  EXPECT_EQ(db_.Count("SELECT COUNT(*)" + where), 1);
  if (packaged()) {
    EXPECT_TRUE(st) << st.error().What();
    EXPECT_EQ(db_.Scalar("SELECT shared_secret" + where), "second-secret");
    EXPECT_EQ(db_.Scalar("SELECT certificate_hash" + where), "h2");
  } else {
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr("UNIQUE constraint failed"));
    EXPECT_EQ(db_.Scalar("SELECT shared_secret" + where), "first-secret");
  }

  // Either way exactly one record is left for the device, so the read-modify-write below serves
  // both paths.
  auto auth = repo->GetAuthByDeviceUUID(d.UUID);
  ASSERT_TRUE(auth) << auth.error().What();
  EXPECT_EQ(auth->AuthCount, 0);
  EXPECT_FALSE(auth->LastAuthTime.has_value());
  auth->AuthCount = 1;
  auth->LastAuthTime = core::Now();
  ASSERT_TRUE(repo->UpdateAuth(*auth));
  auto again = repo->GetAuthByDeviceUUID(d.UUID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->AuthCount, 1);
  EXPECT_TRUE(again->LastAuthTime.has_value());
  EXPECT_FALSE(repo->GetAuthByDeviceUUID("no-such-device"));
}

TEST_P(DeviceRepositoryTest, StatusColumnsOfUnknownDevicesChangeNothing) {
  auto repo = Repo();
  const models::Device d = Stored("aa:bb:cc:dd:ee:09");
  ASSERT_TRUE(repo->UpdateHealthStatus(d.UUID, "problem"));
  ASSERT_TRUE(repo->UpdateConfigStatus(d.UUID, "applied"));
  auto back = repo->GetByUUID(d.UUID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->HealthStatus, "problem");
  EXPECT_EQ(back->Config.Status, "applied");
  // Updating a status for an unknown device succeeds without a matching row, so success does not
  // prove that the device exists.
  EXPECT_TRUE(repo->UpdateHealthStatus("nobody", "ok"));
  EXPECT_TRUE(repo->UpdateConfigStatus("nobody", "ok"));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM devices"), 1);
}

TEST_P(DeviceRepositoryTest, StatusRecordsNewestFirst) {
  auto repo = Repo();
  for (int i = 0; i < 3; ++i) {
    models::DeviceStatusRecord r;
    r.DeviceUUID = "dev-1";
    // The loop index doubles as the CPU value, so the checks below can tell from it which record
    // they got.
    r.CPU = i;
    r.Status = *orm::JSON::Parse(R"({"n": )" + std::to_string(i) + "}");
    ASSERT_TRUE(repo->CreateDeviceStatus(r));
    EXPECT_FALSE(r.ID.empty());
    // Keeps the records apart in time, so that newest first has a single right answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The limit is taken literally at 0, which gives no records, while -1 lifts it and returns all
  // three. A limit of 2 gives the records with CPU 2 and then 1.
  EXPECT_TRUE(repo->GetDeviceStatusHistory("dev-1", 0)->empty());
  auto two = repo->GetDeviceStatusHistory("dev-1", 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].CPU, 2);
  EXPECT_EQ((*two)[1].CPU, 1);
  EXPECT_EQ(repo->GetDeviceStatusHistory("dev-1", -1)->size(), 3u);
}

TEST_P(DeviceRepositoryTest, LatestDeviceConfig) {
  auto repo = Repo();
  auto missing = repo->GetLatestDeviceConfig("dev-2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), core::kRecordNotFound));

  models::Config c;
  c.DeviceUUID = "dev-2";
  c.Status = "pending";
  c.Backend = "netjsonconfig.OpenWrt";
  c.Version = 1;
  c.Config = R"({"general": {"hostname": "ap"}})";
  c.Context = R"({"device_name": "ap"})";
  // Computed from the document's text, so the Config field has to be set first.
  c.Checksum = "fallback-" + crypto::Md5Hex(c.Config.text());
  ASSERT_TRUE(NewConfigRepository(db_.db(), {.packaged = packaged()})->Create(c));
  EXPECT_EQ(c.ID.size(), 36u);
  // The spaces after the colons survive, so the document is stored as the text it was given and
  // not re-encoded.
  EXPECT_EQ(db_.Scalar("SELECT config FROM configs WHERE id = ?", {c.ID}), R"({"general": {"hostname": "ap"}})");

  auto latest = repo->GetLatestDeviceConfig("dev-2");
  ASSERT_TRUE(latest) << latest.error().What();
  EXPECT_EQ(latest->Status, "pending");
  EXPECT_EQ(latest->Backend, "netjsonconfig.OpenWrt");
  ASSERT_TRUE(latest->Config.has_value());
  EXPECT_EQ(latest->Config.get().at("general").at("hostname"), "ap");
  EXPECT_TRUE(latest->Templates.empty());
}

TEST_P(DeviceRepositoryTest, MembershipAddedTwiceIsStoredOnce) {
  auto repo = Repo();
  models::Config c;
  c.DeviceUUID = "dev-3";
  c.Config = "{}";
  ASSERT_TRUE(NewConfigRepository(db_.db(), {.packaged = packaged()})->Create(c));
  ASSERT_TRUE(repo->AddDeviceToGroup("dev-3", "group-1"));
  // Plants a marker that AddDeviceToGroup would overwrite if it touched the configuration again. A
  // value other than group-1 is needed, as rewriting the same group would go unnoticed.
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE configs SET group_uuid = 'moved' WHERE device_uuid = 'dev-3'"));
  ASSERT_TRUE(repo->AddDeviceToGroup("dev-3", "group-1"));  // already a member: the configuration is left alone
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM device_group_members WHERE device_uuid = 'dev-3'"), 1);
  EXPECT_EQ(db_.Scalar("SELECT group_uuid FROM configs WHERE device_uuid = 'dev-3'"), "moved");

  // Removing a group that is not the configuration's keeps its group column.
  ASSERT_TRUE(repo->RemoveDeviceFromGroup("dev-3", "group-1"));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM device_group_members WHERE device_uuid = 'dev-3'"), 0);
  EXPECT_EQ(db_.Scalar("SELECT group_uuid FROM configs WHERE device_uuid = 'dev-3'"), "moved");
  ASSERT_TRUE(repo->AddDeviceToGroup("dev-3", "group-2"));
  // A new membership also moves the configuration to that group, replacing the marker. Removing
  // the same group below then matches the column and clears it to NULL.
  EXPECT_EQ(db_.Scalar("SELECT group_uuid FROM configs WHERE device_uuid = 'dev-3'"), "group-2");
  ASSERT_TRUE(repo->RemoveDeviceFromGroup("dev-3", "group-2"));
  EXPECT_EQ(db_.Scalar("SELECT group_uuid FROM configs WHERE device_uuid = 'dev-3'"), "<NULL>");

  // No configuration record: the membership alone.
  ASSERT_TRUE(repo->AddDeviceToGroup("dev-4", "group-1"));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM device_group_members WHERE device_uuid = 'dev-4'"), 1);
}

TEST_P(DeviceRepositoryTest, GroupTemplatesInAssociationOrderWithAMissingOrderAt999) {
  auto repo = Repo();
  auto& pool = db_.db().Pool();
  ASSERT_TRUE(
      pool.Exec("INSERT INTO groups (id, name, description, config, created_at) VALUES "
                "('g1', 'Group 1', NULL, '{\"a\":1}', '2024-05-01 10:00:00'), "
                "('gone', 'Gone', '', NULL, '2024-05-01 10:00:00')"));
  ASSERT_TRUE(pool.Exec("UPDATE groups SET deleted_at = '2024-05-02 10:00:00' WHERE id = 'gone'"));
  // The rows are listed out of order on purpose, so the expected sequence can only come from
  // sorting. `extra` is an SQL fragment that makes t-5 soft-deleted and t-1000 disabled; both must
  // still be listed for the group.
  const struct {
    const char* uuid;
    const char* name;
    std::optional<int> order;
    const char* extra;
  } templates[] = {{"t-none", "no order", std::nullopt, ""},
                   {"t-5", "five", 5, ", deleted_at = '2024-01-01 00:00:00'"},
                   {"t-1000", "thousand", 1000, ", enabled = 0"},
                   {"t-1", "one", 1, ""}};
  for (const auto& t : templates) {
    ASSERT_TRUE(
        pool.Exec("INSERT INTO templates (uuid, name, type, config, created_at, updated_at) "
                  "VALUES (?, ?, 'generic', NULL, '2024-05-01 10:00:00', '2024-05-01 10:00:00')",
                  {t.uuid, t.name}));
    // The version assignment gives the statement a fixed first column, so `extra` can be empty or
    // start with a comma. For t-1000 it reads: UPDATE templates SET version = 1, enabled = 0 WHERE
    // uuid = ?
    ASSERT_TRUE(pool.Exec(std::string("UPDATE templates SET version = 1") + t.extra + " WHERE uuid = ?", {t.uuid}));
    ASSERT_TRUE(
        pool.Exec("INSERT INTO device_group_templates (device_group_uuid, template_uuid, \"order\") "
                  "VALUES ('g1', ?, ?)",
                  {t.uuid, t.order}));
  }
  auto g = repo->GetGroupByUUID("g1");
  ASSERT_TRUE(g) << g.error().What();
  EXPECT_EQ(g->Name, "Group 1");
  // The description was inserted as NULL and reads as an empty string.
  EXPECT_EQ(g->Description, "");
  // A JSON text the mapper did not write reads as no object there.
  EXPECT_EQ(g->Config.has_value(), packaged());
  std::vector<std::pair<std::string, int>> order;
  for (const auto& t : g->Templates) order.emplace_back(t.UUID, t.Order);
  // The association without an order reads as 999 and sorts by that number, after 5 and before
  // 1000.
  EXPECT_EQ(order,
            (std::vector<std::pair<std::string, int>>{{"t-1", 1}, {"t-5", 5}, {"t-none", 999}, {"t-1000", 1000}}));
  auto list = repo->GetGroupTemplates("g1");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 4u);

  // A soft-deleted group and one that never existed give the same kind of failure. The
  // hand-written path names the id in its message, while the mapper returns the shared not-found
  // error.
  for (const char* missing : {"gone", "nope"}) {
    auto none = repo->GetGroupByUUID(missing);
    ASSERT_FALSE(none) << missing;
    if (packaged()) {
      EXPECT_EQ(none.error().What(), std::string("group not found: ") + missing);
    } else {
      EXPECT_TRUE(core::Is(none.error(), core::kRecordNotFound));
    }
  }
  // A group without templates is a success with an empty list, not a not-found error.
  ASSERT_TRUE(pool.Exec("INSERT INTO groups (id, name) VALUES ('empty', 'Empty')"));
  auto empty = repo->GetGroupByUUID("empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Templates.empty());

  // The device's groups and the plain view.
  ASSERT_TRUE(repo->AddDeviceToGroup("dev-5", "g1"));
  // Membership can be added for a soft-deleted group; whether that group shows up is decided when
  // the groups are read.
  ASSERT_TRUE(repo->AddDeviceToGroup("dev-5", "gone"));
  auto groups = repo->GetDeviceGroups("dev-5");
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->size(), packaged() ? 2u : 1u);  // the hand-written read keeps soft-deleted groups
  models::Group plain;
  plain.Name = "Plain";
  ASSERT_TRUE(repo->CreateGroup(plain));
  EXPECT_EQ(plain.ID.size(), 36u);
  EXPECT_TRUE(repo->GetGroupByID(plain.ID));
  EXPECT_EQ(repo->GetGroupByID("gone").has_value(), packaged());
  // Four groups exist by now: g1, gone, empty and Plain. The mapper leaves out the soft-deleted
  // one and so lists three.
  EXPECT_EQ(repo->ListGroups()->size(), packaged() ? 4u : 3u);
}

TEST_P(DeviceRepositoryTest, MonitoringStatusUpsertKeepsThePingColumns) {
  auto repo = Repo();
  ASSERT_TRUE(repo->UpdateMonitoringStatusFromForm("dev-6", 10, 20, 30, 4, -50));
  const std::string where = " FROM monitoring_statuses WHERE device_uuid = 'dev-6'";
  EXPECT_EQ(db_.Scalar("SELECT status" + where), "ok");
  EXPECT_EQ(db_.Scalar("SELECT wifi_clients" + where), "4");
  // Fills columns the form does not carry with recognisable values and spoils the status. The
  // second call must keep the former and set the status back to ok, which a delete followed by an
  // insert would not do.
  ASSERT_TRUE(
      db_.db().Pool().Exec("UPDATE monitoring_statuses SET ping_status = 'up', ping_rtt = 1.5, "
                           "uptime = 99, load_average = '[1,2,3]', created_at = '2024-01-01 00:00:00', "
                           "status = 'stale' WHERE device_uuid = 'dev-6'"));
  ASSERT_TRUE(repo->UpdateMonitoringStatusFromForm("dev-6", 11, 21, 31, 5, -40));
  EXPECT_EQ(db_.Count("SELECT COUNT(*)" + where), 1);
  EXPECT_EQ(db_.Scalar("SELECT status" + where), "ok");
  // The cast makes the database itself turn the number into text, and a floating-point 11 comes
  // out as "11.0".
  EXPECT_EQ(db_.Scalar("SELECT CAST(cpu_usage AS TEXT)" + where), "11.0");
  EXPECT_EQ(db_.Scalar("SELECT CAST(disk_usage AS TEXT)" + where), "31.0");
  EXPECT_EQ(db_.Scalar("SELECT signal_strength" + where), "-40");
  EXPECT_EQ(db_.Scalar("SELECT ping_status" + where), "up");
  EXPECT_EQ(db_.Scalar("SELECT CAST(ping_rtt AS TEXT)" + where), "1.5");
  EXPECT_EQ(db_.Scalar("SELECT uptime" + where), "99");
  EXPECT_EQ(db_.Scalar("SELECT load_average" + where), "[1,2,3]");
  EXPECT_EQ(db_.Scalar("SELECT created_at" + where), "2024-01-01 00:00:00");
}

TEST_P(DeviceRepositoryTest, Tags) {
  auto repo = Repo();
  models::Tag b;
  b.Name = "beta";
  b.Color = "#000000";
  models::Tag a;
  a.Name = "alpha";
  a.Color = "#ffffff";
  // The later name goes in first, so insertion order and name order differ and the name check at
  // the end means something. For the mapper only the number of tags is checked, not their order.
  ASSERT_TRUE(repo->CreateTag(b));
  ASSERT_TRUE(repo->CreateTag(a));
  // Only the name repeats; the colour is left unset, so the refusal comes from the name.
  models::Tag dup;
  dup.Name = "alpha";
  auto st = repo->CreateTag(dup);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("UNIQUE constraint failed"));
  auto got = repo->GetTagByName("alpha");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Color, "#ffffff");
  EXPECT_FALSE(repo->GetTagByName("gamma"));
  auto all = repo->ListTags();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  if (packaged()) {
    EXPECT_EQ((*all)[0].Name, "alpha");  // by name
  }
}

}  // namespace
}  // namespace qelvar::repository
