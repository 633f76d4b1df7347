// Variables, cloning, export reads and the import transaction of the template
// store, on both storage paths.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/repository_testing.h"
#include "internal/repository/template_repository.h"

namespace qelvar::repository {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::SchemaDB;

class TemplateImportTest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }
  std::shared_ptr<TemplateRepository> Repo() { return NewTemplateRepository(db_.db(), {.packaged = packaged()}); }

  models::Template Stored(const std::string& name, const std::string& tags = "[]") {
    models::Template t;
    t.Name = name;
    t.Type = "generic";
    t.Backend = "netjsonconfig.OpenWrt";
    t.Config = R"({"general":{"hostname":"h"}})";
    t.Tags = tags;
    t.Enabled = true;
    t.Version = 1;
    auto st = Repo()->Create(t);
    EXPECT_TRUE(st) << st.error().What();
    return t;
  }
  static models::TemplateVariable Var(const std::string& key) {
    models::TemplateVariable v;
    v.TemplateUUID = "ignored";
    v.ID = 99;
    v.Name = "name " + key;
    v.Key = key;
    v.Type = "integer";
    v.Default = "5";
    v.Required = true;
    v.Choices = "[1,2]";
    v.Regex = "^[0-9]+$";
    v.MinValue = 1;
    v.MaxValue = 9;
    return v;
  }
  std::vector<std::string> Keys(const std::string& uuid) {
    auto vars = Repo()->GetVariables(uuid);
    EXPECT_TRUE(vars) << vars.error().What();
    std::vector<std::string> out;
    for (const auto& v : *vars) out.push_back(v.Key);
    return out;
  }

  SchemaDB db_;
};

INSTANTIATE_TEST_SUITE_P(Paths, TemplateImportTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

TEST_P(TemplateImportTest, UpdateVariablesReplacesAllOrNothing) {
  models::Template t = Stored("t");
  ASSERT_TRUE(Repo()->UpdateVariables(t.UUID, {Var("a"), Var("b")}));
  auto vars = Repo()->GetVariables(t.UUID);
  ASSERT_TRUE(vars);
  ASSERT_EQ(vars->size(), 2u);
  for (const auto& v : *vars) {
    EXPECT_EQ(v.TemplateUUID, t.UUID);
    EXPECT_NE(v.ID, 99u);
    EXPECT_EQ(v.Choices.text(), "[1,2]");
    EXPECT_EQ(v.Regex, "^[0-9]+$");
    EXPECT_EQ(v.MinValue, 1);
    EXPECT_EQ(v.MaxValue, 9);
    EXPECT_TRUE(v.Required);
  }
  EXPECT_EQ(Repo()->GetByID(t.UUID)->Variables.size(), 2u);

  // A duplicate of a unique rowid cannot be forced, so break the second insert
  // with a trigger; the first set must survive.
  ASSERT_TRUE(db_.db().Pool().Exec(
      "CREATE TRIGGER refuse_c BEFORE INSERT ON template_variables WHEN NEW.\"key\" = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_FALSE(Repo()->UpdateVariables(t.UUID, {Var("x"), Var("c")}));
  EXPECT_THAT(Keys(t.UUID), UnorderedElementsAre("a", "b"));

  ASSERT_TRUE(Repo()->UpdateVariables(t.UUID, {}));
  EXPECT_TRUE(Keys(t.UUID).empty());
}

TEST_P(TemplateImportTest, SingleVariableOperations) {
  models::Template t = Stored("t");
  models::TemplateVariable bare;
  bare.TemplateUUID = t.UUID;
  bare.Name = "n";
  bare.Key = "k";
  ASSERT_TRUE(Repo()->CreateVariable(bare));
  if (packaged()) {
    EXPECT_EQ(db_.Scalar("SELECT choices FROM template_variables"), "null");
    EXPECT_EQ(db_.Scalar("SELECT min_value FROM template_variables"), "<NULL>");
    EXPECT_EQ(Repo()->GetVariables(t.UUID)->at(0).Choices.text(), "null");
    // No row is no error and changes nothing.
    models::TemplateVariable ghost = bare;
    ghost.ID = 12345;
    EXPECT_TRUE(Repo()->UpdateVariable(ghost));
    EXPECT_TRUE(Repo()->DeleteVariable(12345));
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM template_variables"), 1);
  } else {
    EXPECT_EQ(bare.Type, "string");
    EXPECT_EQ(db_.Scalar("SELECT choices FROM template_variables"), "<NULL>");
    models::TemplateVariable keyless;
    keyless.TemplateUUID = t.UUID;
    keyless.Name = "n";
    EXPECT_FALSE(Repo()->CreateVariable(keyless));
  }
  models::TemplateVariable stored = Repo()->GetVariables(t.UUID)->at(0);
  stored.Key = "renamed";
  ASSERT_TRUE(Repo()->UpdateVariable(stored));
  EXPECT_THAT(Keys(t.UUID), ElementsAre("renamed"));
  ASSERT_TRUE(Repo()->DeleteVariable(stored.ID));
  EXPECT_TRUE(Keys(t.UUID).empty());
}

TEST_P(TemplateImportTest, CloneCopiesInItsOwnTransaction) {
  models::Template src = Stored("source", R"(["lobby"])");
  ASSERT_TRUE(db_.db().Pool().Exec(
      "UPDATE templates SET required = 1, \"default\" = 1, enabled = 0, description = 'old' WHERE uuid = ?",
      {src.UUID}));
  ASSERT_TRUE(Repo()->UpdateVariables(src.UUID, {Var("a"), Var("b"), Var("c")}));

  auto clone = Repo()->CloneTemplate(src.UUID, "copy", "user-1");
  ASSERT_TRUE(clone) << clone.error().What();
  EXPECT_EQ(clone->Name, "copy");
  EXPECT_EQ(clone->Description, "Clone of source");
  EXPECT_TRUE(clone->Enabled);
  EXPECT_FALSE(clone->Required);
  EXPECT_FALSE(clone->Default);
  EXPECT_EQ(clone->Version, 1);
  EXPECT_EQ(clone->Tags.text(), R"(["lobby"])");
  EXPECT_EQ(db_.Scalar("SELECT created_by || '/' || modified_by || '/' || enabled || required || \"default\" "
                       "FROM templates WHERE uuid = ?",
                       {clone->UUID}),
            "user-1/user-1/100");
  EXPECT_EQ(clone->Variables.size(), packaged() ? 3u : 0u);
  EXPECT_THAT(Keys(clone->UUID), UnorderedElementsAre("a", "b", "c"));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM template_variables WHERE template_uuid = ?", {src.UUID}), 3);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM templates_tags_fts WHERE uuid = ?", {clone->UUID}), 1);

  // A taken name, a missing source, a failing variable copy: nothing remains.
  auto taken = Repo()->CloneTemplate(src.UUID, "copy", "user-1");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().What().find("UNIQUE constraint failed"), std::string::npos);
  auto missing = Repo()->CloneTemplate("no-such", "other", "u");
  ASSERT_FALSE(missing);
  if (packaged()) {
    EXPECT_EQ(missing.error().What().rfind("template not found: ", 0), 0u);
  }
  ASSERT_TRUE(db_.db().Pool().Exec(
      "CREATE TRIGGER refuse_c BEFORE INSERT ON template_variables WHEN NEW.\"key\" = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_FALSE(Repo()->CloneTemplate(src.UUID, "third", "u"));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM templates"), 2);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM template_variables"), 6);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM templates_tags_fts"), 2);
}

TEST_P(TemplateImportTest, UniqueTagsSortedByBytes) {
  auto empty = Repo()->GetAllUniqueTags();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  Stored("t1", R"(["b","a","b"])");
  Stored("t2", R"({"c":1,"a":null})");
  Stored("t3", R"(["",null])");
  Stored("t4", "null");
  Stored("t5", R"("just text")");
  Stored("t6", "[1]");
  Stored("t7", R"(["Zed","zed"])");
  auto tags = Repo()->GetAllUniqueTags();
  ASSERT_TRUE(tags) << tags.error().What();
  EXPECT_THAT(*tags, ElementsAre("Zed", "a", "b", "c", "zed"));
}

TEST_P(TemplateImportTest, ExportReads) {
  models::Template a = Stored("a");
  models::Template b = Stored("b");
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE templates SET created_at = '2020-01-01 00:00:00' WHERE uuid = ?", {a.UUID}));
  Stored("gone");
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE templates SET deleted_at = datetime('now') WHERE name = 'gone'"));
  auto all = Repo()->GetAll();
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& t : *all) names.push_back(t.Name);
  if (packaged()) {
    EXPECT_THAT(names, ElementsAre("b", "a"));
  } else {
    EXPECT_THAT(names, UnorderedElementsAre("a", "b"));
  }
  ASSERT_TRUE(Repo()->UpdateVariables(b.UUID, {Var("x")}));
  auto vars = Repo()->GetTemplateVariables(b.UUID);
  ASSERT_TRUE(vars);
  ASSERT_EQ(vars->size(), 1u);
  EXPECT_EQ(vars->at(0).MaxValue, 9);
  EXPECT_TRUE(Repo()->GetTemplateVariables("unknown")->empty());
}

TEST_P(TemplateImportTest, ImportTransactionCommitsOrUndoesEverything) {
  auto repo = Repo();
  const auto write = [&](orm::DB& tx, const std::string& name) {
    models::Template t;
    t.Name = name;
    t.Type = "generic";
    t.Backend = "netjsonconfig.OpenWrt";
    t.Enabled = false;
    auto st = repo->CreateTx(tx, t);
    EXPECT_TRUE(st) << st.error().What();
    EXPECT_EQ(t.UUID.size(), 36u);
    EXPECT_EQ(t.ValidationStatus, "valid");
    models::TemplateVariable v;
    v.TemplateUUID = t.UUID;
    v.Name = "n";
    v.Key = "k";
    EXPECT_TRUE(repo->CreateVariableTx(tx, v));
    // The transaction sees its own writes.
    auto again = repo->GetByNameTx(tx, name);
    EXPECT_TRUE(again && again->has_value());
    return t;
  };
  {
    auto tx = repo->BeginTransaction();
    ASSERT_TRUE(tx);
    write((*tx)->db(), "rolled");
    ASSERT_TRUE((*tx)->Rollback());
  }
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM templates"), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM template_variables"), 0);

  Stored("taken");
  auto tx = repo->BeginTransaction();
  ASSERT_TRUE(tx);
  orm::DB& db = (*tx)->db();
  models::Template kept = write(db, "kept");
  // A taken name fails that one entry and leaves the transaction usable.
  models::Template dup;
  dup.Name = "taken";
  dup.Type = "generic";
  auto failed = repo->CreateTx(db, dup);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().What().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_FALSE((*tx)->RolledBack());
  auto none = repo->GetByNameTx(db, "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  kept.Description = "updated";
  kept.Version = 7;
  kept.CreatedBy = "someone else";
  ASSERT_TRUE(repo->UpdateTx(db, kept));
  models::Template doomed = write(db, "doomed");
  ASSERT_TRUE(repo->DeleteTemplateTx(db, doomed.UUID));
  ASSERT_TRUE(repo->DeleteTemplateTx(db, doomed.UUID));
  ASSERT_TRUE((*tx)->Commit());

  EXPECT_EQ(db_.Scalar("SELECT description || '/' || version || '/' || enabled || '/' || IFNULL(created_by, '') "
                       "FROM templates WHERE name = 'kept'"),
            "updated/7/0/");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM templates"), 2);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM template_variables"), 1);

  auto wipe = repo->BeginTransaction();
  ASSERT_TRUE(wipe);
  ASSERT_TRUE(repo->DeleteAll((*wipe)->db()));
  ASSERT_TRUE((*wipe)->Commit());
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM templates"), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM template_variables"), 0);
}

TEST_P(TemplateImportTest, CreateTxVersionByPath) {
  auto tx = Repo()->BeginTransaction();
  ASSERT_TRUE(tx);
  models::Template t;
  t.Name = "v0";
  t.Type = "generic";
  t.Backend = "netjsonconfig.OpenWrt";
  ASSERT_TRUE(Repo()->CreateTx((*tx)->db(), t));
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(db_.Scalar("SELECT version FROM templates"), packaged() ? "0" : "1");
  EXPECT_EQ(db_.Scalar("SELECT validation_status FROM templates"), "valid");
}

}  // namespace
}  // namespace qelvar::repository
