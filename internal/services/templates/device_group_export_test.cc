// The group import against a database of the full schema, on both storage
// paths: what each entry of an incremental import decides, and the work an
// entry costs, counted in the database's own steps, as the store grows.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/repository_testing.h"
#include "internal/services/templates/device_group_service.h"

namespace qelvar::services {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The bool parameter goes both to the schema database and to the repository options, so the tables
// and the code that reads them are on the same storage path in each run.
class GroupImportTest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }
  repository::RepositoryOptions options() const { return {.packaged = packaged()}; }

  std::shared_ptr<repository::DeviceGroupRepository> Repo() {
    return repository::NewDeviceGroupRepository(db_.db(), options());
  }
  // The device repository and config service are null: the import under test needs only groups and
  // templates, and without a config service the constructor builds no validation.
  core::Result<ImportGroupResult> Import(std::string_view mode, const std::vector<ExportedGroup>& entries) {
    DeviceGroupService svc(Repo(), nullptr, repository::NewTemplateRepository(db_.db(), options()), nullptr);
    return svc.ImportGroups(mode, entries, "system");
  }
  std::string Template(const std::string& name) {
    models::Template t;
    t.Name = name;
    t.Type = "generic";
    t.Backend = "netjsonconfig.OpenWrt";
    auto st = repository::NewTemplateRepository(db_.db(), options())->Create(t);
    EXPECT_TRUE(st) << st.error().What();
    return t.UUID;
  }
  // `n` live groups "<prefix>-<i>", written straight into the table.
  void Seed(const std::string& prefix, int n) {
    // One transaction holds all the inserts, so a failing row returns its error from the lambda
    // and the assertion below reports it.
    auto st = db_.db().Pool().InTx([&](sql::Tx& tx) -> core::Status {
      for (int i = 0; i < n; ++i) {
        auto r = tx.Exec(
            "INSERT INTO groups (id, name, description, created_at, updated_at) "
            "VALUES (?, ?, '', datetime('now'), datetime('now'))",
            {fmt::format("{}-{:06d}-id", prefix, i), fmt::format("{}-{:06d}", prefix, i)});
        if (!r) return core::Fail(r.error());
      }
      return core::Ok();
    });
    ASSERT_TRUE(st) << st.error().What();
  }
  std::vector<std::pair<std::string, int>> LinksOf(const std::string& name) {
    // The filter on deleted_at matters because a name can also belong to a soft-deleted row, as
    // stored-000001 does in the first test.
    std::string uuid = db_.Scalar("SELECT id FROM groups WHERE name = ? AND deleted_at IS NULL", {name});
    auto links = Repo()->GetGroupTemplatesWithOrder(uuid);
    EXPECT_TRUE(links);
    std::vector<std::pair<std::string, int>> out;
    if (links) {
      for (const auto& l : *links) out.emplace_back(l.TemplateUUID, l.Order);
    }
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so no test sees groups or templates left
  // by another.
  repository::testing::SchemaDB db_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Paths, GroupImportTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

ExportedGroup Entry(std::string name, std::vector<models::TemplateOrder> templates = {}) {
  ExportedGroup g;
  g.Name = std::move(name);
  g.Templates = std::move(templates);
  return g;
}

TEST_P(GroupImportTest, IncrementalEntriesAreDecidedByTheLiveNamesAndThoseImportedBefore) {
  const std::string t1 = Template("t1"), t2 = Template("t2");
  Seed("stored", 2);
  // After this soft delete stored-000000 is the only live name, so stored-000001 must count as
  // free again.
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE groups SET deleted_at = datetime('now') WHERE name = 'stored-000001'"));

  // The four entries cover a live name, a soft-deleted name, a new name and a repeat within the
  // same import, which gives two imported and two skipped.
  auto r = Import("incremental",
                  {Entry("stored-000000"), Entry("stored-000001", {{t1, 7}, {"no-such-template", 1}, {t2, 3}}),
                   Entry("fresh", {{t2, 2}}), Entry("fresh")});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Imported, 2);
  EXPECT_EQ(r->Skipped, 2);
  EXPECT_EQ(r->Errors, 0);
  EXPECT_THAT(r->Details, ElementsAre("Group 'stored-000000' already exists, skipped",
                                      "Group 'stored-000001' imported successfully",
                                      "Group 'fresh' imported successfully", "Group 'fresh' already exists, skipped"));
  // The links read back in ascending order, 3 before 7, although t1 came first in the entry. The
  // unknown template is left out and adds nothing to Errors.
  EXPECT_THAT(LinksOf("stored-000001"), ElementsAre(Pair(t2, 3), Pair(t1, 7)));
  EXPECT_THAT(LinksOf("fresh"), ElementsAre(Pair(t2, 2))) << "a template looked up before links again";
  // This count has no deleted_at filter, so it would also reveal a second row that had been
  // created and then soft-deleted.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM groups WHERE name = 'fresh'"), 1);
}

// An entry's lookup by name must not read the whole table: the steps that
// 50 more entries cost are about the same beside 5,000 stored groups as
// beside 100.
TEST_P(GroupImportTest, WorkPerEntryDoesNotGrowWithTheStoredGroups) {
  const std::string t1 = Template("t1");
  const auto steps = [&](const std::string& prefix, int n) {
    std::vector<ExportedGroup> entries;
    // Each entry names one known and one unknown template, so the measured work includes both
    // outcomes of the template lookup.
    for (int i = 0; i < n; ++i) entries.push_back(Entry(fmt::format("{}-{}", prefix, i), {{t1, 2}, {"gone", 1}}));
    const int64_t before = db_.db().Pool().Stats().vm_steps;
    auto r = Import("incremental", entries);
    // Every entry has to be imported, since skipped ones would do less work and distort the
    // comparison.
    EXPECT_TRUE(r && r->Imported == n) << (r ? r->Imported : -1);
    return db_.db().Pool().Stats().vm_steps - before;
  };
  Seed("small", 100);
  // Subtracting the run of 50 from the run of 100 cancels the fixed cost of an import and leaves
  // the cost of 50 entries.
  const int64_t small = steps("a", 100) - steps("b", 50);
  Seed("large", 5000);
  const int64_t large = steps("c", 100) - steps("d", 50);
  // A zero or negative baseline would make the ratio below meaningless.
  ASSERT_GT(small, 0);
  // The limit is one and a half times the baseline in integer arithmetic: a baseline of 1,000
  // steps allows at most 1,499.
  EXPECT_LT(large, small * 3 / 2) << "steps for 50 entries: " << small << " beside 100 groups, " << large
                                  << " beside 5,000";
}

}  // namespace
}  // namespace qelvar::services
