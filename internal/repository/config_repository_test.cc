/*
 * Runs ConfigRepository against a real database and checks each rule twice, once through the
 * mapper and once through the hand-written SQL. Most setup goes through the repository, while
 * templates and devices are written with plain SQL, and results are often read back from the
 * tables so that a faulty read cannot hide a faulty write. Where the two paths differ on purpose,
 * a case branches on packaged() and pins both behaviours. The last case covers the verified
 * checksum, which has to turn stale on any change that affects the rendered configuration.
 */
#include "internal/repository/config_repository.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/repository_testing.h"
#include "internal/repository/template_repository.h"

namespace qelvar::repository {
namespace {

using ::testing::ElementsAre;
using testing::SchemaDB;
using Row = std::pair<std::string, int64_t>;

// Every case runs on both storage paths: the mapper (false) and the
// hand-written SQL of packaged mode (true).
class ConfigRepositoryTest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }
  // Each call builds a new repository on the same database, so whatever a case sees across two
  // calls has to come from stored data.
  std::shared_ptr<ConfigRepository> Repo() { return NewConfigRepository(db_.db(), {.packaged = packaged()}); }

  // A valid record without an ID, so that creating it shows how ids are given. The checksum is
  // just text of the right length, unrelated to the configuration.
  models::Config NewRecord(const std::string& device, int version = 1) {
    models::Config c;
    c.DeviceUUID = device;
    c.Status = "pending";
    c.Backend = "netjsonconfig.OpenWrt";
    c.Version = version;
    c.Config = R"({"general":{"hostname":"ap"}})";
    c.Context = "{}";
    c.Checksum = "0123456789abcdef0123456789abcdef";
    return c;
  }
  // Create fills in the ID of the record it is given, so the returned copy can be used for lookups
  // by id.
  models::Config Stored(const std::string& device, int version = 1) {
    models::Config c = NewRecord(device, version);
    auto st = Repo()->Create(c);
    EXPECT_TRUE(st) << st.error().What();
    return c;
  }
  // A template row written directly, so both paths read the same data.
  void Template(const std::string& uuid, bool enabled = true) {
    ASSERT_TRUE(
        db_.db().Pool().Exec("INSERT INTO templates (uuid, name, type, config, tags, enabled, created_at, updated_at) "
                             "VALUES (?, ?, 'generic', '{}', '[]', ?, datetime('now'), datetime('now'))",
                             {uuid, "name-" + uuid, enabled}));
  }
  // Reads the association table directly, in position order, so list checks do not depend on the
  // repository's own reads.
  std::vector<Row> Rows(const std::string& device) {
    std::vector<Row> out;
    auto rows = db_.db().Pool().Query(
        "SELECT template_uuid, \"order\" FROM device_config_templates WHERE device_uuid = ? ORDER BY \"order\"",
        {device});
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out.emplace_back(r.Text(0), r.Int(1));
    return out;
  }

  // A member of the fixture, and the test framework builds a new fixture for each case, so cases
  // share no rows.
  SchemaDB db_;
};

// Names the two runs, so a failing case shows which path broke.
INSTANTIATE_TEST_SUITE_P(Paths, ConfigRepositoryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

// A missing ID is generated, a given one is kept, and a second record for the same device is
// refused by the unique constraint, with the database's message reaching the caller.
TEST_P(ConfigRepositoryTest, CreateGivesIdsAndOneRecordPerDevice) {
  models::Config c = Stored("dev-1");
  EXPECT_EQ(c.ID.size(), 36u);
  // Index 14 is the first character of the third group of a UUID, after 8 + 1 + 4 + 1 characters.
  // It holds the UUID version, so 4 means a random one.
  EXPECT_EQ(c.ID[14], '4');
  models::Config named = NewRecord("dev-2");
  named.ID = "fixed-id";
  ASSERT_TRUE(Repo()->Create(named));
  EXPECT_EQ(named.ID, "fixed-id");
  models::Config again = NewRecord("dev-1");
  auto dup = Repo()->Create(again);
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().What(), ::testing::HasSubstr("UNIQUE constraint failed"));
}

TEST_P(ConfigRepositoryTest, ReadsAndMissingRecords) {
  auto repo = Repo();
  for (auto r : {repo->GetByDeviceUUID("nobody"), repo->GetByID("nothing")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), core::kRecordNotFound)) << r.error().What();
  }
  auto none = repo->GetChecksumByDeviceUUID("nobody");
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), core::kRecordNotFound));

  models::Config c = NewRecord("dev-1");
  // A stored empty checksum has to read as success with an empty value. Only a missing record may
  // give the not-found error tested above.
  c.Checksum = "";
  ASSERT_TRUE(repo->Create(c));
  auto empty = repo->GetChecksumByDeviceUUID("dev-1");
  ASSERT_TRUE(empty) << empty.error().What();
  EXPECT_EQ(*empty, "");

  auto got = repo->GetByDeviceUUID("dev-1");
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->ID, c.ID);
  EXPECT_EQ(got->Config.text(), R"({"general":{"hostname":"ap"}})");
  EXPECT_EQ(got->Version, 1);
  // A device without associations gives an empty template list, not a failed read.
  EXPECT_TRUE(got->Templates.empty());
  EXPECT_TRUE(repo->GetByID(c.ID));
}

// The second call finds the record by its device, since it is given no ID. It has to update that
// row, return its ID and keep created_at, while last_modified, checksum and version take new
// values.
TEST_P(ConfigRepositoryTest, CreateOrUpdateKeepsIdAndCreationTime) {
  auto repo = Repo();
  models::Config first = NewRecord("dev-1");
  ASSERT_TRUE(repo->CreateOrUpdate(first));
  const std::string id = first.ID;
  const std::string created = db_.Scalar("SELECT created_at FROM configs WHERE id = ?", {id});
  const std::string modified = db_.Scalar("SELECT last_modified FROM configs WHERE id = ?", {id});
  // Lets the clock move on, so that a rewritten last_modified differs from the first one.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  models::Config second = NewRecord("dev-1", 2);
  second.Checksum = "ffffffffffffffffffffffffffffffff";
  ASSERT_TRUE(repo->CreateOrUpdate(second));
  EXPECT_EQ(second.ID, id);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM configs"), 1);
  EXPECT_EQ(db_.Scalar("SELECT created_at FROM configs WHERE id = ?", {id}), created);
  EXPECT_NE(db_.Scalar("SELECT last_modified FROM configs WHERE id = ?", {id}), modified);
  EXPECT_EQ(db_.Scalar("SELECT checksum FROM configs WHERE id = ?", {id}), "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(db_.Scalar("SELECT version FROM configs WHERE id = ?", {id}), "2");
}

// Update treats last_modified differently on each path: the mapper renews it and the hand-written
// statement leaves it alone. Both results are pinned, so bringing the paths into line would be a
// visible change.
TEST_P(ConfigRepositoryTest, UpdateKeepsLastModifiedOnlyOnTheHandWrittenPath) {
  auto repo = Repo();
  models::Config c = NewRecord("dev-1");
  ASSERT_TRUE(repo->CreateOrUpdate(c));
  const std::string before = db_.Scalar("SELECT last_modified FROM configs WHERE id = ?", {c.ID});
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  c.Version = 7;
  c.Status = "applied";
  ASSERT_TRUE(repo->Update(c));
  EXPECT_EQ(db_.Scalar("SELECT version FROM configs WHERE id = ?", {c.ID}), "7");
  const std::string after = db_.Scalar("SELECT last_modified FROM configs WHERE id = ?", {c.ID});
  if (packaged()) {
    EXPECT_EQ(after, before);
  } else {
    EXPECT_NE(after, before);
  }
}

// A status report changes the config record and, when applied, the history row of the version the
// record holds now. Rows of other versions keep their status.
TEST_P(ConfigRepositoryTest, StatusReportsMarkTheVersionsHistory) {
  auto repo = Repo();
  models::Config c = Stored("dev-1", 3);
  ASSERT_TRUE(repo->SaveConfigHistory(c, "", "v3"));
  // Changes only the copy in memory, to get a history row for version 2. The stored record stays
  // at version 3, so the applied report below has to mark v3 and leave v2 pending.
  c.Version = 2;
  ASSERT_TRUE(repo->SaveConfigHistory(c, "", "v2"));

  ASSERT_TRUE(repo->UpdateConfigStatus(c.ID, "error", "boom"));
  EXPECT_EQ(db_.Scalar("SELECT error_message FROM configs WHERE id = ?", {c.ID}), "boom");
  // An error report is not an application of the configuration, so last_applied stays NULL until
  // the applied report.
  EXPECT_EQ(db_.Scalar("SELECT last_applied FROM configs WHERE id = ?", {c.ID}), "<NULL>");

  ASSERT_TRUE(repo->UpdateConfigStatus(c.ID, "applied", ""));
  EXPECT_EQ(db_.Scalar("SELECT status FROM configs WHERE id = ?", {c.ID}), "applied");
  // A successful report clears the message left by the earlier failure.
  EXPECT_EQ(db_.Scalar("SELECT error_message FROM configs WHERE id = ?", {c.ID}), "");
  EXPECT_NE(db_.Scalar("SELECT last_applied FROM configs WHERE id = ?", {c.ID}), "<NULL>");
  EXPECT_EQ(db_.Scalar("SELECT status FROM config_history WHERE change_note = 'v3'"), "applied");
  EXPECT_EQ(db_.Scalar("SELECT status FROM config_history WHERE change_note = 'v2'"), "pending");

  // Both writes match no row for an unknown id, and that counts as success. Callers cannot use
  // them to find out whether a config exists.
  EXPECT_TRUE(repo->UpdateConfigStatus("no-such-id", "applied", ""));
  EXPECT_TRUE(repo->IncrementVersion("no-such-id"));
}

// Two increments take the version from 1 to 3, while updated_at stays exactly as it was, on the
// mapper path too.
TEST_P(ConfigRepositoryTest, IncrementVersionTouchesOnlyTheVersion) {
  auto repo = Repo();
  models::Config c = Stored("dev-1");
  const std::string updated = db_.Scalar("SELECT updated_at FROM configs WHERE id = ?", {c.ID});
  ASSERT_TRUE(repo->IncrementVersion(c.ID));
  ASSERT_TRUE(repo->IncrementVersion(c.ID));
  EXPECT_EQ(db_.Scalar("SELECT version FROM configs WHERE id = ?", {c.ID}), "3");
  EXPECT_EQ(db_.Scalar("SELECT updated_at FROM configs WHERE id = ?", {c.ID}), updated);
}

TEST_P(ConfigRepositoryTest, StatusListsCarryTheirDevices) {
  auto repo = Repo();
  // Only dev-1 gets a device row. The config of dev-2 has none and still has to appear in
  // GetAllConfigs, so the device must not be a condition for listing a config.
  ASSERT_TRUE(db_.db().Pool().Exec(
      "INSERT INTO devices (uuid, name, mac_address, \"key\", created, modified) VALUES ('dev-1', 'ap-1', "
      "'aa:bb:cc:dd:ee:01', 'k', datetime('now'), datetime('now'))"));
  Stored("dev-1");
  models::Config applied = Stored("dev-2");
  ASSERT_TRUE(repo->UpdateConfigStatus(applied.ID, "applied", ""));
  auto pending = repo->GetPendingConfigs();
  ASSERT_TRUE(pending) << pending.error().What();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].DeviceUUID, "dev-1");
  ASSERT_TRUE((*pending)[0].Device.has_value());
  EXPECT_EQ((*pending)[0].Device->Name, "ap-1");
  auto all = repo->GetAllConfigs();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

// An unknown config gives an empty list here, where GetTemplatesByConfigID gives an error.
TEST_P(ConfigRepositoryTest, ConfigTemplatesInListOrderEachOnce) {
  auto repo = Repo();
  auto none = repo->GetConfigTemplates("no-such-config");
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_TRUE(none->empty());

  models::Config c = Stored("dev-1");
  Template("t1");
  Template("t2", /*enabled=*/false);  // disabled templates are listed like any other
  // Stored as four rows, at positions 0 to 3. The read keeps t1 at its first position, 0, drops
  // its repeat at 2 and drops gone, which has no template row. That leaves t1 at 0 and t2 at 1.
  ASSERT_TRUE(repo->UpdateTemplates("dev-1", {"t1", "t2", "t1", "gone"}, kAppliedBySystem));
  // A NULL text column reads empty on both paths.
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE templates SET description = NULL, validation_status = NULL"));
  auto list = repo->GetConfigTemplates(c.ID);
  ASSERT_TRUE(list) << list.error().What();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].UUID, "t1");
  EXPECT_EQ((*list)[0].Order, 0);
  EXPECT_EQ((*list)[0].Description, "");
  EXPECT_EQ((*list)[1].UUID, "t2");
  EXPECT_EQ((*list)[1].Order, 1);
  // Reads attach the same list.
  auto record = repo->GetByDeviceUUID("dev-1");
  ASSERT_TRUE(record);
  ASSERT_EQ(record->Templates.size(), 2u);
}

TEST_P(ConfigRepositoryTest, UpdateTemplatesReplacesTheWholeList) {
  auto repo = Repo();
  ASSERT_TRUE(repo->UpdateTemplates("dev-1", {"a", "", "c"}, kAppliedByUser));
  // The empty entry is skipped but keeps its index, so c stays at 2 and does not move up to 1.
  EXPECT_THAT(Rows("dev-1"), ElementsAre(Row{"a", 0}, Row{"c", 2}));
  EXPECT_EQ(db_.Scalar("SELECT applied_by FROM device_config_templates WHERE template_uuid = 'a'"), "user");
  // The old rows a and c disappear, and the duplicate is stored twice: the write does not merge,
  // only GetConfigTemplates does.
  ASSERT_TRUE(repo->UpdateTemplates("dev-1", {"x", "x"}, kAppliedByUser));
  EXPECT_THAT(Rows("dev-1"), ElementsAre(Row{"x", 0}, Row{"x", 1}));
  ASSERT_TRUE(repo->UpdateTemplates("dev-1", {}, kAppliedByUser));
  EXPECT_TRUE(Rows("dev-1").empty());

  // A failing insert leaves the previous list.
  ASSERT_TRUE(repo->UpdateTemplates("dev-1", {"keep"}, kAppliedByUser));
  // The trigger refuses one template id, which makes the second insert fail after the delete and
  // the first insert have gone through.
  ASSERT_TRUE(db_.db().Pool().Exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON device_config_templates WHEN new.template_uuid = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // With keep still alone at 0, both the delete and the insert of new have been rolled back.
  EXPECT_FALSE(repo->UpdateTemplates("dev-1", {"new", "bad"}, kAppliedByUser));
  EXPECT_THAT(Rows("dev-1"), ElementsAre(Row{"keep", 0}));
}

// Walks one list through all single-row operations. The steps build on each other, so a new one in
// the middle changes the positions expected after it.
TEST_P(ConfigRepositoryTest, AppendReorderRemoveAndCount) {
  auto repo = Repo();
  models::Config c = Stored("dev-1");
  ASSERT_TRUE(repo->AddTemplate("dev-1", "a"));
  EXPECT_THAT(Rows("dev-1"), ElementsAre(Row{"a", 0}));
  // Appending records nobody in applied_by, unlike UpdateTemplates.
  EXPECT_EQ(db_.Scalar("SELECT applied_by FROM device_config_templates"), "<NULL>");
  ASSERT_TRUE(repo->AddTemplateWithOrder("dev-1", "b", 5));
  ASSERT_TRUE(repo->AddTemplate("dev-1", "c"));
  // c follows the highest position, 5, and gets 6; counting the two rows would have given 2.
  EXPECT_THAT(Rows("dev-1"), ElementsAre(Row{"a", 0}, Row{"b", 5}, Row{"c", 6}));

  // Moves a behind the others. The id not-held matches no row, causes no error and adds no row.
  ASSERT_TRUE(repo->UpdateTemplateOrder(c.ID, {{"a", 9}, {"not-held", 1}}));
  EXPECT_THAT(Rows("dev-1"), ElementsAre(Row{"b", 5}, Row{"c", 6}, Row{"a", 9}));
  auto missing = repo->UpdateTemplateOrder("no-such-config", {{"a", 1}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), core::kRecordNotFound));

  ASSERT_TRUE(repo->RemoveTemplate(c.ID, "c"));
  // Positions 5 and 9 stay as they were; removal leaves gaps.
  EXPECT_THAT(Rows("dev-1"), ElementsAre(Row{"b", 5}, Row{"a", 9}));
  EXPECT_TRUE(*repo->HasDeviceConfigTemplates("dev-1"));
  ASSERT_TRUE(repo->CleanupConfigTemplateAssociations(c.ID));
  EXPECT_FALSE(*repo->HasDeviceConfigTemplates("dev-1"));
  // Rows applied by the system count as well as those applied by a user.
  ASSERT_TRUE(repo->UpdateTemplates("dev-1", {"s"}, kAppliedBySystem));
  EXPECT_TRUE(*repo->HasDeviceConfigTemplates("dev-1"));

  ASSERT_TRUE(repo->AssociateTemplateWithConfig(c.ID, "a", 3));
  ASSERT_TRUE(repo->AssociateTemplateWithConfig(c.ID, "a", 4));
  // Scalar reads the table without a filter; the second call has replaced priority 3 on the
  // existing row.
  EXPECT_EQ(db_.Scalar("SELECT priority FROM config_templates"), "4");
}

TEST_P(ConfigRepositoryTest, AssociationRowsWithTheirTemplates) {
  auto repo = Repo();
  auto missing = repo->GetTemplatesByConfigID("no-such-config");
  EXPECT_FALSE(missing);
  models::Config c = Stored("dev-1");
  Template("t1");
  // gone has no row in templates, which is the case where the two paths differ.
  ASSERT_TRUE(repo->UpdateTemplates("dev-1", {"t1", "gone"}, kAppliedBySystem));
  auto rows = repo->GetTemplatesByConfigID(c.ID);
  ASSERT_TRUE(rows) << rows.error().What();
  // The hand-written join leaves out a row whose template is gone; the mapper
  // returns it without one.
  ASSERT_EQ(rows->size(), packaged() ? 1u : 2u);
  // TemplateUUID comes from the association and Template from the templates table, so both are
  // checked.
  EXPECT_EQ((*rows)[0].TemplateUUID, "t1");
  ASSERT_TRUE((*rows)[0].Template.has_value());
  EXPECT_EQ((*rows)[0].Template->Name, "name-t1");
  if (!packaged()) {
    EXPECT_FALSE((*rows)[1].Template.has_value());
  }
}

// Covers listing, lookup by version and both ways to delete, on one growing history. The counts
// further down depend on the rows saved before them.
TEST_P(ConfigRepositoryTest, HistoryListsDeletesAndVersions) {
  auto repo = Repo();
  models::Config c = Stored("dev-1");
  for (int v = 1; v <= 25; ++v) {
    c.Version = v;
    // Only version 25 gets an archive. These saves can fall on the same moment, in which case the
    // id decides and still puts version 25 first.
    ASSERT_TRUE(repo->SaveConfigHistoryWithTarGz(c, "user-1", "Manual update", v == 25 ? "archive" : ""));
  }
  auto newest = repo->GetConfigHistory("dev-1", 20);
  ASSERT_TRUE(newest) << newest.error().What();
  ASSERT_EQ(newest->size(), 20u);
  EXPECT_EQ((*newest)[0].Version, 25);
  EXPECT_EQ(std::string((*newest)[0].TarGzData.begin(), (*newest)[0].TarGzData.end()), "archive");
  // A limit of 0 lifts the cap, so all 25 rows come back.
  EXPECT_EQ(repo->GetConfigHistory("dev-1", 0)->size(), 25u);
  EXPECT_TRUE(repo->GetConfigHistory("nobody", 0)->empty());

  // Two rows of one version: the older wins.
  c.Version = 4;
  ASSERT_TRUE(repo->SaveConfigHistory(c, "", "second of version 4"));
  auto v4 = repo->GetConfigHistoryByVersion(c.ID, 4);
  ASSERT_TRUE(v4) << v4.error().What();
  // The newer row of version 4 has another note, so this text shows that the lower id was
  // returned.
  EXPECT_EQ(v4->ChangeNote, "Manual update");
  EXPECT_TRUE(core::Is(repo->GetConfigHistoryByVersion(c.ID, 99).error(), core::kRecordNotFound));

  auto gone = repo->DeleteConfigHistory(999999);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(core::Is(gone.error(), core::kRecordNotFound));
  EXPECT_TRUE(repo->DeleteConfigHistory(static_cast<uint64_t>(v4->ID)));
  EXPECT_TRUE(repo->BatchDeleteConfigHistory({}));
  const int64_t before = db_.Count("SELECT COUNT(*) FROM config_history");
  // Id 1 is the first row saved and still there; the other two ids match nothing. The call
  // succeeds and the count drops by one: 26 rows saved, 25 after the single delete, 24 now.
  ASSERT_TRUE(repo->BatchDeleteConfigHistory({1, 999998, 999997}));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM config_history"), before - 1);
}

TEST_P(ConfigRepositoryTest, LastStableVersionAndRowsWithoutIds) {
  auto repo = Repo();
  models::Config c = Stored("dev-1");
  // No history at all gives not found, just as history without an applied row would.
  EXPECT_TRUE(core::Is(repo->GetLastStableVersion("dev-1").error(), core::kRecordNotFound));
  // Saved from the highest version down, so the last row saved is version 3. Getting 4 back shows
  // that the version decides, not the id or the time, and that the pending 5 is passed over.
  for (auto [version, status] :
       std::vector<std::pair<int, std::string>>{{5, "pending"}, {4, "applied"}, {3, "applied"}}) {
    c.Version = version;
    c.Status = status;
    ASSERT_TRUE(repo->SaveConfigHistory(c, "", "n"));
  }
  auto stable = repo->GetLastStableVersion("dev-1");
  ASSERT_TRUE(stable) << stable.error().What();
  EXPECT_EQ(stable->Version, 4);

  // Never created, so its ID is empty. The mapper refuses to save history for it, while the
  // hand-written insert stores the row with an empty config_id.
  models::Config no_id = NewRecord("dev-2");
  auto st = repo->SaveConfigHistory(no_id, "", "n");
  if (packaged()) {
    EXPECT_TRUE(st);
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM config_history WHERE device_uuid = 'dev-2' AND config_id = ''"), 1);
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "config ID is required for config history");
  }
}

}  // namespace
}  // namespace qelvar::repository

namespace qelvar::repository {
namespace {

// A verified checksum stays verified through bookkeeping writes and turns
// stale with every write of a rendering input, whoever makes it (here plain
// SQL, which no repository code sees), and for another renderer fingerprint.
TEST_P(ConfigRepositoryTest, VerifiedChecksumFollowsEveryRenderingInput) {
  // The second device is there to show which changes made elsewhere count for the first one and
  // which do not.
  const models::Device device = db_.StoreDevice("aa:bb:cc:00:00:01");
  const models::Device other = db_.StoreDevice("aa:bb:cc:00:00:02");
  models::Config c = NewRecord(device.UUID);
  ASSERT_TRUE(Repo()->Create(c));
  models::Config oc = NewRecord(other.UUID);
  ASSERT_TRUE(Repo()->Create(oc));
  // The template and the group exist before the table runs, as later entries link to them and
  // change them.
  Template("t-1");
  ASSERT_TRUE(db_.db().Pool().Exec("INSERT INTO groups (id, name) VALUES ('g-1', 'site')"));
  // Records the current checksum together with the versions read along with it, as a caller does
  // after checking a rendering. ASSERT needs a function that returns nothing, so this helper has
  // no result, while verified returns a value and uses EXPECT.
  const auto verify = [&] {
    auto state = Repo()->GetChecksumState(device.UUID, "fp");
    ASSERT_TRUE(state) << state.error().What();
    ASSERT_TRUE(Repo()->RecordVerifiedChecksum(device.UUID, state->checksum, state->versions, "fp"));
  };
  const auto verified = [&](std::string_view fingerprint = "fp") {
    auto state = Repo()->GetChecksumState(device.UUID, fingerprint);
    EXPECT_TRUE(state) << state.error().What();
    return state && state->verified;
  };
  verify();
  ASSERT_TRUE(verified());
  // The fingerprint is part of the check: the same data under another renderer is not verified.
  EXPECT_FALSE(verified("another renderer"));

  // The order matters, since changes pile up: the device joins g-1 and gets t-1 first, and only
  // then can changes to that group and template affect it. Deleting the template comes last for
  // the same reason.
  const struct {
    const char* what;
    const char* sql;  // ?1: the device (or the other one)
    bool stale;
    // Binds the second device instead. Changing its configuration must not affect the first
    // device, but adding it to g-1 turns the first device's checksum stale.
    bool of_other = false;
  } cases[] = {
      {"reported status", "UPDATE configs SET status = 'applied', error_message = 'x' WHERE device_uuid = ?1", false},
      {"device health and address", "UPDATE devices SET health_status = 'ok', last_ip = '10.0.0.9' WHERE uuid = ?1",
       false},
      {"device config status", "UPDATE devices SET config_status = 'applied' WHERE uuid = ?1", false},
      {"an unchanged value", "UPDATE devices SET name = name WHERE uuid = ?1", false},
      {"another device's configuration", "UPDATE configs SET config = '{}' WHERE device_uuid = ?1", false, true},
      {"own configuration", "UPDATE configs SET config = '{\"a\":1}' WHERE device_uuid = ?1", true},
      {"device name", "UPDATE devices SET name = 'renamed' WHERE uuid = ?1", true},
      {"device group", "UPDATE devices SET \"group\" = 'g-1' WHERE uuid = ?1", true},
      {"device tags", "UPDATE devices SET tags = 'lab' WHERE uuid = ?1", true},
      {"record group", "UPDATE configs SET group_uuid = 'g-1' WHERE device_uuid = ?1", true},
      {"template list",
       "INSERT INTO device_config_templates (device_uuid, template_uuid, \"order\") VALUES (?1, 't-1', 1)", true},
      {"template order", "UPDATE device_config_templates SET \"order\" = 2 WHERE device_uuid = ?1", true},
      {"legacy template list",
       "INSERT INTO config_templates (config_id, template_uuid) "
       "SELECT id, 't-1' FROM configs WHERE device_uuid = ?1",
       true},
      {"a template", "UPDATE templates SET config = '{\"b\":1}' WHERE uuid = 't-1' AND ?1 IS NOT NULL", true},
      {"a template flag", "UPDATE templates SET \"default\" = 1 WHERE uuid = 't-1' AND ?1 IS NOT NULL", true},
      {"a template variable",
       "INSERT INTO template_variables (template_uuid, name, \"key\") "
       "SELECT 't-1', 'n', 'k' WHERE ?1 IS NOT NULL",
       true},
      {"a group's configuration", "UPDATE groups SET config = '{\"c\":1}' WHERE id = 'g-1' AND ?1 IS NOT NULL", true},
      {"group templates",
       "INSERT INTO device_group_templates (device_group_uuid, template_uuid, \"order\") "
       "SELECT 'g-1', 't-1', 1 WHERE ?1 IS NOT NULL",
       true},
      {"group members", "INSERT INTO device_group_members (device_group_uuid, device_uuid) VALUES ('g-1', ?1)", true,
       true},
      {"a deleted template", "DELETE FROM templates WHERE uuid = 't-1' AND ?1 IS NOT NULL", true},
  };
  for (const auto& k : cases) {
    // Verifies afresh before each statement, so a stale result comes from that statement and not
    // from an earlier one.
    verify();
    // The loop binds exactly one argument. Statements that name no device carry a test of ?1
    // against NULL, which is true and is there only to use it.
    ASSERT_TRUE(db_.db().Pool().Exec(k.sql, {k.of_other ? other.UUID : device.UUID})) << k.what;
    EXPECT_EQ(verified(), !k.stale) << k.what;
  }
  // A checksum stored by any writer is not the verified one.
  verify();
  // The rendering inputs are unchanged here; it is the stored checksum that no longer matches the
  // one recorded as verified.
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE configs SET checksum = 'other' WHERE device_uuid = ?", {device.UUID}));
  EXPECT_FALSE(verified());
}

}  // namespace
}  // namespace qelvar::repository
