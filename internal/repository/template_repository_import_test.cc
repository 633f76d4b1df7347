// Variables, cloning, export reads and the import transaction of the template
// store, on both storage paths.
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/repository_testing.h"
#include "internal/repository/template_repository.h"

namespace qelvar::repository {
namespace {

using ::testing::ElementsAre;
using testing::SchemaDB;
using ::testing::UnorderedElementsAre;

// Each test runs once per storage path: the bool parameter reaches the repository as its packaged
// option, true for the hand-written SQL and false for the mapper. Where the two paths are meant to
// differ, a test branches on packaged(); an unbranched check is a promise both paths keep.
class TemplateImportTest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }
  std::shared_ptr<TemplateRepository> Repo() { return NewTemplateRepository(db_.db(), {.packaged = packaged()}); }

  // Create takes t by reference, and the returned copy carries the UUID that later calls need. The
  // check is an EXPECT because a gtest ASSERT can only leave a function that returns void.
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
  // TemplateUUID and ID are decoys: UpdateVariables must put the variable under the template it
  // was called for and let the database number it. The other fields hold distinct non-default
  // values, so a column that is dropped or swapped shows up on reading back.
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
  // GetVariables promises no order, so callers compare with UnorderedElementsAre unless a single
  // row is expected.
  std::vector<std::string> Keys(const std::string& uuid) {
    auto vars = Repo()->GetVariables(uuid);
    EXPECT_TRUE(vars) << vars.error().What();
    std::vector<std::string> out;
    for (const auto& v : *vars) out.push_back(v.Key);
    return out;
  }

  SchemaDB db_;
};

// The label becomes the end of the test name, for example
// Paths/TemplateImportTest.ExportReads/HandWritten for the parameter true.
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
  // GetByID loads the variables along with the template, so the replaced set must be visible there
  // too.
  EXPECT_EQ(Repo()->GetByID(t.UUID)->Variables.size(), 2u);

  // A duplicate of a unique rowid cannot be forced, so break the second insert
  // with a trigger; the first set must survive.
  ASSERT_TRUE(
      db_.db().Pool().Exec("CREATE TRIGGER refuse_c BEFORE INSERT ON template_variables WHEN NEW.\"key\" = 'c' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // By the time "c" is refused, the delete of "a" and "b" and the insert of "x" have already run
  // in the transaction. Only its rollback brings the old pair back.
  EXPECT_FALSE(Repo()->UpdateVariables(t.UUID, {Var("x"), Var("c")}));
  EXPECT_THAT(Keys(t.UUID), UnorderedElementsAre("a", "b"));

  // An empty list is a valid replacement: the delete runs, nothing is inserted, and the template
  // ends up without variables.
  ASSERT_TRUE(Repo()->UpdateVariables(t.UUID, {}));
  EXPECT_TRUE(Keys(t.UUID).empty());
}

TEST_P(TemplateImportTest, SingleVariableOperations) {
  models::Template t = Stored("t");
  // Type, Choices and the limits stay unset to show what each path stores for them.
  models::TemplateVariable bare;
  bare.TemplateUUID = t.UUID;
  bare.Name = "n";
  bare.Key = "k";
  ASSERT_TRUE(Repo()->CreateVariable(bare));
  if (packaged()) {
    // Unset choices are encoded as a JSON document, so the column holds the four-letter text null,
    // while an unset minimum is a real SQL NULL, which Scalar shows as "<NULL>".
    EXPECT_EQ(db_.Scalar("SELECT choices FROM template_variables"), "null");
    EXPECT_EQ(db_.Scalar("SELECT min_value FROM template_variables"), "<NULL>");
    EXPECT_EQ(Repo()->GetVariables(t.UUID)->at(0).Choices.text(), "null");
    // No row is no error and changes nothing.
    models::TemplateVariable ghost = bare;
    ghost.ID = 12345;
    // This holds for the hand-written path only, where an UPDATE matching no row still succeeds.
    // The mapper path would insert the ghost instead, so the check cannot move out of this branch.
    EXPECT_TRUE(Repo()->UpdateVariable(ghost));
    EXPECT_TRUE(Repo()->DeleteVariable(12345));
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM template_variables"), 1);
  } else {
    // The mapper writes its default type back into the caller's object, and its record rules
    // refuse a variable without a key.
    EXPECT_EQ(bare.Type, "string");
    EXPECT_EQ(db_.Scalar("SELECT choices FROM template_variables"), "<NULL>");
    models::TemplateVariable keyless;
    keyless.TemplateUUID = t.UUID;
    keyless.Name = "n";
    EXPECT_FALSE(Repo()->CreateVariable(keyless));
  }
  // Read the row back to learn its ID, since the hand-written insert takes the variable as const
  // and cannot fill it in. Both UpdateVariable and DeleteVariable find the row by that ID.
  models::TemplateVariable stored = Repo()->GetVariables(t.UUID)->at(0);
  stored.Key = "renamed";
  ASSERT_TRUE(Repo()->UpdateVariable(stored));
  EXPECT_THAT(Keys(t.UUID), ElementsAre("renamed"));
  ASSERT_TRUE(Repo()->DeleteVariable(stored.ID));
  EXPECT_TRUE(Keys(t.UUID).empty());
}

TEST_P(TemplateImportTest, CloneCopiesInItsOwnTransaction) {
  models::Template src = Stored("source", R"(["lobby"])");
  // Give the source the opposite of what the clone should get for each flag and the description,
  // so that a plain copy of the row would fail the checks below.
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
  // The last group is three flags run together: enabled 1, required 0, default 0 gives "100".
  // Reading the row itself shows that the stored values agree with the returned object.
  EXPECT_EQ(db_.Scalar("SELECT created_by || '/' || modified_by || '/' || enabled || required || \"default\" "
                       "FROM templates WHERE uuid = ?",
                       {clone->UUID}),
            "user-1/user-1/100");
  // Only the hand-written path returns the copied variables in the clone. The mapper path stores
  // them as well, as the next check shows, but leaves the returned list empty.
  EXPECT_EQ(clone->Variables.size(), packaged() ? 3u : 0u);
  EXPECT_THAT(Keys(clone->UUID), UnorderedElementsAre("a", "b", "c"));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM template_variables WHERE template_uuid = ?", {src.UUID}), 3);
  // The clone inherits the non-empty tags, so it needs its own row in the tag index.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM templates_tags_fts WHERE uuid = ?", {clone->UUID}), 1);

  // A taken name, a missing source, a failing variable copy: nothing remains.
  auto taken = Repo()->CloneTemplate(src.UUID, "copy", "user-1");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().What().find("UNIQUE constraint failed"), std::string::npos);
  auto missing = Repo()->CloneTemplate("no-such", "other", "u");
  ASSERT_FALSE(missing);
  if (packaged()) {
    // The wording of this error is fixed for the hand-written path only; the mapper path just has
    // to fail.
    EXPECT_EQ(missing.error().What().rfind("template not found: ", 0), 0u);
  }
  ASSERT_TRUE(
      db_.db().Pool().Exec("CREATE TRIGGER refuse_c BEFORE INSERT ON template_variables WHEN NEW.\"key\" = 'c' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_FALSE(Repo()->CloneTemplate(src.UUID, "third", "u"));
  // The source and the first clone are the two templates, with three variables and one index row
  // each. Any larger count means one of the three failed clones left something behind.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM templates"), 2);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM template_variables"), 6);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM templates_tags_fts"), 2);
}

TEST_P(TemplateImportTest, UniqueTagsSortedByBytes) {
  auto empty = Repo()->GetAllUniqueTags();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Repeats collapse, both inside one template and across several.
  Stored("t1", R"(["b","a","b"])");
  // An object contributes its keys whatever their values are: "c" appears nowhere else, so its
  // place in the result comes from here.
  Stored("t2", R"({"c":1,"a":null})");
  // This and the next three documents hold no usable tag: an empty string, a null element, a null
  // document, a bare string and a number. They must be skipped without failing the whole read.
  Stored("t3", R"(["",null])");
  Stored("t4", "null");
  Stored("t5", R"("just text")");
  Stored("t6", "[1]");
  Stored("t7", R"(["Zed","zed"])");
  auto tags = Repo()->GetAllUniqueTags();
  ASSERT_TRUE(tags) << tags.error().What();
  // Byte order puts capitals first, so "Zed" (Z is 0x5A) comes before "a" (0x61), and "zed" stays
  // a separate tag at the end. A collation that ignores case would break both.
  EXPECT_THAT(*tags, ElementsAre("Zed", "a", "b", "c", "zed"));
}

TEST_P(TemplateImportTest, ExportReads) {
  models::Template a = Stored("a");
  models::Template b = Stored("b");
  // Backdating "a" makes the order certain; two rows created in the same moment could otherwise
  // tie.
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE templates SET created_at = '2020-01-01 00:00:00' WHERE uuid = ?", {a.UUID}));
  Stored("gone");
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE templates SET deleted_at = datetime('now') WHERE name = 'gone'"));
  auto all = Repo()->GetAll();
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& t : *all) names.push_back(t.Name);
  if (packaged()) {
    // The hand-written path lists the newest first, while no order is required of the mapper. Both
    // leave out the soft-deleted "gone".
    EXPECT_THAT(names, ElementsAre("b", "a"));
  } else {
    EXPECT_THAT(names, UnorderedElementsAre("a", "b"));
  }
  ASSERT_TRUE(Repo()->UpdateVariables(b.UUID, {Var("x")}));
  auto vars = Repo()->GetTemplateVariables(b.UUID);
  ASSERT_TRUE(vars);
  ASSERT_EQ(vars->size(), 1u);
  EXPECT_EQ(vars->at(0).MaxValue, 9);
  // A template that does not exist reads as an empty list, not as an error.
  EXPECT_TRUE(Repo()->GetTemplateVariables("unknown")->empty());
}

TEST_P(TemplateImportTest, ImportTransactionCommitsOrUndoesEverything) {
  auto repo = Repo();
  // Writes one disabled template with one variable through the given transaction handle and
  // returns it with the UUID that CreateTx filled in, 36 characters with the hyphens. Enabled is
  // set to false on purpose: the final read checks that it was stored as 0.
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
    // The block ends the life of this transaction object before the test goes on to write outside
    // it.
    auto tx = repo->BeginTransaction();
    ASSERT_TRUE(tx);
    write((*tx)->db(), "rolled");
    ASSERT_TRUE((*tx)->Rollback());
  }
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM templates"), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM template_variables"), 0);

  // Stored before the transaction opens, so the clash with dup further down is with a row that is
  // already committed.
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
  // The refused insert must not have ended the transaction, since everything up to Commit is
  // written through the same handle.
  EXPECT_FALSE((*tx)->RolledBack());
  auto none = repo->GetByNameTx(db, "nobody");
  // The result has two levels: the outer one says whether the read worked, the inner one whether
  // the name exists. An unknown name is a successful read with no value, which an importer can
  // tell apart from a failing database.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  kept.Description = "updated";
  kept.Version = 7;
  // UpdateTx must leave created_by as it was: the final read expects it empty despite this
  // assignment, while the description and version 7 are stored as given.
  kept.CreatedBy = "someone else";
  ASSERT_TRUE(repo->UpdateTx(db, kept));
  models::Template doomed = write(db, "doomed");
  ASSERT_TRUE(repo->DeleteTemplateTx(db, doomed.UUID));
  // Deleting the same template again finds no row and still succeeds, unlike Delete, which reports
  // "template not found".
  ASSERT_TRUE(repo->DeleteTemplateTx(db, doomed.UUID));
  ASSERT_TRUE((*tx)->Commit());

  EXPECT_EQ(db_.Scalar("SELECT description || '/' || version || '/' || enabled || '/' || IFNULL(created_by, '') "
                       "FROM templates WHERE name = 'kept'"),
            "updated/7/0/");
  // "taken" and "kept" remain. The one variable left belongs to "kept", because deleting "doomed"
  // took its variable along.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM templates"), 2);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM template_variables"), 1);

  auto wipe = repo->BeginTransaction();
  ASSERT_TRUE(wipe);
  ASSERT_TRUE(repo->DeleteAll((*wipe)->db()));
  ASSERT_TRUE((*wipe)->Commit());
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM templates"), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM template_variables"), 0);
}

// The batched create stores, answers and logs each row as CreateTx and then
// CreateVariableTx for each variable would alone, failures included: a
// refused template, a taken name (its statement fails and goes row by row),
// a refused variable, a disabled template.
TEST_P(TemplateImportTest, CreateAllTxActsAsOneByOne) {
  // The plan is to run the entries one by one, record the outcome, undo it, run the same entries
  // as a batch and compare stored rows, statuses, log lines and IDs.
  Stored("taken");
  struct Entry {
    std::string name, type;
    bool enabled;
    std::vector<std::string> keys;  // "" is refused
  };
  // Positions matter, as the last checks address rows 1, 2 and 3 by index. The taken name fails on
  // both paths; the missing type and the empty key are refused by the mapper only.
  const std::vector<Entry> entries = {
      {"a", "generic", true, {"k1", "k2"}}, {"no-type", "", true, {"k"}}, {"taken", "generic", true, {"k"}},
      {"b", "generic", false, {"", "k3"}},  {"c", "generic", true, {}},
  };
  using Row = TemplateRepository::NewTemplateRow;
  // Builds the same input afresh for each run, because the create calls write into the rows. UUIDs
  // and times are fixed so that both runs can be compared exactly.
  const auto rows_of = [&] {
    std::vector<Row> rows;
    for (size_t i = 0; i < entries.size(); ++i) {
      Row& r = rows.emplace_back();
      // The literal has 35 characters and the index adds the last one, so this works for up to ten
      // entries.
      r.tmpl.UUID = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
      r.tmpl.Name = entries[i].name;
      r.tmpl.Type = entries[i].type;
      r.tmpl.Backend = "netjsonconfig.OpenWrt";
      r.tmpl.Enabled = entries[i].enabled;
      r.tmpl.Version = 1;
      r.tmpl.Tags = orm::RawJSON(R"(["x"])");
      r.tmpl.CreatedAt = r.tmpl.UpdatedAt = core::TimePoint(std::chrono::seconds(1700000000));
      for (const auto& k : entries[i].keys) {
        models::TemplateVariable v;
        v.Name = "n" + k;
        v.Key = k;
        v.CreatedAt = v.UpdatedAt = r.tmpl.CreatedAt;
        r.variables.push_back(v);
      }
    }
    return rows;
  };
  // What a line says, without its time and duration; the rate limiter may
  // drop INFO and DEBUG lines, never AUDIT and ERROR ones.
  const auto said = [](const logger::HeldLines& lines) {
    static const std::regex varying(R"("timestamp":"[^"]*",|"duration_ms":[0-9]+,?)");
    std::vector<std::string> out;
    for (const auto& l : lines) {
      // A line may be JSON or bracketed text, so both spellings of the two levels are looked for.
      if (l.text.find(R"("level":"AUDIT")") == std::string::npos &&
          l.text.find(R"("level":"ERROR")") == std::string::npos && l.text.find("[AUDIT]") == std::string::npos &&
          l.text.find("[ERROR]") == std::string::npos) {
        continue;
      }
      out.push_back(std::regex_replace(l.text, varying, ""));
    }
    return out;
  };
  // Renders the tables as one string, each template as name/type/enabled/variables/index rows, in
  // insertion order. IFNULL is needed because group_concat over no rows is NULL, and joining NULL
  // with || would turn the whole line into NULL.
  const auto stored = [&] {
    return db_.Scalar(
        "SELECT group_concat(line, ' | ') FROM (SELECT t.name || '/' || IFNULL(t.type, '') || '/' || t.enabled || '/' "
        "|| IFNULL((SELECT group_concat(v.id || ':' || v.key || ':' || v.type, ',') FROM template_variables v "
        "WHERE v.template_uuid = t.uuid), '') || '/' || (SELECT count(*) FROM templates_tags_fts f "
        "WHERE f.uuid = t.uuid) AS line FROM templates t ORDER BY t.rowid)");
  };
  const auto text = [](const core::Status& st) { return st ? std::string("ok") : st.error().What(); };

  auto one = Repo()->BeginTransaction();
  ASSERT_TRUE(one);
  std::vector<Row> alone = rows_of();
  for (Row& r : alone) {
    {
      // The inner block ends this hold before the variables are created, so the template's lines
      // and those of each variable are kept apart.
      logger::HoldLines hold(&r.created_lines);
      r.created = Repo()->CreateTx((*one)->db(), r.tmpl);
    }
    // Sized before the loop, so a refused template still has an Ok status and an empty line list
    // for each variable that was never tried. The batch has to report the same.
    r.variable_created.assign(r.variables.size(), core::Ok());
    r.variable_lines.assign(r.variables.size(), {});
    for (size_t j = 0; r.created && j < r.variables.size(); ++j) {
      // The single call needs the caller to set the template's UUID. The batch receives the
      // variables without one and must still store them under the right template, or stored()
      // would not list them.
      r.variables[j].TemplateUUID = r.tmpl.UUID;
      logger::HoldLines hold(&r.variable_lines[j]);
      r.variable_created[j] = Repo()->CreateVariableTx((*one)->db(), r.variables[j]);
    }
  }
  ASSERT_TRUE((*one)->Commit());
  const std::string want = stored();
  // Checks that the reference run really stored something, with variable IDs starting at 1; two
  // equal but empty results would prove nothing.
  EXPECT_NE(want.find("a/generic/1/1:k1:"), std::string::npos) << want;

  auto wipe = Repo()->BeginTransaction();
  ASSERT_TRUE(wipe);
  // Removes only the entries and keeps the earlier "taken", so that its name clashes again. For
  // the refused entries there is no row to delete, which is not an error.
  for (const Row& r : alone) ASSERT_TRUE(Repo()->DeleteTemplateTx((*wipe)->db(), r.tmpl.UUID));
  ASSERT_TRUE((*wipe)->Commit());
  // SQLite keeps the highest AUTOINCREMENT value even after the rows are gone. Without the reset
  // the second run would number its variables higher, and both stored() and the ID checks would
  // differ.
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE sqlite_sequence SET seq = 0 WHERE name = 'template_variables'"));

  auto batch = Repo()->BeginTransaction();
  ASSERT_TRUE(batch);
  std::vector<Row> rows = rows_of();
  // The call as a whole succeeds although single entries fail; their outcomes are in the rows.
  ASSERT_TRUE(Repo()->CreateAllTx((*batch)->db(), rows));
  ASSERT_TRUE((*batch)->Commit());
  EXPECT_EQ(stored(), want);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(text(rows[i].created), text(alone[i].created));
    EXPECT_EQ(said(rows[i].created_lines), said(alone[i].created_lines));
    ASSERT_EQ(rows[i].variable_created.size(), alone[i].variable_created.size());
    for (size_t j = 0; j < rows[i].variables.size(); ++j) {
      EXPECT_EQ(text(rows[i].variable_created[j]), text(alone[i].variable_created[j])) << j;
      EXPECT_EQ(said(rows[i].variable_lines[j]), said(alone[i].variable_lines[j])) << j;
      EXPECT_EQ(rows[i].variables[j].ID, alone[i].variables[j].ID) << j;
    }
  }
  EXPECT_FALSE(rows[2].created);
  // The hand-written path has no record rules to refuse the others.
  EXPECT_EQ(static_cast<bool>(rows[1].created), packaged());
  // So the hand-written path accepts the template without a type and the variable with the empty
  // key, while the mapper refuses both.
  EXPECT_EQ(static_cast<bool>(rows[3].variable_created[0]), packaged());
}

// Version is left unset. The hand-written path stores the 0 as it stands, the mapper replaces it
// with 1, and both mark the template as valid.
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
