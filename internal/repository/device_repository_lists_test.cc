// Lists, tag queries and deletion of DeviceRepository, on both storage paths.
// The list parameters are spelled with designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/device_repository.h"
#include "internal/repository/repository_testing.h"
#include "platform/core/uuid.h"

namespace qelvar::repository {
namespace {

using ::testing::ElementsAre;
using testing::SchemaDB;
using ::testing::UnorderedElementsAre;

// Each test runs once per storage path, with true for the packaged one. GoogleTest builds a new
// fixture for each run, so no devices carry over between tests.
class DeviceListsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }
  // Every call works on the same `db_`, so the steps of a test share their data through the
  // database.
  std::shared_ptr<DeviceRepository> Repo() { return NewDeviceRepository(db_.db(), {.packaged = packaged()}); }

  // The key is derived from the MAC, so tests only need to keep the MACs distinct. Nothing here
  // sets the UUID; tests take it from the device returned after Create.
  models::Device Add(const std::string& name, const std::string& mac, const std::string& group = "",
                     const std::string& tags = "", const std::string& health = "ok") {
    models::Device d;
    d.Name = name;
    d.MACAddress = mac;
    d.Key = "k-" + mac;
    d.Group = group;
    d.Tags = tags;
    d.HealthStatus = health;
    auto st = Repo()->Create(d);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The error text
    // is evaluated only on failure.
    EXPECT_TRUE(st) << st.error().What();
    // Distinct creation times give the default order something to sort.
    db_.Count("SELECT 1");
    return d;
  }

  // Keeps the order List returned, which the ordering test depends on. On failure `total` is left
  // untouched, so the caller's starting value shows through.
  std::vector<std::string> Names(const models::ListParams& p, int64_t* total = nullptr) {
    auto page = Repo()->List(p);
    EXPECT_TRUE(page) << (page ? "" : page.error().What());
    if (!page) return {};
    if (total != nullptr) *total = page->total;
    std::vector<std::string> out;
    for (const auto& d : page->devices) out.push_back(d.Name);
    return out;
  }

  SchemaDB db_;
};

// Bool() yields false and true; the names make a failure show which path it came from.
INSTANTIATE_TEST_SUITE_P(Paths, DeviceListsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

TEST_P(DeviceListsTest, FiltersSearchGroupsAndPaging) {
  Add("alpha", "aa:bb:cc:00:00:01", "g1");
  Add("beta", "aa:bb:cc:00:00:02", "g2", "", "warning");
  Add("gamma", "aa:bb:cc:00:00:03");
  Add("del_ta", "aa:bb:cc:00:00:04", "g1");
  // The fifth row is soft-deleted, so it must be missing from every name list and every total
  // below.
  const models::Device gone = Add("gone", "aa:bb:cc:00:00:05");
  ASSERT_TRUE(Repo()->Delete(gone.UUID));

  struct Case {
    const char* what;
    models::ListParams p;
    std::vector<std::string> names;  // sorted
    // Matches before paging, which is why page size 0 and a page past the end still expect 4.
    int64_t total;
  };
  // "l_h" finds "alpha" through "lph", and "e%a" finds "beta" and "del_ta", since "%" also spans
  // several characters. Page 3 of size 2 starts at offset 4, just behind the four live devices.
  // "gamma" is the only live device without a group, so it alone answers "none".
  const std::vector<Case> cases = {
      {"all live", {.Page = 1, .PageSize = 20}, {"alpha", "beta", "del_ta", "gamma"}, 4},
      {"upper-case MAC fragment", {.Page = 1, .PageSize = 20, .Search = "CC:00:00:03"}, {"gamma"}, 1},
      {"underscore is a wildcard", {.Page = 1, .PageSize = 20, .Search = "l_h"}, {"alpha"}, 1},
      {"percent is a wildcard", {.Page = 1, .PageSize = 20, .Search = "e%a"}, {"beta", "del_ta"}, 2},
      {"quote and comment stay text", {.Page = 1, .PageSize = 20, .Search = "' OR 1=1 --"}, {}, 0},
      {"semicolon stays text", {.Page = 1, .PageSize = 20, .Search = "\"; DROP TABLE devices; NEAR OR"}, {}, 0},
      {"status", {.Page = 1, .PageSize = 20, .Status = "warning"}, {"beta"}, 1},
      {"group", {.Page = 1, .PageSize = 20, .Groups = {"g1"}}, {"alpha", "del_ta"}, 2},
      {"none", {.Page = 1, .PageSize = 20, .Groups = {"none"}}, {"gamma"}, 1},
      {"none and a group", {.Page = 1, .PageSize = 20, .Groups = {"none", "g2"}}, {"beta", "gamma"}, 2},
      {"page size 0", {.Page = 1, .PageSize = 0}, {}, 4},
      {"negative page size: no limit", {.Page = 1, .PageSize = -1}, {"alpha", "beta", "del_ta", "gamma"}, 4},
      {"past the end", {.Page = 3, .PageSize = 2}, {}, 4},
  };
  for (const Case& c : cases) {
    // Starts at -1 so that a failed List cannot pass for the cases that expect no names and a
    // total of 0.
    int64_t total = -1;
    std::vector<std::string> names = Names(c.p, &total);
    // Order is tested separately; sorting lets the expected names be written alphabetically.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(total, c.total) << c.what;
  }
  // Four live devices and the soft-deleted one: the row is still in the table.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM devices"), 5) << "the search text never ran as SQL";
}

TEST_P(DeviceListsTest, OrderingTakesOnlySortableColumns) {
  // Added in an order that is neither ascending nor descending by name, so a sorted result cannot
  // come from insertion order.
  Add("b", "aa:bb:cc:00:00:01");
  Add("c", "aa:bb:cc:00:00:02");
  Add("a", "aa:bb:cc:00:00:03");
  EXPECT_THAT(Names({.Page = 1, .PageSize = 10, .OrderBy = "name"}), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Names({.Page = 1, .PageSize = 10, .OrderBy = "-name"}), ElementsAre("c", "b", "a"));
  const auto newest_first = Names({.Page = 1, .PageSize = 10});
  // Each value must fall back to the default order: "-" leaves no name, "key" is a device column
  // outside the sortable set, and "name DESC" is not an exact column name. Newest first is a, c,
  // b, which differs from both name orders, so an accepted "name DESC" would be noticed.
  for (const char* bad : {"-", "name; DROP TABLE devices", "key", "-password", "name DESC"}) {
    EXPECT_EQ(Names({.Page = 1, .PageSize = 10, .OrderBy = bad}), newest_first) << bad;
  }
  // Page 2 of size 2 skips two of the three names, leaving "c".
  EXPECT_THAT(Names({.Page = 2, .PageSize = 2, .OrderBy = "name"}), ElementsAre("c"));
  // Page 0 computes offset -2, which is raised to 0, so it equals the first page.
  EXPECT_THAT(Names({.Page = 0, .PageSize = 2, .OrderBy = "name"}), ElementsAre("a", "b"));
}

TEST_P(DeviceListsTest, TagQueries) {
  Add("t1", "aa:bb:cc:00:00:01", "", "lab");
  Add("t2", "aa:bb:cc:00:00:02", "", "lab office");
  Add("t3", "aa:bb:cc:00:00:03", "", "office lab");
  Add("t4", "aa:bb:cc:00:00:04", "", "a lab b");
  // A near miss: "labs" contains "lab" but is a different word.
  Add("t5", "aa:bb:cc:00:00:05", "", "labs");
  Add("t6", "aa:bb:cc:00:00:06", "", "null");
  Add("t7", "aa:bb:cc:00:00:07", "", "");
  // A failed result gives an empty list, which cannot match the non-empty expectations below.
  auto names = [](const Result<std::vector<models::Device>>& r) {
    std::vector<std::string> out;
    if (r) {
      for (const auto& d : *r) out.push_back(d.Name);
    }
    return out;
  };
  // The blanks around the tag are trimmed first. The four matches hold "lab" alone, first, last
  // and in the middle.
  EXPECT_THAT(names(Repo()->GetDevicesByTags({" lab "})), UnorderedElementsAre("t1", "t2", "t3", "t4"));
  EXPECT_THAT(names(Repo()->GetDevicesByTags({"lab", "office"})), UnorderedElementsAre("t1", "t2", "t3", "t4"))
      << "a device carrying two tags is listed once";
  // Nothing is left after trimming, so the answer is a successful empty list rather than every
  // untagged device.
  auto blank = Repo()->GetDevicesByTags({" ", ""});
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  // The inner quote ends the index's string early. The mapper path has no index step and goes
  // straight to LIKE, where the tag is a bound value.
  auto quoted = Repo()->GetDevicesByTags({"la\"b"});
  ASSERT_TRUE(quoted) << "an invalid index query falls back and still answers";
  EXPECT_TRUE(quoted->empty());
  // "labs" counts here because any real text is a tag; "null" and the empty text do not.
  EXPECT_THAT(names(Repo()->GetDevicesWithTags()), UnorderedElementsAre("t1", "t2", "t3", "t4", "t5"));
}

TEST_P(DeviceListsTest, NamesAndTagsFollowListAll) {
  // Only odd numbers get tags, so both tagged and untagged devices are compared.
  for (int i = 0; i < 6; ++i)
    Add(fmt::format("n{}", i), fmt::format("aa:bb:cc:00:01:0{}", i), "", i % 2 ? "lab x" : "");
  const models::Device gone = Add("gone", "aa:bb:cc:00:01:09");
  ASSERT_TRUE(Repo()->Delete(gone.UUID));
  // A blank deletion time is live on the hand-written path only.
  const models::Device blank = Add("blank", "aa:bb:cc:00:01:0a");
  // Set by SQL directly, since Delete writes the current time and cannot produce an empty value.
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE devices SET deleted_at = '' WHERE uuid = ?", {blank.UUID}));
  auto all = Repo()->ListAll();
  auto slim = Repo()->ListAllNamesAndTags();
  ASSERT_TRUE(all && slim);
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(slim->size(), all->size());
  for (size_t i = 0; i < all->size(); ++i) {
    // Comparing by position also checks that the two calls return the same order.
    EXPECT_EQ(slim->at(i).uuid, all->at(i).UUID);
    EXPECT_EQ(slim->at(i).name, all->at(i).Name);
    EXPECT_EQ(slim->at(i).tags, all->at(i).Tags);
  }
  // n0 to n5 make six; "blank" is the seventh on the hand-written path. "gone" is in neither list.
  EXPECT_EQ(slim->size(), packaged() ? 7u : 6u);
}

TEST_P(DeviceListsTest, TemplateAndGroupMembers) {
  const models::Device a = Add("member", "aa:bb:cc:00:00:01");
  models::Device b = Add("direct", "aa:bb:cc:00:00:02");
  b.Config.Templates = {"tpl-1"};
  ASSERT_TRUE(Repo()->Update(b));
  // No group uses the template yet, so the group lookup is empty and the direct one answers.
  auto direct = Repo()->GetByTemplateID("tpl-1");
  ASSERT_TRUE(direct) << direct.error().What();
  ASSERT_EQ(direct->size(), 1u);
  EXPECT_EQ((*direct)[0].Name, "direct");

  // These two rows link "member" to the template through group "g": device to group here, group to
  // template in the next insert.
  ASSERT_TRUE(db_.db().Pool().Exec("INSERT INTO device_group_members (device_uuid, device_group_uuid) VALUES (?, 'g')",
                                   {a.UUID}));
  ASSERT_TRUE(db_.db().Pool().Exec(
      "INSERT INTO device_group_templates (device_group_uuid, template_uuid, \"order\") VALUES ('g', 'tpl-1', 1)"));
  // "direct" still names tpl-1 in its config, but one group member is enough to skip the direct
  // lookup.
  auto grouped = Repo()->GetByTemplateID("tpl-1");
  ASSERT_TRUE(grouped);
  ASSERT_EQ(grouped->size(), 1u) << "group members win over direct users";
  EXPECT_EQ((*grouped)[0].Name, "member");
  // Found through the membership row alone; Add left the device's own group empty.
  auto members = Repo()->GetDevicesByGroupUUID("g");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].UUID, a.UUID);
  auto empty = Repo()->GetDevicesByGroupUUID("nobody");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Fills one row of `table` for the device: every NOT NULL column without a
// default gets a value of its type, whatever the table's schema holds.
void SeedRow(SchemaDB& db, const std::string& table, const std::string& uuid) {
  // Reads the columns from the database itself, so a changed table needs no change here. An
  // unknown table gives no rows rather than an error, hence the second check.
  auto cols = db.db().Pool().Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table});
  ASSERT_TRUE(cols) << table;
  ASSERT_FALSE(cols->empty()) << "no table " << table;
  std::string names, marks;
  std::vector<sql::Value> args;
  for (const sql::Row& c : *cols) {
    const std::string name = c.Text(0);
    std::string type = c.Text(1);
    std::transform(type.begin(), type.end(), type.begin(), ::toupper);
    // SQLite assigns an INTEGER primary key by itself, so that column can be left out of the
    // insert.
    const bool integer_key = c.Int(4) > 0 && type == "INTEGER";
    sql::Value v;
    // Tested first so that it is filled even where the column is nullable: deletion and the counts
    // both go by it.
    if (name == "device_uuid") {
      v = uuid;
    } else if (integer_key || (c.Int(2) == 0 && c.Int(4) == 0) || !c.IsNull(3)) {
      continue;
    } else if (type.find("INT") != std::string::npos || type.find("BOOL") != std::string::npos) {
      v = 1;
    } else if (type.find("REAL") != std::string::npos || type.find("FLOA") != std::string::npos ||
               type.find("DOUB") != std::string::npos || type.find("NUMERIC") != std::string::npos) {
      v = 1.5;
    } else if (type.find("TIME") != std::string::npos || type.find("DATE") != std::string::npos) {
      v = "2024-05-01 08:30:00";
    } else if (type.find("JSON") != std::string::npos) {
      v = "{}";
    } else {
      // A fresh value each time keeps unique columns from clashing when one table is seeded for
      // two devices.
      v = *core::NewUUID();
    }
    // Names, marks and arguments grow together, so the n-th mark always belongs to the n-th name.
    names += (names.empty() ? "" : ", ") + sql::QuoteIdent(name);
    marks += marks.empty() ? "?" : ", ?";
    args.push_back(std::move(v));
  }
  auto ins =
      db.db().Pool().Exec("INSERT INTO " + sql::QuoteIdent(table) + " (" + names + ") VALUES (" + marks + ")", args);
  ASSERT_TRUE(ins) << table << ": " << ins.error().What();
}

TEST_P(DeviceListsTest, HardDeleteRemovesNineSideTablesAndKeepsTheRest) {
  const models::Device d = Add("doomed", "aa:bb:cc:00:00:01");
  const models::Device other = Add("other", "aa:bb:cc:00:00:02");
  struct Table {
    const char* name;
    // Whether the table's row for the device must be gone after the hard delete.
    bool removed;
  };
  const std::vector<Table> tables = {
      {"device_config_templates", true},
      {"configs", true},
      {"monitoring_statuses", true},
      {"device_metrics", true},
      {"wifi_sessions", true},
      {"device_auths", true},
      {"alerts", true},
      {"device_group_members", true},
      {"device_capabilities", true},
      {"config_history", false},
      {"notifications", false},
      {"alert_histories", false},
      {"device_status_records", false},
      {"wireless_performance_metrics", false},
      {"clients", false},
      {"device_credentials", false},
      {"device_firmwares", false},
      {"device_health_status", false},
      {"device_monitorings", false},
      {"upgrade_operations", false},
  };
  for (const Table& t : tables) {
    SeedRow(db_, t.name, d.UUID);
    // The second device has a row in each table too, which shows that a delete stays within its
    // own device.
    SeedRow(db_, t.name, other.UUID);
  }
  // No device row is affected, so HardDelete rolls back and reports this instead of succeeding.
  auto missing = Repo()->HardDelete("no-such-device");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "device not found");

  ASSERT_TRUE(Repo()->Delete(d.UUID)) << "a soft-deleted device is hard-deleted too";
  auto st = Repo()->HardDelete(d.UUID);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM devices WHERE uuid = ?", {d.UUID}), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM devices WHERE uuid = ?", {other.UUID}), 1);
  for (const Table& t : tables) {
    const std::string count = "SELECT COUNT(*) FROM " + std::string(t.name) + " WHERE device_uuid = ?";
    EXPECT_EQ(db_.Count(count, {d.UUID}), t.removed ? 0 : 1) << t.name;
    EXPECT_EQ(db_.Count(count, {other.UUID}), 1) << t.name;
  }
}

TEST_P(DeviceListsTest, HardDeleteIsAllOrNothing) {
  const models::Device d = Add("kept", "aa:bb:cc:00:00:01");
  SeedRow(db_, "configs", d.UUID);
  // The device row refuses to go: every side-table removal is rolled back.
  ASSERT_TRUE(db_.db().Pool().Exec(
      "CREATE TRIGGER keep_devices BEFORE DELETE ON devices BEGIN SELECT RAISE(ABORT, 'kept by test'); END"));
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the configs
  // row survives through HardDelete's own rollback.
  auto st = Repo()->HardDelete(d.UUID);
  ASSERT_FALSE(st);
  // Only the prefix is fixed; the rest is the database's error text.
  EXPECT_THAT(st.error().What(), ::testing::StartsWith("failed to delete device: "));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM configs WHERE device_uuid = ?", {d.UUID}), 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM devices WHERE uuid = ?", {d.UUID}), 1);
}

TEST_P(DeviceListsTest, HardDeleteByMACMatchesExactly) {
  const models::Device d = Add("mac", "aa:bb:cc:00:00:0a");
  // The same address in upper case and with dashes: neither is normalized before the lookup, so
  // neither finds the device.
  for (const char* typed : {"AA:BB:CC:00:00:0A", "aa-bb-cc-00-00-0a"}) {
    auto st = Repo()->HardDeleteByMAC(typed);
    ASSERT_FALSE(st) << typed;
    EXPECT_TRUE(core::Is(st.error(), core::kRecordNotFound)) << typed;
  }
  ASSERT_TRUE(Repo()->HardDeleteByMAC("aa:bb:cc:00:00:0a"));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM devices WHERE uuid = ?", {d.UUID}), 0);
}

TEST_P(DeviceListsTest, SoftDeleteKeepsTheFirstTime) {
  const models::Device d = Add("soft", "aa:bb:cc:00:00:01");
  ASSERT_TRUE(Repo()->Delete(d.UUID));
  const std::string first = db_.Scalar("SELECT deleted_at FROM devices WHERE uuid = ?", {d.UUID});
  // The second call finds no row with a NULL deletion time and changes nothing. Delete does not
  // treat zero affected rows as an error, so an unknown UUID succeeds as well.
  ASSERT_TRUE(Repo()->Delete(d.UUID));
  ASSERT_TRUE(Repo()->Delete("unknown"));
  EXPECT_EQ(db_.Scalar("SELECT deleted_at FROM devices WHERE uuid = ?", {d.UUID}), first);
  // The row is still in the table, but reading by UUID reports it as not found.
  auto found = Repo()->GetByUUID(d.UUID);
  ASSERT_FALSE(found);
  EXPECT_TRUE(core::Is(found.error(), core::kRecordNotFound));
}

}  // namespace
}  // namespace qelvar::repository
