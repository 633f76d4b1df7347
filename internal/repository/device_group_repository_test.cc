/*
 * Runs the device group store against a schema database, once per storage path, so that both paths
 * answer for the same behaviour. Groups, templates and links are seeded through the repositories,
 * while device and member rows go in by raw SQL, which lets a test set devices."group" and the
 * member table independently. Results are read back partly through the store and partly by plain
 * queries, so that state the store does not expose, such as leftover member rows, is checked too.
 */
#include "internal/repository/device_group_repository.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/repository_testing.h"
#include "internal/repository/template_repository.h"

namespace qelvar::repository {
namespace {

using ::testing::ElementsAre;
using testing::SchemaDB;
using ::testing::UnorderedElementsAre;

// The parameter is handed to the repository as its `packaged` option: true runs the hand-written
// SQL, false the mapper.
class DeviceGroupRepositoryTest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }
  // Builds a new repository per call over the same handle, so whatever one step leaves for the
  // next must have gone through the database.
  std::shared_ptr<DeviceGroupRepository> Repo() { return NewDeviceGroupRepository(db_.db(), {.packaged = packaged()}); }

  // Returns the record after Create has filled its UUID, which the tests then use as key. EXPECT
  // is used because gtest's ASSERT macros need a function returning void.
  models::DeviceGroup Group(const std::string& name, const std::string& description = "") {
    models::DeviceGroup g;
    g.Name = name;
    g.Description = description;
    auto st = Repo()->Create(g);
    EXPECT_TRUE(st) << st.error().What();
    return g;
  }
  std::string Template(const std::string& name) {
    models::Template t;
    t.Name = name;
    t.Type = "generic";
    t.Backend = "netjsonconfig.OpenWrt";
    EXPECT_TRUE(NewTemplateRepository(db_.db(), {.packaged = packaged()})->Create(t));
    return t.UUID;
  }
  // The last two characters of the UUID become the last MAC octet: "dev-01" gives
  // 00:00:00:00:00:01. UUIDs passed here therefore need two or more characters and distinct
  // endings. An empty group is stored as NULL through NULLIF.
  void Device(const std::string& uuid, const std::string& group = "") {
    ASSERT_TRUE(db_.db().Pool().Exec(
        "INSERT INTO devices (uuid, name, mac_address, \"key\", \"group\", created, modified) "
        "VALUES (?, ?, ?, ?, NULLIF(?, ''), datetime('now'), datetime('now'))",
        {uuid, "ap-" + uuid, "00:00:00:00:00:" + uuid.substr(uuid.size() - 2), "k" + uuid, group}));
  }
  // Writes the member table alone; devices."group" stays as it was, which is what lets the two
  // records of membership disagree in a test.
  void Member(const std::string& group, const std::string& device) {
    ASSERT_TRUE(db_.db().Pool().Exec("INSERT INTO device_group_members (device_group_uuid, device_uuid) VALUES (?, ?)",
                                     {group, device}));
  }
  // A NULL column comes back as the text "<NULL>", which the tests compare against for a device
  // without a group.
  std::string GroupOf(const std::string& device) {
    return db_.Scalar("SELECT \"group\" FROM devices WHERE uuid = ?", {device});
  }
  std::vector<std::pair<std::string, int>> Links(const std::string& group) {
    auto links = Repo()->GetGroupTemplatesWithOrder(group);
    EXPECT_TRUE(links) << links.error().What();
    std::vector<std::pair<std::string, int>> out;
    for (const auto& l : *links) out.emplace_back(l.TemplateUUID, l.Order);
    return out;
  }
  // A record with nothing but its UUID is enough for AddDevices and RemoveDevices.
  static models::Device D(const std::string& uuid) {
    models::Device d;
    d.UUID = uuid;
    return d;
  }

  // gtest constructs a new fixture for each test and parameter. Several tests count whole tables,
  // so they depend on starting without rows from another test.
  SchemaDB db_;
};

// Bool() yields false and true; the lambda turns them into the readable suffixes Mapper and
// HandWritten in the test names.
INSTANTIATE_TEST_SUITE_P(Paths, DeviceGroupRepositoryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

TEST_P(DeviceGroupRepositoryTest, CreateReadUpdateAndTimes) {
  models::DeviceGroup g;
  g.Name = "lobby";
  g.Config = orm::JSON(nlohmann::json{{"general", {{"timezone", "UTC"}}}});
  g.Context = orm::JSON(nlohmann::json{{"ssid", "guest"}});
  g.Variables = orm::JSON(nlohmann::json{{"v", 1}});
  g.Metadata = orm::JSON(nlohmann::json{{"floor", 2}});
  ASSERT_TRUE(Repo()->Create(g));
  EXPECT_EQ(g.UUID.size(), 36u);
  auto read = Repo()->GetByUUID(g.UUID);
  ASSERT_TRUE(read) << read.error().What();
  EXPECT_EQ(read->Config, g.Config);
  EXPECT_EQ(read->Context, g.Context);
  EXPECT_EQ(read->Variables, g.Variables);
  EXPECT_EQ(read->Metadata, g.Metadata);
  if (packaged()) {
    // UTC, no fraction, no zone.
    EXPECT_THAT(db_.Scalar("SELECT created_at FROM groups"),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  } else {
    // The mapper path refuses a group without a name. The hand-written path is not held to that
    // here.
    models::DeviceGroup unnamed;
    EXPECT_FALSE(Repo()->Create(unnamed));
  }
  read->Name = "renamed";
  ASSERT_TRUE(Repo()->Update(*read));
  EXPECT_EQ(Repo()->GetByUUID(g.UUID)->Name, "renamed");

  EXPECT_TRUE(core::Is(Repo()->GetByUUID("missing").error(), core::kRecordNotFound));
  // The soft delete is written by raw SQL because the store's own delete removes the row
  // altogether.
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE groups SET deleted_at = datetime('now') WHERE id = ?", {g.UUID}));
  EXPECT_TRUE(core::Is(Repo()->GetByUUID(g.UUID).error(), core::kRecordNotFound));
}

TEST_P(DeviceGroupRepositoryTest, ListSearchesAndPages) {
  // Makes g0 to g11, and only g3 has a description. In LIKE an underscore stands for exactly one
  // character, so the search "g_" further down matches all twelve, g10 and g11 included.
  for (int i = 0; i < 12; ++i) Group("g" + std::to_string(i), i == 3 ? "the lobby floor" : "");
  // With 12 groups and pages of 10, page 2 holds the remaining 2, while the total still counts all
  // 12.
  auto all = Repo()->List({.Page = 2, .PageSize = 10});
  ASSERT_TRUE(all) << all.error().What();
  EXPECT_EQ(all->second, 12);
  EXPECT_EQ(all->first.size(), 2u);
  auto found = Repo()->List({.Page = 1, .PageSize = 10, .Search = "lobby"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, 1);
  EXPECT_EQ(found->first.at(0).Name, "g3");
  // The text's own wildcards act as wildcards.
  EXPECT_EQ(Repo()->List({.Page = 1, .PageSize = 20, .Search = "g_"})->second, 12);
}

TEST_P(DeviceGroupRepositoryTest, TemplatesComeInLinkOrder) {
  models::DeviceGroup g = Group("g");
  const std::string a = Template("a");
  const std::string b = Template("b");
  const std::string c = Template("c");
  // The unknown UUID is skipped without using up a number, so b gets order 2 and not 3.
  ASSERT_TRUE(Repo()->UpdateTemplates(g, {a, "no-such-template", b, c}));
  EXPECT_THAT(Links(g.UUID), ElementsAre(std::pair(a, 1), std::pair(b, 2), std::pair(c, 3)));
  // Order 0 counts as 999 when templates are sorted, so the result is c (1), a (2), b (999). The
  // entry for a template that is not linked does not fail the call.
  ASSERT_TRUE(Repo()->UpdateTemplateOrdersByUUID(g.UUID, {{a, 2}, {b, 0}, {c, 1}, {"not-linked", 5}}));
  std::vector<std::string> names;
  auto read = Repo()->GetByUUID(g.UUID);
  ASSERT_TRUE(read);
  for (const auto& t : read->Templates) names.push_back(t.Name);
  EXPECT_THAT(names, ElementsAre("c", "a", "b"));
  auto listed = Repo()->List({.Page = 1, .PageSize = 10});
  ASSERT_EQ(listed->first.at(0).Templates.size(), 3u);
  EXPECT_EQ(listed->first.at(0).Templates[0].Name, "c");

  EXPECT_EQ(*Repo()->GetTemplateOrderByUUID(g.UUID, a), 2);
  // The two paths differ for a missing link: an error on the hand-written path, a plain 0 on the
  // mapper path.
  auto unlinked = Repo()->GetTemplateOrderByUUID(g.UUID, "not-linked");
  if (packaged()) {
    ASSERT_FALSE(unlinked);
    EXPECT_TRUE(core::Is(unlinked.error(), sql::kNoRows));
  } else {
    EXPECT_EQ(*unlinked, 0);
  }

  // A UUID given twice fails the whole call; an empty list clears.
  EXPECT_FALSE(Repo()->UpdateTemplates(g, {b, b}));
  // The three earlier links are still there, which shows that the failed replacement was rolled
  // back as a whole.
  EXPECT_EQ(Links(g.UUID).size(), 3u);
  // A link to a template deleted since is still listed, and skipped when relinked.
  ASSERT_TRUE(db_.db().Pool().Exec("DELETE FROM templates WHERE uuid = ?", {c}));
  EXPECT_EQ(Links(g.UUID).size(), 3u);
  // The row of c is gone, so c is skipped and b moves up to order 1.
  ASSERT_TRUE(Repo()->UpdateTemplates(g, {c, b}));
  EXPECT_THAT(Links(g.UUID), ElementsAre(std::pair(b, 1)));
  ASSERT_TRUE(Repo()->UpdateTemplates(g, {}));
  EXPECT_TRUE(Links(g.UUID).empty());
}

TEST_P(DeviceGroupRepositoryTest, MembershipIsHeldTwice) {
  models::DeviceGroup g = Group("g");
  models::DeviceGroup other = Group("other");
  Device("dev-01");
  Device("dev-02", other.UUID);
  Device("dev-03", other.UUID);
  Member(g.UUID, "dev-01");

  // dev-02 moves over from the other group, and dev-01 had none. Neither call adds a member row,
  // so the count below stays at 1.
  ASSERT_TRUE(Repo()->AddDevices(g, {D("dev-01"), D("dev-02")}));
  EXPECT_EQ(GroupOf("dev-01"), g.UUID);
  EXPECT_EQ(GroupOf("dev-02"), g.UUID);
  // The count reads the member table only.
  EXPECT_EQ(Repo()->CountDevicesByGroupUUID(g.UUID).first, 1);
  std::vector<std::string> members;
  auto devices = Repo()->GetDevicesByGroupUUID(g.UUID);
  ASSERT_TRUE(devices);
  for (const auto& d : *devices) members.push_back(d.UUID);
  EXPECT_THAT(members, UnorderedElementsAre("dev-01", "dev-02"));

  // Removal clears the column only where it still names this group: dev-02 loses its group, dev-03
  // keeps the other one.
  ASSERT_TRUE(Repo()->RemoveDevices(g, {D("dev-02"), D("dev-03")}));
  EXPECT_EQ(GroupOf("dev-02"), "<NULL>");
  EXPECT_EQ(GroupOf("dev-03"), other.UUID);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM device_group_members"), 1);

  // A deleted device leaves the count.
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE devices SET deleted_at = datetime('now') WHERE uuid = 'dev-01'"));
  // The member row of dev-01 still exists; the count drops because the device itself is no longer
  // live.
  EXPECT_EQ(Repo()->CountDevicesByGroupUUID(g.UUID).first, 0);
  EXPECT_TRUE(Repo()->GetDevicesByGroupUUID(g.UUID)->empty());
}

TEST_P(DeviceGroupRepositoryTest, DeleteIsAllOrNothingAndKeepsMemberRows) {
  models::DeviceGroup g = Group("g");
  const std::string a = Template("a");
  ASSERT_TRUE(Repo()->UpdateTemplates(g, {a}));
  Device("dev-01", g.UUID);
  Member(g.UUID, "dev-01");

  // The trigger aborts the delete of the group row, so the links and the group column can only
  // survive if the whole transaction is undone.
  ASSERT_TRUE(db_.db().Pool().Exec(
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON groups BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_FALSE(Repo()->DeleteByUUID(g.UUID));
  EXPECT_EQ(Links(g.UUID).size(), 1u);
  EXPECT_EQ(GroupOf("dev-01"), g.UUID);

  ASSERT_TRUE(db_.db().Pool().Exec("DROP TRIGGER refuse_delete"));
  ASSERT_TRUE(Repo()->DeleteByUUID(g.UUID));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM groups"), 0);
  EXPECT_TRUE(Links(g.UUID).empty());
  EXPECT_EQ(GroupOf("dev-01"), "<NULL>");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM device_group_members"), 1);
  // Deleting a UUID that names no group is a success, not a not-found error.
  EXPECT_TRUE(Repo()->DeleteByUUID("missing"));
}

TEST_P(DeviceGroupRepositoryTest, ImportTransaction) {
  const std::string a = Template("a");
  // Two live groups share a name and a third is soft-deleted below, to pin down which UUID a name
  // resolves to.
  models::DeviceGroup twin_a = Group("twin"), twin_b = Group("twin"), gone = Group("gone");
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE groups SET deleted_at = datetime('now') WHERE id = ?", {gone.UUID}));
  auto begun = Repo()->BeginTransaction();
  ASSERT_TRUE(begun);
  orm::DB& tx = (*begun)->db();
  models::DeviceGroup g;
  g.Name = "imported";
  g.CreatedAt = g.UpdatedAt = core::Now();
  ASSERT_TRUE(Repo()->CreateTx(tx, g));
  DeviceGroupRepository::TemplatePresence known;
  ASSERT_TRUE(Repo()->UpdateTemplatesTx(tx, g, {a, "missing"}, &known));
  // Misses are remembered as well as hits, so a repeated unknown UUID needs no second lookup.
  EXPECT_EQ(known, (DeviceGroupRepository::TemplatePresence{{a, true}, {"missing", false}}));
  ASSERT_TRUE(Repo()->UpdateTemplateOrdersByUUIDTx(tx, g.UUID, {{a, 4}}));
  // The names as the transaction sees them; of two groups of one name, the one a lookup by name finds.
  auto names = Repo()->LiveGroupNamesTx(tx, {"imported", "twin", "gone", "nobody", "it's \"quoted\""});
  ASSERT_TRUE(names) << names.error().What();
  // UUIDs are generated, so the mapper's answer, the least one, has to be computed. The
  // hand-written path gives the row stored first, which is twin_a.
  const std::string twin = packaged() ? twin_a.UUID : std::min(twin_a.UUID, twin_b.UUID);
  // Names without a live group are left out of the map rather than mapped to an empty UUID.
  EXPECT_EQ(*names, (std::unordered_map<std::string, std::string>{{"imported", g.UUID}, {"twin", twin}}));
  ASSERT_TRUE((*begun)->Rollback());
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM groups WHERE name = 'imported'"), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM device_group_templates"), 0);

  models::DeviceGroup kept = Group("kept");
  ASSERT_TRUE(Repo()->UpdateTemplates(kept, {a}));
  Device("dev-01", kept.UUID);
  Member(kept.UUID, "dev-01");
  // A transaction begun straight on the handle serves the Tx methods just as well as one from
  // BeginTransaction.
  auto second = db_.db().Begin();
  ASSERT_TRUE(second);
  models::DeviceGroup bare;
  bare.Name = "bare";
  ASSERT_TRUE(Repo()->CreateTx((*second)->db(), bare));
  ASSERT_TRUE(Repo()->DeleteByUUIDTx((*second)->db(), kept.UUID));
  ASSERT_TRUE((*second)->Commit());
  if (packaged()) {
    // `bare` was created without any maps, and the hand-written path stores that as an empty
    // object.
    EXPECT_EQ(db_.Scalar("SELECT context FROM groups WHERE id = ?", {bare.UUID}), "{}");
  }
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM groups WHERE id = ?", {kept.UUID}), 0);
  EXPECT_TRUE(Links(kept.UUID).empty());
  // Unlike DeleteByUUID, the Tx variant leaves devices."group" alone, so the device still names
  // the deleted group.
  EXPECT_EQ(GroupOf("dev-01"), kept.UUID);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM device_group_members"), 1);
}

}  // namespace
}  // namespace qelvar::repository
