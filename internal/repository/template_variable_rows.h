// Hand-written reads and writes of "template_variables" shared by the
// variable, clone and import operations of TemplateRepository. Internal to
// internal/repository.
#pragma once

#include <string_view>
#include <vector>

#include "internal/models/template.h"
#include "platform/core/result.h"
#include "platform/sql/sql.h"

namespace qelvar::repository::rows {

// One INSERT of the variable's columns under `template_uuid`; choices as
// compact JSON or the literal null, absent bounds NULL. `with_times` also
// writes the record's created_at and updated_at.
core::Status InsertVariableRow(sql::Querier& q, std::string_view template_uuid, const models::TemplateVariable& v,
                               bool with_times);
// The variable's values under another template, without id or times.
models::TemplateVariable CopyOfVariable(std::string_view template_uuid, const models::TemplateVariable& v);
// Every variable of the template (all 14 columns); `order` is appended to the query.
core::Result<std::vector<models::TemplateVariable>> ReadVariables(sql::Querier& q, std::string_view template_uuid,
                                                                  std::string_view order);

}  // namespace qelvar::repository::rows
