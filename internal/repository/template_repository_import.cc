// TemplateRepository: cloning, the export reads and the import transaction.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/repository/row_helpers.h"
#include "internal/repository/template_repository.h"
#include "internal/repository/template_variable_rows.h"
#include "platform/core/json_parse.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"

namespace qelvar::repository {
namespace {

using logger::F;

// A full template row, in the order the import and export expect.
constexpr std::string_view kFullColumns =
    "uuid, organization_id, name, description, type, backend, config, default_values, required, \"default\", "
    "enabled, tags, notes, version, validation_status, validation_errors, last_validated_at, created_by, "
    "modified_by, created_at, updated_at";

// The hand-written reads here all select kFullColumns and come through this one mapping, so a
// template looks the same whichever of them fetched it.
models::Template FullRow(const sql::Row& row) { return rows::TemplateFromRow(row, rows::NullDocument::kJsonNull, ""); }

// How the import writes a template's documents on the hand-written path.
struct StoredDocuments {
  std::string config;
  std::string default_values;
  std::string validation_errors;
  std::string tags;
};
// Settles what an absent document becomes in storage: an empty config is written as the text
// "null", empty tags as "[]". The two encoded documents are dereferenced without a check, which
// relies on the non-strict encoding yielding a value.
StoredDocuments DocumentsOf(const models::Template& t) {
  return {t.Config.empty() ? std::string("null") : t.Config.text(),
          *rows::EncodeDocument(t.DefaultValues, /*strict=*/false),
          *rows::EncodeDocument(t.ValidationErrors, /*strict=*/false),
          t.Tags.empty() ? std::string("[]") : t.Tags.text()};
}

// The tags of one stored "tags" value: an array of texts (null counts as
// ""), else the keys of an object; anything else is not a tag list.
core::Result<std::vector<std::string>> TagsOfValue(std::string_view text) {
  const auto parsed = core::ParseJsonOrDiscarded(text);
  if (parsed.is_discarded()) return core::Fail("invalid character looking for beginning of value");
  // A stored JSON null is a valid empty list, so such a row adds no tags and causes no warning.
  if (parsed.is_null()) return std::vector<std::string>{};
  if (parsed.is_array()) {
    std::vector<std::string> out;
    // One element that is neither text nor null disqualifies the whole array: for ["a", 1] the "a"
    // already collected is dropped, the object test below does not match, and the call ends in the
    // error at the bottom.
    bool texts = true;
    for (const auto& e : parsed) {
      if (e.is_null()) {
        out.emplace_back();
      } else if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else {
        texts = false;
        break;
      }
    }
    if (texts) return out;
  }
  if (parsed.is_object()) {
    std::vector<std::string> out;
    // Only the keys count, whatever their values: {"prod": true, "edge": false} gives both "edge"
    // and "prod".
    for (const auto& [key, value] : parsed.items()) out.push_back(key);
    return out;
  }
  return core::Fail(fmt::format("json: cannot unmarshal {} into a map of tags", parsed.type_name()));
}

}  // namespace

// The source is read, and the copy written, in one transaction, so a failure at any step leaves
// neither a template nor a part of its variables. The mapper path loads the source's variables up
// front and returns the clone without filling its Variables; the hand-written path reads them
// after the new template row exists and returns them read back from storage.
Result<models::Template> TemplateRepository::CloneTemplate(std::string_view source_uuid, std::string_view new_name,
                                                           std::string_view user_id) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  log_.Info("克隆模板開始",
            {F("source_id", source_uuid), F("new_name", new_name), F("user_id", user_id), F("is_packaged", packaged)});
  if (packaged) log_.Debug("使用原生 SQL 進行克隆（打包環境）", {F("source_id", source_uuid)});

  auto begun = db_.Begin();
  // From here on the hand-written path prefixes its errors with the step that failed, while the
  // mapper path passes the storage error through unchanged.
  if (!begun) {
    if (packaged) return core::Failf("failed to start transaction: {}", begun.error().What());
    return core::Fail(begun.error());
  }
  orm::TxHandle& handle = **begun;
  orm::DB& tx = handle.db();
  // Every early return below drops the handle, which rolls the clone back.

  models::Template source;
  std::vector<models::TemplateVariable> source_vars;
  if (packaged) {
    // Raw SQL also sees soft-deleted rows, so the condition on deleted_at is what keeps a deleted
    // template from being cloned.
    auto row = tx.Sql().QueryRow(
        fmt::format("SELECT {} FROM templates WHERE uuid = ? AND deleted_at IS NULL", kFullColumns), {source_uuid});
    if (!row) {
      log_.Error("無法查詢源模板", {F("source_id", source_uuid), F("error", row.error())});
      return core::Failf("template not found: {}", row.error().What());
    }
    source = FullRow(*row);
  } else {
    auto found = tx.First<models::Template>(orm::Where("uuid = ?", {sql::Value(source_uuid)}));
    if (!found) return core::Fail(found.error());
    source = std::move(*found);
    auto vars = tx.Find<models::TemplateVariable>(orm::Where("template_uuid = ?", {sql::Value(source_uuid)}));
    if (!vars) return core::Fail(vars.error());
    source_vars = std::move(*vars);
  }

  // The clone is built field by field, not copied whole, so that identity, times, flags and
  // version cannot leak over from the source. A field that is not set here, such as the validation
  // errors or the time of the last validation, keeps its initial value.
  models::Template clone;
  if (auto made = core::AssignUUID(clone.UUID); !made) return core::Fail(made.error());
  clone.Name = std::string(new_name);
  clone.Description = fmt::format("Clone of {}", source.Name);
  clone.Type = source.Type;
  clone.Backend = source.Backend;
  clone.Config = source.Config;
  clone.DefaultValues = source.DefaultValues;
  clone.Tags = source.Tags;
  clone.Notes = source.Notes;
  clone.OrganizationID = source.OrganizationID;
  // A copy must not take over the source's role in template selection: a required default template
  // at version 7 yields a clone that is neither required nor default, at version 1. It is enabled
  // even if the source was disabled, so the mapper path needs no KeepDisabled after its insert.
  clone.Required = false;
  clone.Default = false;
  clone.Enabled = true;
  clone.Version = 1;
  clone.CreatedBy = std::string(user_id);
  clone.ModifiedBy = std::string(user_id);
  // One reading of the clock serves the template and, on the hand-written path, its variables, so
  // they all carry the same creation and update time.
  const core::TimePoint now = core::Now();
  clone.CreatedAt = now;
  clone.UpdatedAt = now;

  if (!packaged) {
    if (auto st = tx.Create(clone); !st) return core::Fail(st.error());
    for (const models::TemplateVariable& v : source_vars) {
      models::TemplateVariable copy = rows::CopyOfVariable(clone.UUID, v);
      if (auto st = tx.Create(copy); !st) return core::Fail(st.error());
    }
    if (auto st = handle.Commit(); !st) return core::Fail(st.error());
    return clone;
  }

  // The validation result is carried over because the config is the same; a source without one
  // counts as "valid".
  clone.ValidationStatus = source.ValidationStatus.empty() ? std::string("valid") : source.ValidationStatus;
  const StoredDocuments docs = DocumentsOf(clone);
  // No prior look-up checks the name: a taken one makes this INSERT fail. The columns
  // validation_errors and last_validated_at are left out and so get their column defaults.
  auto inserted = tx.Sql().Exec(
      "INSERT INTO templates (uuid, organization_id, name, description, type, backend, config, default_values, "
      "required, \"default\", enabled, tags, notes, version, validation_status, created_by, modified_by, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {clone.UUID, clone.OrganizationID, clone.Name, clone.Description, clone.Type, clone.Backend, docs.config,
       docs.default_values, clone.Required, clone.Default, clone.Enabled, docs.tags, clone.Notes, clone.Version,
       clone.ValidationStatus, clone.CreatedBy, clone.ModifiedBy, clone.CreatedAt, clone.UpdatedAt});
  if (!inserted) {
    log_.Error("無法創建克隆模板",
               {F("new_uuid", clone.UUID), F("new_name", clone.Name), F("error", inserted.error())});
    return core::Failf("failed to create clone: {}", inserted.error().What());
  }
  // Runs on the clone's transaction, so the index row is committed or rolled back together with
  // the template. It gets the stored text, "[]" for no tags, and not the possibly empty field of
  // the record.
  ReplaceIndexRow(tx.Sql(), clone.UUID, orm::RawJSON(docs.tags));

  auto vars = rows::ReadVariables(tx.Sql(), source_uuid, "");
  if (!vars) return core::Failf("failed to query variables: {}", vars.error().What());
  // Each variable is a copy, so the new times do not touch the list that was read. They have to be
  // set before the insert, which is told to write the record's times, and the new owner is passed
  // as a separate argument.
  for (models::TemplateVariable v : *vars) {
    v.CreatedAt = now;
    v.UpdatedAt = now;
    if (auto st = rows::InsertVariableRow(tx.Sql(), clone.UUID, v, /*with_times=*/true); !st) {
      return core::Failf("failed to clone variable: {}", st.error().What());
    }
  }
  // A failed read-back only leaves the returned list empty.
  if (auto copied = rows::ReadVariables(tx.Sql(), clone.UUID, "")) clone.Variables = std::move(*copied);

  // Success is logged only after the commit, so that line never reports a clone that was rolled
  // back.
  if (auto st = handle.Commit(); !st) {
    log_.Error("無法提交事務", {F("error", st.error())});
    return core::Failf("failed to commit transaction: {}", st.error().What());
  }
  log_.Info("克隆模板成功（打包環境）",
            {F("source_id", source_uuid), F("new_uuid", clone.UUID), F("new_name", clone.Name),
             F("variables_count", static_cast<int64_t>(clone.Variables.size()))});
  return clone;
}

Result<std::vector<models::Template>> TemplateRepository::GetAll() {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) return db_.Find<models::Template>();
  // The mapper call above asks for no order; only this query promises newest first.
  auto result = db_.Sql().Query(
      fmt::format("SELECT {} FROM templates WHERE deleted_at IS NULL ORDER BY created_at DESC", kFullColumns));
  if (!result) return core::Fail(result.error());
  std::vector<models::Template> out;
  out.reserve(result->size());
  for (const sql::Row& row : *result) out.push_back(FullRow(row));
  return out;
}

// Only the hand-written path sorts, oldest first, and turns a stored "null" in the choices into an
// empty document; the mapper path returns the rows as the mapper gives them.
Result<std::vector<models::TemplateVariable>> TemplateRepository::GetTemplateVariables(std::string_view template_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) {
    return db_.Find<models::TemplateVariable>(orm::Where("template_uuid = ?", {sql::Value(template_uuid)}));
  }
  auto vars = rows::ReadVariables(db_.Sql(), template_uuid, " ORDER BY created_at ASC");
  if (!vars) return vars;
  // Absent choices are no choices here.
  for (models::TemplateVariable& v : *vars) {
    if (v.Choices.text() == "null") v.Choices = orm::RawJSON();
  }
  return vars;
}

// Gathers the tags of both stored forms, arrays and objects, into one set. Rows holding ["b", "a",
// null] and {"a": true} together give "a", "b". With no tags at all the result is an empty list,
// not an error.
Result<std::vector<std::string>> TemplateRepository::GetAllUniqueTags() {
  if (!db_.Valid()) {
    if (Packaged()) log_.Error("無法獲取 SQL DB", {F("error", "database connection is nil")});
    return core::Fail("database connection is nil");
  }
  const bool packaged = Packaged();
  constexpr std::string_view kQuery = "SELECT tags FROM templates WHERE deleted_at IS NULL AND tags IS NOT NULL";
  auto result = packaged ? db_.Sql().Query(kQuery) : db_.Query(kQuery);
  if (!result) {
    if (packaged) log_.Error("SQL 查詢失敗", {F("error", result.error())});
    return core::Fail(result.error());
  }
  // By bytes, upper case sorts before lower case: "Zone" comes before "app", and the two spellings
  // "App" and "app" stay separate tags.
  std::set<std::string> tags;  // std::string orders by bytes
  for (const sql::Row& row : *result) {
    const std::string text = row.Text(0);
    // The query excludes NULL but not an empty text, which is not JSON and would otherwise log a
    // warning for a template that merely has no tags.
    if (text.empty()) continue;
    auto list = TagsOfValue(text);
    // One unreadable row costs only its own tags; the rest of the list is still returned.
    if (!list) {
      if (packaged) log_.Warn("兩種格式都無法解析", {F("json_data", text), F("error", list.error())});
      continue;
    }
    for (std::string& tag : *list) {
      // Drops empty tags, including those TagsOfValue produces for null elements.
      if (!tag.empty()) tags.insert(std::move(tag));
    }
  }
  return std::vector<std::string>(tags.begin(), tags.end());
}

// The caller has to keep the handle alive while it uses its db() and must commit it; dropping it
// uncommitted rolls everything back, as in CloneTemplate.
Result<std::unique_ptr<orm::TxHandle>> TemplateRepository::BeginTransaction() { return db_.Begin(); }

// Deletes rows for good, soft-deleted templates included, since no condition limits it. Variables
// go first so that none is left pointing to a missing template. If the second statement fails, the
// first one's deletions are still pending in the transaction, and only a rollback brings them
// back.
Status TemplateRepository::DeleteAll(orm::DB& tx) {
  if (auto res = tx.Sql().Exec("DELETE FROM template_variables"); !res) {
    return core::Fail(core::Wrap(res.error(), "failed to delete template variables"));
  }
  if (auto res = tx.Sql().Exec("DELETE FROM templates"); !res) {
    return core::Fail(core::Wrap(res.error(), "failed to delete templates"));
  }
  return core::Ok();
}

// Reading through `tx` lets an import find names it has written itself but not yet committed.
Result<std::optional<models::Template>> TemplateRepository::GetByNameTx(orm::DB& tx, std::string_view name) {
  if (!Packaged()) {
    auto found = tx.First<models::Template>(orm::Where("name = ?", {sql::Value(name)}));
    if (!found) {
      if (core::Is(found.error(), core::kRecordNotFound)) return std::optional<models::Template>();
      return core::Fail(found.error());
    }
    return std::optional<models::Template>(std::move(*found));
  }
  auto row = tx.Sql().QueryRow(
      fmt::format("SELECT {} FROM templates WHERE name = ? AND deleted_at IS NULL LIMIT 1", kFullColumns), {name});
  if (!row) {
    // The hand-written counterpart of kRecordNotFound above. Both must be turned into an empty
    // result, or the first import of a new name would look like a failed read.
    if (core::Is(row.error(), sql::kNoRows)) return std::optional<models::Template>();
    return core::Fail(row.error());
  }
  return std::optional<models::Template>(FullRow(*row));
}

namespace {

// What CreateTx fills in before the insert.
Status FillNewTemplate(models::Template& t) {
  if (auto made = core::FillUUID(t.UUID); !made) return core::Fail(made.error());
  // Only zero times and an empty status are replaced, so a second run leaves them alone. This
  // matters in CreateAllTx, which fills the records itself and reaches this again through CreateTx
  // when a chunk is rewritten row by row. An imported creation time is kept, even where the update
  // time is missing and becomes now.
  const core::TimePoint now = core::Now();
  if (t.CreatedAt == core::TimePoint{}) t.CreatedAt = now;
  if (t.UpdatedAt == core::TimePoint{}) t.UpdatedAt = now;
  if (t.ValidationStatus.empty()) t.ValidationStatus = "valid";
  return core::Ok();
}

void FillNewVariable(models::TemplateVariable& v) {
  const core::TimePoint now = core::Now();
  if (v.CreatedAt == core::TimePoint{}) v.CreatedAt = now;
  if (v.UpdatedAt == core::TimePoint{}) v.UpdatedAt = now;
}

// The mapper gives a zero field its column default; a disabled template stays disabled.
Status KeepDisabled(orm::DB& tx, models::Template& t, bool enabled) {
  // `enabled` must be the flag as it was before the insert, because the insert may have put the
  // column default into the record. For a template that came in disabled, the record is set back
  // to false and the stored row is corrected to match.
  if (enabled) return core::Ok();
  t.Enabled = false;
  if (auto res = tx.Exec("UPDATE templates SET enabled = 0 WHERE uuid = ?", {t.UUID}); !res) {
    return core::Fail(res.error());
  }
  return core::Ok();
}

// Rows per multi-row statement: well under SQLite's bound on parameters.
constexpr size_t kRowsPerInsert = 200;

// One record on its way into a multi-row insert, with where its outcome and
// its lines go.
template <typename Rec>
struct Pending {
  // The pointers own nothing: they lead into the caller's rows and their inner vectors, which must
  // not be resized until the inserts are finished.
  Rec* rec;
  Status* outcome;
  logger::HeldLines* lines;
};

// Each record with `single(k)` alone, its lines held as it goes.
template <typename Rec, typename Single>
void CreateEach(const std::vector<Pending<Rec>>& items, Single single) {
  for (size_t k = 0; k < items.size(); ++k) {
    // The hold lasts for one pass of the loop, so each record's log lines land in its own list.
    logger::HoldLines hold(items[k].lines);
    *items[k].outcome = single(k);
  }
}

// Before-hooks, then one INSERT for each chunk of the records they let
// through, then `after(k)` for each written record items[k]. A chunk whose
// INSERT fails is written again record by record with `single(k)`, from the
// records as they were, its lines replaced (when SQLite gave up the
// transaction, each of those fails at once).
template <typename Rec, typename Single, typename After>
void InsertPending(orm::DB& tx, const std::vector<Pending<Rec>>& items, Single single, After after) {
  // Full copies from before the hooks ran. The row-by-row fallback runs the hooks again and must
  // start from these values, not from records that the hooks or the failed insert have already
  // changed.
  std::vector<Rec> originals;
  originals.reserve(items.size());
  std::vector<size_t> passed;
  for (size_t k = 0; k < items.size(); ++k) {
    originals.push_back(*items[k].rec);
    logger::HoldLines hold(items[k].lines);
    *items[k].outcome = tx.BeforeCreate(*items[k].rec);
    // Only indexes are kept, so items, originals and outcomes stay aligned. A record its hook
    // refuses keeps that error as its outcome and never enters a chunk, where it could make the
    // others fail.
    if (*items[k].outcome) passed.push_back(k);
  }
  // Chunks are cut from the records that passed, not from all of them: with 450 records of which 3
  // were refused, the 447 left go in as 200, 200 and 47.
  for (size_t from = 0; from < passed.size(); from += kRowsPerInsert) {
    const size_t to = std::min(passed.size(), from + kRowsPerInsert);
    std::vector<Rec*> chunk;
    for (size_t i = from; i < to; ++i) chunk.push_back(items[passed[i]].rec);
    // The chunk's own error is dropped on purpose, since it does not tell which record caused it;
    // the single writes below find that out.
    const bool written = static_cast<bool>(tx.InsertRows(chunk));
    for (size_t i = from; i < to; ++i) {
      const size_t k = passed[i];
      // The lines held during the before-hook are cleared because the single write runs that hook
      // again and would otherwise report them twice.
      if (!written) {
        *items[k].rec = originals[k];
        items[k].lines->clear();
      }
      logger::HoldLines hold(items[k].lines);
      *items[k].outcome = written ? after(k) : single(k);
    }
  }
}

}  // namespace

// Works in two rounds, first all templates, then the variables of those that were stored, because
// a variable can only be written once its template exists. Failures of single rows go into the
// rows themselves, so a returned success does not mean that each row was stored.
Status TemplateRepository::CreateAllTx(orm::DB& tx, std::vector<NewTemplateRow>& rows) {
  for (auto& row : rows) {
    // These start as success and stay so when the template itself fails, so they mean something
    // only if `created` is a success.
    row.variable_created.assign(row.variables.size(), core::Ok());
    row.variable_lines.assign(row.variables.size(), {});
  }
  std::vector<bool> enabled;
  std::vector<Pending<models::Template>> templates;
  for (auto& row : rows) {
    // Taken before any hook or insert can change the flag, for KeepDisabled later. Entry k here
    // belongs to templates[k] and to rows[k].
    enabled.push_back(row.tmpl.Enabled);
    templates.push_back({&row.tmpl, &row.created, &row.created_lines});
  }
  const auto create_one = [&](size_t k) { return CreateTx(tx, *templates[k].rec); };
  if (Packaged()) {
    CreateEach(templates, create_one);
  } else {
    for (auto& p : templates) {
      // On this path all templates are filled before the first insert, so an error returned here
      // leaves nothing written.
      if (auto st = FillNewTemplate(*p.rec); !st) return st;
    }
    InsertPending(tx, templates, create_one, [&](size_t k) {
      tx.AfterCreate(*templates[k].rec);
      return KeepDisabled(tx, *templates[k].rec, enabled[k]);
    });
  }
  std::vector<Pending<models::TemplateVariable>> variables;
  for (auto& row : rows) {
    if (!row.created) continue;
    for (size_t j = 0; j < row.variables.size(); ++j) {
      // Set only now because a new template may have received its UUID during the first round.
      row.variables[j].TemplateUUID = row.tmpl.UUID;
      variables.push_back({&row.variables[j], &row.variable_created[j], &row.variable_lines[j]});
    }
  }
  // Here k counts through the variables of all stored templates: if two rows bring 2 and 3
  // variables, the second row's first one is k = 2, but k = 0 if the first template failed.
  const auto create_variable = [&](size_t k) { return CreateVariableTx(tx, *variables[k].rec); };
  if (Packaged()) {
    CreateEach(variables, create_variable);
    return core::Ok();
  }
  // The multi-row insert bypasses CreateVariableTx, which fills in the times on the hand-written
  // path, so they are filled here.
  for (auto& p : variables) FillNewVariable(*p.rec);
  InsertPending(tx, variables, create_variable, [&](size_t k) {
    tx.AfterCreate(*variables[k].rec);
    return core::Ok();
  });
  return core::Ok();
}

Status TemplateRepository::CreateTx(orm::DB& tx, models::Template& t) {
  if (auto st = FillNewTemplate(t); !st) return st;
  if (!Packaged()) {
    // Read before Create, which may overwrite the flag with the column default.
    const bool enabled = t.Enabled;
    if (auto st = tx.Create(t); !st) return st;
    return KeepDisabled(tx, t, enabled);
  }
  // The hand-written INSERT runs no record hooks, so the name check is called explicitly, before
  // anything is written.
  if (auto st = t.CheckNewName(); !st) return st;
  const StoredDocuments docs = DocumentsOf(t);
  // The 21 placeholders and the values below follow the order of kFullColumns; a column added
  // there needs a placeholder and a value in the same position here.
  auto res = tx.Sql().Exec(
      fmt::format("INSERT INTO templates ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  kFullColumns),
      {t.UUID,
       t.OrganizationID,
       t.Name,
       t.Description,
       t.Type,
       t.Backend,
       docs.config,
       docs.default_values,
       t.Required,
       t.Default,
       t.Enabled,
       docs.tags,
       t.Notes,
       t.Version,
       t.ValidationStatus,
       docs.validation_errors,
       t.LastValidatedAt,
       t.CreatedBy,
       t.ModifiedBy,
       t.CreatedAt,
       t.UpdatedAt});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// The caller must have set TemplateUUID, since it names the owner on both paths.
Status TemplateRepository::CreateVariableTx(orm::DB& tx, models::TemplateVariable& v) {
  FillNewVariable(v);
  if (!Packaged()) return tx.Create(v);
  return rows::InsertVariableRow(tx.Sql(), v.TemplateUUID, v, /*with_times=*/true);
}

// The update time is always replaced by now, even if the imported record brings its own.
Status TemplateRepository::UpdateTx(orm::DB& tx, models::Template& t) {
  t.UpdatedAt = core::Now();
  if (!Packaged()) {
    // Each column is named with its value, so that a flag turned off or a text made empty is
    // written as well.
    return tx.Updates(t, {{"organization_id", t.OrganizationID},
                          {"name", t.Name},
                          {"description", t.Description},
                          {"type", t.Type},
                          {"backend", t.Backend},
                          {"config", t.Config.Value()},
                          {"default_values", t.DefaultValues.Value()},
                          {"required", t.Required},
                          {"default", t.Default},
                          {"enabled", t.Enabled},
                          {"tags", t.Tags.Value()},
                          {"notes", t.Notes},
                          {"version", t.Version},
                          {"validation_status", t.ValidationStatus},
                          {"validation_errors", t.ValidationErrors.Value()},
                          {"last_validated_at", sql::Value(t.LastValidatedAt)},
                          {"modified_by", t.ModifiedBy}});
  }
  const StoredDocuments docs = DocumentsOf(t);
  auto res = tx.Sql().Exec(
      "UPDATE templates SET organization_id = ?, name = ?, description = ?, type = ?, backend = ?, config = ?, "
      "default_values = ?, required = ?, \"default\" = ?, enabled = ?, tags = ?, notes = ?, version = ?, "
      "validation_status = ?, validation_errors = ?, last_validated_at = ?, modified_by = ?, updated_at = ? "
      "WHERE uuid = ?",
      {t.OrganizationID, t.Name, t.Description, t.Type, t.Backend, docs.config, docs.default_values, t.Required,
       t.Default, t.Enabled, docs.tags, t.Notes, t.Version, t.ValidationStatus, docs.validation_errors,
       t.LastValidatedAt, t.ModifiedBy, t.UpdatedAt, t.UUID});
  // The number of changed rows is not looked at, so an unknown uuid also ends in success here. The
  // condition is on the uuid alone, so a soft-deleted row is updated too and stays deleted.
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// Variables go first, as in DeleteAll, and the same holds on failure: if the template's own delete
// fails, its variables are already gone within the transaction until the caller rolls back.
Status TemplateRepository::DeleteTemplateTx(orm::DB& tx, std::string_view uuid) {
  if (auto res = tx.Sql().Exec("DELETE FROM template_variables WHERE template_uuid = ?", {uuid}); !res) {
    return core::Fail(core::Wrap(res.error(), "failed to delete template variables"));
  }
  auto res = tx.Sql().Exec("DELETE FROM templates WHERE uuid = ?", {uuid});
  if (!res) {
    if (Packaged()) return core::Fail(core::Wrap(res.error(), "failed to delete template"));
    return core::Fail(res.error());
  }
  return core::Ok();
}

}  // namespace qelvar::repository
