// What uses a template, and the clean-ups, on both storage paths.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/config_repository.h"
#include "internal/repository/repository_testing.h"

namespace qelvar::repository {
namespace {

using ::testing::ElementsAre;
using testing::SchemaDB;
using ::testing::UnorderedElementsAre;

// Each test runs once per storage path, with true for hand-written SQL and false for the mapper.
// GoogleTest builds a new fixture for each run, so rows from one test do not reach another.
class TemplateUsageTest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }
  // Builds a new repository on each call over the same db_, so what a test sees afterwards comes
  // from the database and not from state kept in a repository object.
  std::shared_ptr<ConfigRepository> Repo() { return NewConfigRepository(db_.db(), {.packaged = packaged()}); }

  // The CASE has no ELSE, so deleted_at is NULL unless the device is meant to be soft-deleted. The
  // MAC address is derived from the uuid to keep it distinct per device.
  void Device(const std::string& uuid, const std::string& name, bool deleted = false) {
    ASSERT_TRUE(db_.db().Pool().Exec(
        "INSERT INTO devices (uuid, name, mac_address, \"key\", created, modified, deleted_at) VALUES "
        "(?, ?, ?, 'k', datetime('now'), datetime('now'), CASE WHEN ? THEN datetime('now') END)",
        {uuid, name, "mac-" + uuid, deleted}));
  }
  // Stores a record without needing a device row, which is how the "gone" case arises. It uses
  // EXPECT because ASSERT macros cannot be used in a function that returns a value.
  models::Config Record(const std::string& device) {
    models::Config c;
    c.DeviceUUID = device;
    c.Status = "pending";
    c.Backend = "netjsonconfig.OpenWrt";
    c.Version = 4;
    c.Checksum = "sum-" + device;
    c.Config = R"({"general":{}})";
    EXPECT_TRUE(Repo()->Create(c));
    return c;
  }
  // A null applied_by is stored as SQL NULL, while "" stays an empty string; the tests use both,
  // as each must count as not written by "system".
  void Row(const std::string& device, const std::string& tmpl, const char* applied_by) {
    ASSERT_TRUE(db_.db().Pool().Exec(
        "INSERT INTO device_config_templates (device_uuid, template_uuid, \"order\", applied_by) VALUES (?, ?, 1, ?)",
        {device, tmpl, applied_by == nullptr ? sql::Value() : sql::Value(applied_by)}));
  }
  static std::vector<std::string> Uuids(const std::vector<ConfigRecord>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.DeviceUUID);
    return out;
  }

  SchemaDB db_;
};

// Turns the parameter into a readable suffix, so a failure names the path it happened on.
INSTANTIATE_TEST_SUITE_P(Paths, TemplateUsageTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

// One template with every kind of holder: a live device with two rows, a soft-deleted device and a
// uuid without a device row.
TEST_P(TemplateUsageTest, ConfigsDevicesAndInUse) {
  Device("live", "ap-live");
  Device("soft", "ap-soft", /*deleted=*/true);
  Record("live");
  Record("soft");
  Record("gone");  // no device row at all
  Row("live", "t", "user");
  Row("live", "t", "system");
  Row("soft", "t", nullptr);
  Row("gone", "t", "");

  auto configs = Repo()->GetConfigsByTemplateUUID("t");
  ASSERT_TRUE(configs) << configs.error().What();
  // All three appear because the lookup goes from association rows to records without checking
  // devices.
  EXPECT_THAT(Uuids(*configs), UnorderedElementsAre("live", "soft", "gone"));
  // The count agrees: a device with two rows naming the template counts once.
  EXPECT_EQ(*Repo()->CountConfigsByTemplateUUID("t"), 3);
  for (const auto& c : *configs) {
    EXPECT_EQ(c.Version, 4);
    EXPECT_EQ(c.Checksum, "sum-" + c.DeviceUUID);
    EXPECT_FALSE(c.Config.empty());
    if (c.DeviceUUID == "live") {
      EXPECT_TRUE(c.Device.has_value());
    }
    if (c.DeviceUUID == "gone") {
      EXPECT_FALSE(c.Device.has_value());
    }
    if (c.DeviceUUID == "soft") {
      // Hand-written: attached with its deletion time; mapper: not attached.
      EXPECT_EQ(c.Device.has_value(), packaged());
      if (c.Device) {
        EXPECT_TRUE(c.Device->DeletedAt.has_value());
      }
    }
  }

  // The same records without their devices.
  auto bare = Repo()->GetConfigsByTemplateUUID("t", /*attach_devices=*/false);
  ASSERT_TRUE(bare);
  EXPECT_THAT(Uuids(*bare), ::testing::UnorderedElementsAreArray(Uuids(*configs)));
  // Checked for the mapper only, since the hand-written path attaches devices whatever the flag
  // says.
  if (!packaged()) {
    for (const auto& c : *bare) EXPECT_FALSE(c.Device.has_value());
  }

  auto devices = Repo()->GetDevicesUsingTemplate("t");
  ASSERT_TRUE(devices);
  // Of the three holders only "live" remains: "soft" is filtered by its deletion time and "gone"
  // has no row in devices.
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->at(0).Name, "ap-live");

  // Rows written by "system" count as in use without listing a device.
  Device("sys", "ap-sys");
  Row("sys", "s", "system");
  EXPECT_TRUE(*Repo()->IsTemplateInUse("s"));
  EXPECT_TRUE(Repo()->GetDevicesUsingTemplate("s")->empty());
  Row("soft", "only-deleted", "user");
  // Its one holder is soft-deleted, so the template is not in use, although that device's record
  // still makes the count below 1.
  EXPECT_FALSE(*Repo()->IsTemplateInUse("only-deleted"));
  EXPECT_FALSE(*Repo()->IsTemplateInUse("nobody"));
  EXPECT_TRUE(Repo()->GetConfigsByTemplateUUID("nobody")->empty());
  EXPECT_EQ(*Repo()->CountConfigsByTemplateUUID("nobody"), 0);
  // The existence test agrees with the count; "s" is held by a device without a record.
  for (const char* t : {"t", "s", "only-deleted", "nobody"}) {
    // Expected values are true for "t" (3 records) and "only-deleted" (1), and false for "s" and
    // "nobody" (0 each), so both outcomes are exercised.
    EXPECT_EQ(*Repo()->HasConfigsByTemplateUUID(t), *Repo()->CountConfigsByTemplateUUID(t) > 0) << t;
  }
  EXPECT_TRUE(*Repo()->HasConfigsByTemplateUUID("t"));
}

// Covers duplicate rows, "system" rows, NULL and empty applied_by, a soft-deleted holder, and a
// template that was asked for but has no rows.
TEST_P(TemplateUsageTest, ExplicitHoldersOfManyTemplatesAtOnce) {
  Device("a", "ap-a");
  Device("b", "ap-b");
  Device("soft", "ap-soft", /*deleted=*/true);
  Row("a", "t1", "user");
  Row("a", "t1", nullptr);  // twice: still one pair
  Row("a", "t2", "system");
  Row("b", "t2", "");
  Row("b", "t3", "user");
  Row("soft", "t1", "user");
  auto pairs = Repo()->GetExplicitHolders({"t1", "t2", "none"});
  ASSERT_TRUE(pairs) << pairs.error().What();
  // (a, t2) is missing because its row is from "system", (soft, t1) because the device is deleted,
  // and (b, t3) because t3 was not requested.
  EXPECT_THAT(*pairs, UnorderedElementsAre(std::pair<std::string, std::string>{"a", "t1"},
                                           std::pair<std::string, std::string>{"b", "t2"}));
  // The same devices as the lookup of one template.
  for (const char* t : {"t1", "t2", "t3"}) {
    const auto devices = Repo()->GetDevicesUsingTemplate(t);
    const auto holders = Repo()->GetExplicitHolders({t});
    ASSERT_TRUE(devices && holders);
    std::vector<std::string> one, many;
    for (const auto& d : *devices) one.push_back(d.UUID);
    for (const auto& [device, tmpl] : *holders) many.push_back(device);
    EXPECT_THAT(many, ::testing::UnorderedElementsAreArray(one)) << t;
    // Without this size check, two empty lists would also agree. The single holders are a for t1
    // and b for both t2 and t3.
    EXPECT_EQ(one.size(), 1u) << t;
  }
  EXPECT_TRUE(Repo()->GetExplicitHolders({})->empty());
}

// The comma in the first device name would expose any implementation that joins names into one
// string and splits them again.
TEST_P(TemplateUsageTest, GroupsUsingTemplate) {
  Device("d1", "ap, with comma");
  Device("d2", "ap-2");
  Device("d3", "ap-3", /*deleted=*/true);
  ASSERT_TRUE(db_.db().Pool().Exec(
      "INSERT INTO groups (id, name, created_at, updated_at, deleted_at) VALUES "
      "('g1', 'one', datetime('now'), datetime('now'), NULL), ('g2', 'empty', datetime('now'), datetime('now'), NULL), "
      "('g3', 'deleted', datetime('now'), datetime('now'), datetime('now'))"));
  ASSERT_TRUE(
      db_.db().Pool().Exec("INSERT INTO device_group_templates (device_group_uuid, template_uuid, \"order\") VALUES "
                           "('g1', 't', 1), ('g2', 't', 1), ('g3', 't', 1)"));
  ASSERT_TRUE(
      db_.db().Pool().Exec("INSERT INTO device_group_members (device_group_uuid, device_uuid) VALUES "
                           "('g1', 'd1'), ('g1', 'd2'), ('g1', 'd3'), ('g2', 'd3'), ('g3', 'd1')"));
  auto groups = Repo()->GetGroupsUsingTemplate("t");
  ASSERT_TRUE(groups) << groups.error().What();
  // g3 is linked to the template and has a live member, but is itself deleted, so only g1 and g2
  // remain.
  ASSERT_EQ(groups->size(), 2u);
  // The mapper query has no ORDER BY, so the groups are picked by id instead of position.
  const auto& one = groups->at(0).GroupUUID == "g1" ? groups->at(0) : groups->at(1);
  const auto& empty = groups->at(0).GroupUUID == "g1" ? groups->at(1) : groups->at(0);
  EXPECT_EQ(one.GroupName, "one");
  EXPECT_EQ(one.DeviceCount, 2);
  EXPECT_THAT(one.DeviceUUIDs, UnorderedElementsAre("d1", "d2"));
  EXPECT_THAT(one.DeviceNames, UnorderedElementsAre("ap, with comma", "ap-2"));
  // The only member of g2 is the deleted d3, so the group must appear with no devices rather than
  // vanish.
  EXPECT_EQ(empty.DeviceCount, 0);
  EXPECT_TRUE(empty.DeviceUUIDs.empty());
  EXPECT_TRUE(empty.DeviceNames.empty());
}

// Gives two templates the same three holders, so the first clean-up can be shown to leave the
// other template alone.
TEST_P(TemplateUsageTest, Cleanups) {
  Device("live", "a");
  Device("soft", "b", /*deleted=*/true);
  for (const char* t : {"t", "u"}) {
    Row("live", t, "user");
    Row("soft", t, "user");
    Row("gone", t, "user");
  }
  // Reads the table directly, so the check does not depend on the filters of the repository's own
  // queries.
  const auto left = [&](const std::string& t) {
    std::vector<std::string> out;
    auto r = db_.db().Pool().Query("SELECT device_uuid FROM device_config_templates WHERE template_uuid = ?", {t});
    for (const auto& row : *r) out.push_back(row.Text(0));
    return out;
  };
  ASSERT_TRUE(Repo()->CleanupOrphanedTemplateAssociations("t"));
  // "gone" survives because the clean-up of one template matches devices that have a row with a
  // deletion time; the full clean-up further down removes it as well.
  EXPECT_THAT(left("t"), UnorderedElementsAre("live", "gone"));
  EXPECT_THAT(left("u"), UnorderedElementsAre("live", "soft", "gone"));
  ASSERT_TRUE(Repo()->CleanupAllOrphanedTemplateAssociations());
  EXPECT_THAT(left("t"), ElementsAre("live"));
  EXPECT_THAT(left("u"), ElementsAre("live"));
}

}  // namespace
}  // namespace qelvar::repository
