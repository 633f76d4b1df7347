/*
 * Checks creating, reading, updating, deleting, listing and selecting templates against a real
 * schema, once for each storage path. The fixture stores templates through the repository, and the
 * tests then compare what the repository returns with what direct SQL finds in the tables. Direct
 * SQL also sets up states such as soft deletion, flags and a dropped tag index. Much of the
 * attention goes to that index, which must follow each change of a template's tags and which only
 * the hand-written path uses for matching.
 */
#include "internal/repository/template_repository.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/repository_testing.h"

namespace qelvar::repository {
namespace {

using ::testing::ElementsAre;
using testing::SchemaDB;
using ::testing::UnorderedElementsAre;

class TemplateRepositoryTest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }
  std::shared_ptr<TemplateRepository> Repo() { return NewTemplateRepository(db_.db(), {.packaged = packaged()}); }

  // The returned template holds the UUID assigned by Create, which the index checks and later
  // updates depend on.
  models::Template Stored(const std::string& name, const std::string& tags = "[]", bool enabled = true) {
    models::Template t;
    t.Name = name;
    t.Type = "generic";
    t.Backend = "netjsonconfig.OpenWrt";
    t.Config = R"({"general": {"hostname": "h"}})";
    t.Tags = tags;
    t.Enabled = enabled;
    t.Version = 1;
    auto st = Repo()->Create(t);
    EXPECT_TRUE(st) << st.error().What();
    return t;
  }
  static std::vector<std::string> Names(const std::vector<models::Template>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.Name);
    return out;
  }
  // Expected to be 1 for a template with tags and 0 for one without; 2 would mean that an update
  // added a row without removing the old one.
  int64_t IndexRows(const std::string& uuid) {
    return db_.Count("SELECT COUNT(*) FROM templates_tags_fts WHERE uuid = ?", {uuid});
  }

  SchemaDB db_;
};

INSTANTIATE_TEST_SUITE_P(Paths, TemplateRepositoryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

TEST_P(TemplateRepositoryTest, CreateReadAndTheTagIndex) {
  models::Template t = Stored("office", R"(["office", "floor 2"])");
  EXPECT_EQ(t.UUID.size(), 36u);
  EXPECT_EQ(IndexRows(t.UUID), 1);
  // The index holds the tags joined by blanks, so "office" and "floor 2" become "office floor 2"
  // and the border between tags is lost there.
  EXPECT_EQ(db_.Scalar("SELECT tags_text FROM templates_tags_fts WHERE uuid = ?", {t.UUID}), "office floor 2");
  models::Template bare;
  bare.Name = "bare";
  bare.Type = "generic";
  bare.Backend = "netjsonconfig.OpenWrt";
  ASSERT_TRUE(Repo()->Create(bare));
  EXPECT_EQ(IndexRows(bare.UUID), 0);
  if (packaged()) {
    EXPECT_EQ(db_.Scalar("SELECT validation_status FROM templates WHERE uuid = ?", {bare.UUID}), "valid");
    // On the hand-written path an unset config is stored as the JSON text null, but unset tags as
    // an empty array.
    EXPECT_EQ(db_.Scalar("SELECT config FROM templates WHERE uuid = ?", {bare.UUID}), "null");
    EXPECT_EQ(db_.Scalar("SELECT tags FROM templates WHERE uuid = ?", {bare.UUID}), "[]");
  }

  // Inserted by SQL so that this test of the template reads does not depend on the variable
  // methods.
  ASSERT_TRUE(
      db_.db().Pool().Exec("INSERT INTO template_variables (template_uuid, name, \"key\", type, \"default\") VALUES "
                           "(?, 'n', 'k', 'string', 'd')",
                           {t.UUID}));
  auto by_id = Repo()->GetByID(t.UUID);
  ASSERT_TRUE(by_id) << by_id.error().What();
  ASSERT_EQ(by_id->Variables.size(), 1u);
  EXPECT_EQ(by_id->Variables[0].Key, "k");
  EXPECT_EQ(Repo()->GetByUUID(t.UUID)->Variables.size(), 1u);
  EXPECT_EQ(Repo()->GetByName("office")->UUID, t.UUID);
  // Names are matched with their case, so "Office" does not find "office".
  EXPECT_FALSE(Repo()->GetByName("Office"));

  // Names are unique; a soft-deleted template is not found.
  models::Template dup;
  dup.Name = "office";
  dup.Type = "generic";
  EXPECT_FALSE(Repo()->Create(dup));
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE templates SET deleted_at = datetime('now') WHERE uuid = ?", {t.UUID}));
  EXPECT_FALSE(Repo()->GetByID(t.UUID));
}

TEST_P(TemplateRepositoryTest, UpdateFollowsTheTags) {
  models::Template t = Stored("t", R"(["one"])");
  // Emptying the tags must remove the index row, and setting new ones must bring back exactly one
  // with the new text.
  t.Tags = "[]";
  ASSERT_TRUE(Repo()->Update(t));
  EXPECT_EQ(IndexRows(t.UUID), 0);
  t.Tags = R"(["a", "b"])";
  t.Description = "changed";
  ASSERT_TRUE(Repo()->Update(t));
  EXPECT_EQ(IndexRows(t.UUID), 1);
  EXPECT_EQ(db_.Scalar("SELECT tags_text FROM templates_tags_fts WHERE uuid = ?", {t.UUID}), "a b");
  EXPECT_EQ(Repo()->GetByID(t.UUID)->Description, "changed");
  models::Template ghost = t;
  ghost.UUID = "no-such-template";
  // Updating an unknown UUID succeeds without effect; the count shows that it does not insert the
  // template either.
  EXPECT_TRUE(Repo()->Update(ghost));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM templates"), 1);
}

TEST_P(TemplateRepositoryTest, DeleteTakesVariablesAndIndex) {
  // Delete, in contrast to Update, reports a template that does not exist.
  auto missing = Repo()->Delete("no-such-template");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "template not found");
  models::Template t = Stored("t", R"(["x"])");
  ASSERT_TRUE(db_.db().Pool().Exec("INSERT INTO template_variables (template_uuid, name, \"key\") VALUES (?, 'n', 'k')",
                                   {t.UUID}));
  ASSERT_TRUE(Repo()->Delete(t.UUID));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM templates"), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM template_variables"), 0);
  EXPECT_EQ(IndexRows(t.UUID), 0);
}

TEST_P(TemplateRepositoryTest, ListFiltersOrdersAndPages) {
  Stored("alpha", R"(["lobby", "floor2"])");
  Stored("beta", R"(["floor2"])");
  Stored("gamma");
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE templates SET \"default\" = 1 WHERE name = 'beta'"));
  using P = models::TemplateListParams;
  // Page 1 of 20 unless the case says otherwise.
  const auto params = [](std::string models::TemplateListParams::*field, std::string value) {
    models::TemplateListParams p;
    p.Page = 1;
    p.PageSize = 20;
    p.*field = std::move(value);
    return p;
  };
  const auto list = [&](models::TemplateListParams p) {
    auto r = Repo()->List(p);
    EXPECT_TRUE(r) << r.error().What();
    // A failed list yields a total of -1, which no real count can equal, and the test carries on
    // with its other cases.
    return r ? std::make_pair(Names(r->first), r->second) : std::make_pair(std::vector<std::string>{}, int64_t{-1});
  };
  // This marker selects templates whose tag list is empty instead of looking for a tag of that
  // name.
  EXPECT_THAT(list(params(&P::Tags, "_no_tags_")).first, UnorderedElementsAre("gamma"));
  // The value is split at commas, blanks are trimmed and empty parts dropped. One matching tag is
  // enough: "alpha" is found although nothing is tagged "nothing".
  EXPECT_THAT(list(params(&P::Tags, " lobby ,, nothing")).first, UnorderedElementsAre("alpha"));
  EXPECT_THAT(list(params(&P::Tags, "Lobby")).first, ::testing::IsEmpty());
  EXPECT_THAT(list(params(&P::Default, "true")).first, UnorderedElementsAre("beta"));
  // A value the filter does not know is ignored, so all three templates come back.
  EXPECT_EQ(list(params(&P::Default, "yes")).first.size(), 3u);
  // Search ignores case but does not cover the backend: "netjsonconfig.OpenWrt" contains "et" in
  // all three templates, yet only "beta" is found.
  EXPECT_THAT(list(params(&P::Search, "ET")).first, UnorderedElementsAre("beta"));
  EXPECT_THAT(list(params(&P::Ordering, "name DESC")).first, ElementsAre("gamma", "beta", "alpha"));
  EXPECT_THAT(list(params(&P::Ordering, "name asc")).first, ElementsAre("alpha", "beta", "gamma"));
  // An ordering other than a known column with an optional direction must never reach the SQL
  // text. It is dropped without an error and the full list is still returned.
  for (const std::string bad : {"name; DROP TABLE templates", "-name", "name, uuid", "name DOWN"}) {
    EXPECT_EQ(list(params(&P::Ordering, bad)).first.size(), 3u) << bad;
  }
  models::TemplateListParams second = params(&P::Ordering, "name");
  // With two per page, "alpha" and "beta" fill page 1 and "gamma" is left for page 2. The total
  // stays 3, as it counts the matches on all pages.
  second.Page = 2;
  second.PageSize = 2;
  auto page2 = list(second);
  EXPECT_THAT(page2.first, ElementsAre("gamma"));
  EXPECT_EQ(page2.second, 3);
}

TEST_P(TemplateRepositoryTest, SelectionByFlagsAndTags) {
  auto repo = Repo();
  // No usable tag means no templates, not all of them; blank tags count as none.
  EXPECT_TRUE(repo->GetTemplatesByTags({})->empty());
  EXPECT_TRUE(repo->GetTemplatesByTags({" ", ""})->empty());
  Stored("Office", R"(["Office", "office"])");
  Stored("exact", R"(["office"])");
  // Carries the searched tag but is disabled, so it must be missing from each result below.
  Stored("disabled", R"(["office"])", /*enabled=*/false);
  // The quote marks inside the tag test the escaping, both in the stored JSON and in a full-text
  // query, where a quote has a meaning of its own.
  Stored("quoted", R"(["say \"hi\""])");
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE templates SET required = 1 WHERE name = 'exact'"));
  EXPECT_THAT(Names(*repo->GetRequiredTemplates()), UnorderedElementsAre("exact"));
  EXPECT_TRUE(repo->GetDefaultTemplates()->empty());

  auto office = repo->GetTemplatesByTags({"office"});
  ASSERT_TRUE(office) << office.error().What();
  // Both paths find "office" exactly; only the full-text index also finds
  // "Office"-only tagging, and a template tagged twice comes once.
  EXPECT_THAT(Names(*office), UnorderedElementsAre("Office", "exact"));
  auto upper = repo->GetTemplatesByTags({"OFFICE"});
  ASSERT_TRUE(upper);
  // The full-text index ignores case, so "OFFICE" finds both templates on the hand-written path;
  // the mapper compares exactly and finds none.
  if (packaged()) {
    EXPECT_THAT(Names(*upper), UnorderedElementsAre("Office", "exact"));
  } else {
    EXPECT_TRUE(upper->empty());
  }
  auto quoted = repo->GetTemplatesByTags({"say \"hi\""});
  ASSERT_TRUE(quoted) << quoted.error().What();
  EXPECT_THAT(Names(*quoted), UnorderedElementsAre("quoted"));

  // Without the index the hand-written path matches like the mapper.
  ASSERT_TRUE(db_.db().Pool().Exec("DROP TABLE templates_tags_fts"));
  auto fallback = repo->GetTemplatesByTags({"OFFICE"});
  ASSERT_TRUE(fallback) << fallback.error().What();
  EXPECT_TRUE(fallback->empty());
  EXPECT_THAT(Names(*repo->GetTemplatesByTags({"office"})), UnorderedElementsAre("Office", "exact"));
}

TEST_P(TemplateRepositoryTest, GroupLinkLookups) {
  auto repo = Repo();
  EXPECT_TRUE(repo->GetGroupTemplates("any")->empty());
  EXPECT_TRUE(repo->GetDeviceUUIDsByGroupUUID("g")->empty());
  // No device, group or template with these names is stored. The lookups must answer from the link
  // tables alone, so "gone-device" is still listed.
  ASSERT_TRUE(db_.db().Pool().Exec(
      "INSERT INTO device_group_members (device_uuid, device_group_uuid) VALUES ('gone-device', 'g'), ('d2', 'g')"));
  ASSERT_TRUE(db_.db().Pool().Exec(
      "INSERT INTO device_group_templates (device_group_uuid, template_uuid, \"order\") VALUES ('g', 't', 0)"));
  EXPECT_THAT(*repo->GetDeviceUUIDsByGroupUUID("g"), UnorderedElementsAre("gone-device", "d2"));
  EXPECT_THAT(*repo->GetDeviceGroupUUIDsByTemplateUUID("t"), UnorderedElementsAre("g"));
}

}  // namespace
}  // namespace qelvar::repository
