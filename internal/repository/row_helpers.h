// Helpers of the hand-written SQL paths of the configuration and template
// stores: reading stored values with the NULL rules of those paths, the
// not-found mapping, and the template columns both stores read. Internal to
// internal/repository.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/models/template.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"
#include "platform/sql/sql.h"

namespace qelvar::repository::rows {

// "no rows" becomes the shared not-found error; anything else passes.
inline core::Result<sql::Row> NotFoundIfNone(core::Result<sql::Row> row) {
  if (!row && core::Is(row.error(), sql::kNoRows)) return core::Fail(core::kRecordNotFound);
  return row;
}

// A stored time in any form the writers leave; NULL or anything else is the zero time.
inline core::TimePoint Time(const sql::Value& v) {
  auto t = sql::ParseTimeValue(v.Ref());
  return t ? *t : core::TimePoint{};
}
inline std::optional<core::TimePoint> OptionalTime(const sql::Value& v) {
  if (v.is_null()) return std::nullopt;
  return Time(v);
}

// A stored document; NULL is no document.
inline orm::RawJSON Document(const sql::Value& v) {
  if (v.is_null()) return {};
  return orm::RawJSON(std::string(v.AsText()));
}

inline int64_t Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A document as the hand-written writers bind it: its text, or `absent` when empty.
inline sql::Value DocumentValue(const orm::RawJSON& doc, sql::Value absent) {
  if (doc.empty()) return absent;
  return sql::Value(doc.text());
}

// How a NULL document column of "templates" reads.
enum class NullDocument { kAbsent, kJsonNull };

// A template from the named columns of `row` (columns the query did not
// select stay empty). Booleans from integers; NULL text reads empty, a NULL
// validation_status reads `null_status`.
models::Template TemplateFromRow(const sql::Row& row, NullDocument documents, std::string_view null_status);

// A template document as the hand-written writers store it: compact JSON,
// or "null" when the record holds none. `strict`: text that is not JSON fails.
core::Result<std::string> EncodeDocument(const orm::RawJSON& doc, bool strict);
// A variable from a "template_variables" row: NULL choices read as the JSON
// literal null, NULL bounds as none.
models::TemplateVariable VariableFromRow(const sql::Row& row);

// A store's module logger: INFO, JSON, console, slow-query 100 ms.
logger::Logger StoreLogger(std::string_view module);
const logger::Logger& ConfigRepositoryLog();
const logger::Logger& TemplateRepositoryLog();

}  // namespace qelvar::repository::rows
