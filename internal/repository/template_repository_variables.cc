// TemplateRepository: the typed variables of a template ("template_variables").
#include "internal/repository/template_repository.h"

#include "internal/repository/row_helpers.h"
#include "internal/repository/template_variable_rows.h"
#include "platform/sql/sql.h"

namespace qelvar::repository {

namespace rows {

// The row goes under the template_uuid argument; v.TemplateUUID is not looked at, which lets
// callers store variables taken from another template. The ID is left to the database and, v being
// const, is not reported back. Without with_times the two time columns are not named, so the
// table's own defaults apply.
Status InsertVariableRow(sql::Querier& q, std::string_view template_uuid, const models::TemplateVariable& v,
                         bool with_times) {
  // Unset choices are encoded as the JSON text null, so the column does not become SQL NULL on
  // this path.
  const std::string choices = *EncodeDocument(v.Choices, /*strict=*/false);
  Result<sql::ExecResult> res;
  if (with_times) {
    res = q.Exec(
        "INSERT INTO template_variables (template_uuid, name, \"key\", type, \"default\", required, choices, "
        "description, regex, min_value, max_value, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {template_uuid, v.Name, v.Key, v.Type, v.Default, v.Required, choices, v.Description, v.Regex, v.MinValue,
         v.MaxValue, v.CreatedAt, v.UpdatedAt});
  } else {
    res = q.Exec(
        "INSERT INTO template_variables (template_uuid, name, \"key\", type, \"default\", required, choices, "
        "description, regex, min_value, max_value) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {template_uuid, v.Name, v.Key, v.Type, v.Default, v.Required, choices, v.Description, v.Regex, v.MinValue,
         v.MaxValue});
  }
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// Leaves out ID, CreatedAt and UpdatedAt, so that creating the copy makes a new row. With the old
// ID it could collide with the row it was copied from.
models::TemplateVariable CopyOfVariable(std::string_view template_uuid, const models::TemplateVariable& v) {
  models::TemplateVariable copy;
  copy.TemplateUUID = std::string(template_uuid);
  copy.Name = v.Name;
  copy.Key = v.Key;
  copy.Type = v.Type;
  copy.Default = v.Default;
  copy.Required = v.Required;
  copy.Choices = v.Choices;
  copy.Description = v.Description;
  copy.Regex = v.Regex;
  copy.MinValue = v.MinValue;
  copy.MaxValue = v.MaxValue;
  return copy;
}

// The order text is appended to the statement as it stands, right after the placeholder. It must
// therefore begin with a blank, as in " ORDER BY id", and must be fixed text, never a value from a
// request. An empty string leaves the row order to the database.
Result<std::vector<models::TemplateVariable>> ReadVariables(sql::Querier& q, std::string_view template_uuid,
                                                            std::string_view order) {
  auto result = q.Query(
      "SELECT id, template_uuid, name, \"key\", type, \"default\", required, choices, description, regex, "
      "min_value, max_value, created_at, updated_at FROM template_variables WHERE template_uuid = ?" +
          std::string(order),
      {template_uuid});
  if (!result) return core::Fail(result.error());
  std::vector<models::TemplateVariable> out;
  out.reserve(result->size());
  for (const sql::Row& row : *result) out.push_back(VariableFromRow(row));
  return out;
}

}  // namespace rows

// The mapper path may write defaults into v, such as the type "string", while the hand-written
// path leaves v untouched. Callers that need the new ID on both paths have to read the row back.
Status TemplateRepository::CreateVariable(models::TemplateVariable& v) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (Packaged()) return rows::InsertVariableRow(db_.Sql(), v.TemplateUUID, v, /*with_times=*/false);
  return db_.Create(v);
}

Status TemplateRepository::UpdateVariables(std::string_view template_uuid,
                                           const std::vector<models::TemplateVariable>& variables) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  // Returning a failed status from the callback rolls everything back, so a refused variable also
  // restores the set deleted at the start. All statements must go through tx; one sent through db_
  // would not be part of this.
  return db_.Transaction([&](orm::DB& tx) -> Status {
    // The delete has to come first, as it would otherwise remove the new rows too.
    if (auto del = tx.Sql().Exec("DELETE FROM template_variables WHERE template_uuid = ?", {template_uuid}); !del) {
      return core::Fail(del.error());
    }
    for (const models::TemplateVariable& v : variables) {
      if (packaged) {
        if (auto st = rows::InsertVariableRow(tx.Sql(), template_uuid, v, /*with_times=*/false); !st) return st;
        continue;
      }
      // Create needs an object it can modify, and the caller's list is const. The copy also sheds
      // any ID the caller passed in and takes on this template's UUID.
      models::TemplateVariable copy = rows::CopyOfVariable(template_uuid, v);
      if (auto st = tx.Create(copy); !st) return st;
    }
    return core::Ok();
  });
}

Result<std::vector<models::TemplateVariable>> TemplateRepository::GetVariables(std::string_view template_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) {
    return db_.Find<models::TemplateVariable>(orm::Where("template_uuid = ?", {sql::Value(template_uuid)}));
  }
  auto vars = rows::ReadVariables(db_.Sql(), template_uuid, "");
  if (!vars) return vars;
  // The hand-written read carries no times.
  for (models::TemplateVariable& v : *vars) v.CreatedAt = v.UpdatedAt = core::TimePoint{};
  return vars;
}

Status TemplateRepository::UpdateVariable(models::TemplateVariable& v) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) {
    auto st = db_.Save(v);
    // A variable that is not stored yet is created here, whereas the UPDATE of the hand-written
    // path matches no row and reports success without storing anything.
    if (!st && core::Is(st.error(), core::kRecordNotFound)) return db_.Create(v);
    return st;
  }
  const std::string choices = *rows::EncodeDocument(v.Choices, /*strict=*/false);
  // Neither template_uuid nor updated_at is set, so this statement cannot move a variable to
  // another template and does not itself record the time of the change.
  auto res = db_.Sql().Exec(
      "UPDATE template_variables SET name = ?, \"key\" = ?, type = ?, \"default\" = ?, required = ?, choices = ?, "
      "description = ?, regex = ?, min_value = ?, max_value = ? WHERE id = ?",
      {v.Name, v.Key, v.Type, v.Default, v.Required, choices, v.Description, v.Regex, v.MinValue, v.MaxValue,
       static_cast<int64_t>(v.ID)});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

Status TemplateRepository::DeleteVariable(uint64_t id) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (Packaged()) {
    auto res = db_.Sql().Exec("DELETE FROM template_variables WHERE id = ?", {static_cast<int64_t>(id)});
    if (!res) return core::Fail(res.error());
    return core::Ok();
  }
  // The mapper path loads the record before deleting it. A missing one counts as success, to agree
  // with the plain DELETE above, which does not mind matching no row; other read errors are passed
  // on.
  auto found = db_.Get<models::TemplateVariable>(sql::Value(static_cast<int64_t>(id)));
  if (!found)
    return core::Is(found.error(), core::kRecordNotFound) ? core::Ok() : core::Status(core::Fail(found.error()));
  return db_.HardDelete(*found);
}

}  // namespace qelvar::repository
