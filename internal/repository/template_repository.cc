/*
 * Stores templates over two paths, hand-written SQL when Packaged() says so and the ORM mapper
 * otherwise, and decides this anew in each call. Hand-written reads select a fixed column list,
 * spell out the deleted_at test and build models through TemplateFromRow, while mapper queries
 * leave that test to the mapper. Hand-written writes check the JSON documents first and then
 * refresh the full-text tag index, whose failures are logged but do not fail the write. Tag
 * searches use that index when it exists and otherwise fall back to Select, which also serves the
 * other filtered reads.
 */
#include "internal/repository/template_repository.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/repository/row_helpers.h"
#include "pkg/netjson/document.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"

namespace qelvar::repository {
namespace {

using logger::F;

// The columns every hand-written read of this store selects.
constexpr std::string_view kTemplateColumns =
    "uuid, created_at, updated_at, name, description, type, backend, config, default_values, required, enabled, "
    "tags, notes, organization_id, created_by, modified_by, version, validation_status, \"default\"";

// These conditions are pasted into statements with unqualified column names, so they fit queries
// on templates alone; the join in GetTemplatesByTags writes them out with its alias.
constexpr std::string_view kLive = "deleted_at IS NULL";
constexpr std::string_view kLiveEnabled = "enabled = 1 AND deleted_at IS NULL";

// The columns a client may order the list by.
constexpr std::string_view kOrderable[] = {
    "uuid",       "name",       "description",     "type",       "backend",     "required", "default",
    "enabled",    "notes",      "organization_id", "created_by", "modified_by", "version",  "validation_status",
    "created_at", "updated_at",
};

// The casts to unsigned char are needed because isspace is undefined for negative values, which
// bytes of UTF-8 text can be. A text of nothing but whitespace gives an empty string.
std::string Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The ORDER BY of the list: a listed column, quoted, with an optional
// direction; anything else the default order.
std::string ListOrder(std::string_view ordering) {
  constexpr std::string_view kDefault = "created_at DESC";
  std::string_view column = ordering;
  std::string direction;
  // Splits at the first space and takes all the rest as the direction. "name desc" gives "name"
  // with DESC, while "name desc, uuid" leaves "DESC, UUID", which is no direction and selects the
  // default order.
  if (const size_t space = ordering.find(' '); space != std::string_view::npos) {
    column = ordering.substr(0, space);
    std::string dir(ordering.substr(space + 1));
    for (char& ch : dir) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (dir != "ASC" && dir != "DESC") return std::string(kDefault);
    direction = " " + dir;
  }
  // An ORDER BY column cannot be a bound parameter, so only names from this list reach the SQL
  // text. The comparison is case-sensitive, and quoting is needed because default is an SQL
  // keyword.
  for (std::string_view allowed : kOrderable) {
    if (column == allowed) return sql::QuoteIdent(column) + direction;
  }
  return std::string(kDefault);
}

}  // namespace

namespace rows {

// Parses the document and writes it out again, so stored text is valid JSON; an empty document
// becomes null. With strict off, a broken document also becomes null and the result is always a
// value, which is why callers dereference it without a check.
Result<std::string> EncodeDocument(const orm::RawJSON& doc, bool strict) {
  if (doc.empty()) return std::string("null");
  auto parsed = netjson::ParseDocument(doc.text());
  if (!parsed) {
    if (strict) return core::Fail(parsed.error());
    return std::string("null");
  }
  return core::ToJson(*parsed);
}

}  // namespace rows

namespace {

using rows::EncodeDocument;

// The text is meant for the index only, since the borders between tags are not kept: "guest wifi"
// and "lan" become "guest wifi lan".
std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& t : tags) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// A tag as one full-text phrase: in double quotes, inner quotes doubled.
std::string Phrase(std::string_view tag) {
  // The quotes keep words such as OR or signs such as * inside a tag from being read as query
  // syntax. The tag 5"disk becomes "5""disk".
  std::string out = "\"";
  for (char ch : tag) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

namespace rows {

// Reads the columns by name because its query is a SELECT *, so the column order of the table does
// not matter here.
models::TemplateVariable VariableFromRow(const sql::Row& row) {
  models::TemplateVariable v;
  v.ID = static_cast<uint64_t>(row.Get("id").AsInt());
  v.TemplateUUID = std::string(row.Get("template_uuid").AsText());
  v.Name = std::string(row.Get("name").AsText());
  v.Key = std::string(row.Get("key").AsText());
  v.Type = std::string(row.Get("type").AsText());
  v.Default = std::string(row.Get("default").AsText());
  v.Required = row.Get("required").AsInt() != 0;
  v.Choices = row.Get("choices").is_null() ? orm::RawJSON("null") : rows::Document(row.Get("choices"));
  v.Description = std::string(row.Get("description").AsText());
  v.Regex = std::string(row.Get("regex").AsText());
  // A NULL limit leaves the member at its default instead of being converted to a number.
  if (!row.Get("min_value").is_null()) v.MinValue = row.Get("min_value").AsReal();
  if (!row.Get("max_value").is_null()) v.MaxValue = row.Get("max_value").AsReal();
  v.CreatedAt = rows::Time(row.Get("created_at"));
  v.UpdatedAt = rows::Time(row.Get("updated_at"));
  return v;
}

}  // namespace rows

namespace rows {

// The two extra parameters settle what NULL means: documents chooses between JSON null and an
// absent document for config, default_values and tags, and null_status stands in for a missing
// validation status.
models::Template TemplateFromRow(const sql::Row& row, NullDocument documents, std::string_view null_status) {
  const auto text = [&](std::string_view name) { return std::string(row.Get(name).AsText()); };
  const auto document = [&](std::string_view name) {
    const sql::Value& v = row.Get(name);
    if (v.is_null()) return documents == NullDocument::kJsonNull ? orm::RawJSON("null") : orm::RawJSON();
    return Document(v);
  };
  models::Template t;
  t.UUID = text("uuid");
  t.OrganizationID = text("organization_id");
  t.Name = text("name");
  t.Description = text("description");
  t.Type = text("type");
  t.Backend = text("backend");
  t.Config = document("config");
  t.DefaultValues = document("default_values");
  t.Required = row.Get("required").AsInt() != 0;
  t.Default = row.Get("default").AsInt() != 0;
  t.Enabled = row.Get("enabled").AsInt() != 0;
  t.Tags = document("tags");
  t.Notes = text("notes");
  t.Version = static_cast<int>(row.Get("version").AsInt());
  t.ValidationStatus = row.Get("validation_status").is_null() ? std::string(null_status) : text("validation_status");
  // The column list of this store leaves out validation_errors and last_validated_at, so for rows
  // read through it these two fields depend on what Get gives for a name that was not selected.
  t.ValidationErrors = Document(row.Get("validation_errors"));
  t.LastValidatedAt = OptionalTime(row.Get("last_validated_at"));
  t.CreatedBy = text("created_by");
  t.ModifiedBy = text("modified_by");
  t.CreatedAt = Time(row.Get("created_at"));
  t.UpdatedAt = Time(row.Get("updated_at"));
  return t;
}

// The logger is created on first use and then shared by all repositories; C++ guarantees that this
// happens once even with several threads.
const logger::Logger& TemplateRepositoryLog() {
  static const logger::Logger log = StoreLogger("template_repository");
  return log;
}

}  // namespace rows

// All or nothing: unreadable JSON, a value that is not an array, or a single element that is not a
// string gives an empty list. ["lan", 3] yields no tags, not just "lan".
std::vector<std::string> TagsOf(std::string_view tags_json) {
  if (tags_json.empty() || tags_json == "[]" || tags_json == "null") return {};
  auto parsed = netjson::ParseDocument(tags_json);
  if (!parsed || !parsed->is_array() || parsed->empty()) return {};
  std::vector<std::string> out;
  for (const auto& tag : *parsed) {
    if (!tag.is_string()) return {};
    out.push_back(tag.get<std::string>());
  }
  return out;
}

TemplateRepository::TemplateRepository(orm::DB db, RepositoryOptions options)
    : db_(std::move(db)), options_(options), log_(rows::TemplateRepositoryLog()) {}

std::shared_ptr<TemplateRepository> NewTemplateRepository(orm::DB db, RepositoryOptions options) {
  return std::make_shared<TemplateRepository>(std::move(db), options);
}

// An explicit option wins; only without one does the build mode of the program decide.
bool TemplateRepository::Packaged() const { return options_.packaged.value_or(logger::IsPackaged()); }

// ---------------------------------------------------------------------------
// Single templates

void TemplateRepository::ReplaceIndexRow(sql::Querier& q, std::string_view uuid, const orm::RawJSON& tags) {
  const std::vector<std::string> list = TagsOf(tags.text());
  // Leaves before the delete, so an existing index row stays when the tags are empty. A caller
  // that may be clearing tags has to remove the row itself, as Update does.
  if (list.empty()) return;
  const std::string text = JoinTags(list);
  // Deleting first keeps the index at one row per template. The insert runs only if the delete
  // worked; otherwise the delete's error is carried over, so one check below handles both.
  auto del = q.Exec("DELETE FROM templates_tags_fts WHERE uuid = ?", {uuid});
  auto ins = del ? q.Exec("INSERT INTO templates_tags_fts (uuid, tags_text) VALUES (?, ?)", {uuid, text})
                 : core::Result<sql::ExecResult>(core::Fail(del.error()));
  if (!ins) {
    log_.Warn("更新 FTS5 索引失敗（非致命錯誤）", {F("uuid", uuid), F("error", ins.error())});
    return;
  }
  log_.Debug("已更新 FTS5 索引", {F("uuid", uuid), F("tags_text", text)});
}

// Fills in t as it goes, so the caller gets back the id and, on the packaged path, the timestamps
// and status that were stored. Both paths leave their outcome in st, and the timing and result
// logs after them serve both.
Status TemplateRepository::Create(models::Template& t) {
  const auto start = std::chrono::steady_clock::now();
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (auto made = core::FillUUID(t.UUID); !made) return core::Fail(made.error());
  Status st;
  if (Packaged()) {
    // This st hides the outer one. Returns from these early checks leave before anything is
    // written and skip the timing and failure logs below.
    if (auto st = t.CheckNewName(); !st) return st;
    auto config = EncodeDocument(t.Config, /*strict=*/true);
    if (!config) return core::Fail(config.error());
    // A broken config refuses the template, but broken default values are stored as null.
    const std::string defaults = *EncodeDocument(t.DefaultValues, /*strict=*/false);
    const std::string tags = t.Tags.empty() ? std::string("[]") : t.Tags.text();
    const core::TimePoint now = core::Now();
    // Times set by the caller are kept; only unset ones get the current time, and both then share
    // the same instant.
    if (t.CreatedAt == core::TimePoint{}) t.CreatedAt = now;
    if (t.UpdatedAt == core::TimePoint{}) t.UpdatedAt = now;
    if (t.ValidationStatus.empty()) t.ValidationStatus = "valid";
    log_.Info("即將插入模板",
              {F("uuid", t.UUID), F("name", t.Name), F("organization_id", t.OrganizationID), F("type", t.Type)});
    auto res = db_.Sql().Exec(
        "INSERT INTO templates (uuid, organization_id, name, description, type, backend, config, default_values, "
        "required, \"default\", enabled, tags, notes, version, validation_status, created_by, modified_by, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {t.UUID, t.OrganizationID, t.Name, t.Description, t.Type, t.Backend, *config, defaults, t.Required, t.Default,
         t.Enabled, tags, t.Notes, t.Version, t.ValidationStatus, t.CreatedBy, t.ModifiedBy, t.CreatedAt, t.UpdatedAt});
    if (!res) {
      log_.Error("SQL Insert failed", {F("error", res.error()), F("uuid", t.UUID)});
      st = core::Fail(res.error());
    } else {
      log_.Info("模板插入成功", {F("uuid", t.UUID), F("rows_affected", res->rows_affected)});
      // Runs only after the template row is in. A failure in here is just a warning, so the
      // creation still counts as successful.
      ReplaceIndexRow(db_.Sql(), t.UUID, orm::RawJSON(tags));
    }
  } else {
    // The mapper gives a zero field its column default; a disabled template stays disabled.
    const bool enabled = t.Enabled;
    st = db_.Create(t);
    // The flag was saved before Create, which may write the column default back into t. The second
    // statement puts the stored value right, and the assignment does the same for the caller's
    // object.
    if (st && !enabled) {
      t.Enabled = false;
      if (auto res = db_.Exec("UPDATE templates SET enabled = 0 WHERE uuid = ?", {t.UUID}); !res) {
        st = core::Fail(res.error());
      }
    }
  }
  const int64_t ms = rows::Millis(std::chrono::steady_clock::now() - start);
  // Only times above the threshold count as slow, and the measured span includes the index update.
  // Failed attempts are reported too, since the check comes before the error return.
  if (ms > kSlowQueryThreshold.count()) {
    log_.Warn("慢查詢檢測", {F("operation", "create_template"), F("table", "templates"), F("duration_ms", ms)});
  }
  if (!st) {
    log_.Error("創建模板失敗", {F("operation", "create_template"), F("error", st.error()), F("template_name", t.Name),
                                F("duration_ms", ms)});
    return st;
  }
  log_.Debug("創建模板成功", {F("operation", "create_template"), F("template_uuid", t.UUID), F("template_name", t.Name),
                              F("duration_ms", ms)});
  return core::Ok();
}

// The column name becomes part of the SQL text, so callers must pass a fixed name, as the two
// methods below do; the value is bound.
Result<models::Template> TemplateRepository::ReadOne(std::string_view column, std::string_view value,
                                                     bool with_variables) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const std::string where = fmt::format("{} = ?", column);
  if (!Packaged()) {
    auto t = db_.First<models::Template>(orm::Where(where, {sql::Value(value)}));
    if (!t || !with_variables) return t;
    // On this path a failed variable query fails the whole read, unlike on the packaged path
    // below.
    auto vars = db_.Find<models::TemplateVariable>(orm::Where("template_uuid = ?", {sql::Value(t->UUID)}));
    if (!vars) return core::Fail(vars.error());
    t->Variables = std::move(*vars);
    return t;
  }
  auto row = db_.Sql().QueryRow(
      fmt::format("SELECT {} FROM templates WHERE {} AND {} LIMIT 1", kTemplateColumns, where, kLive), {value});
  if (!row) return core::Fail(row.error());
  // A single read leaves NULL documents absent, whereas the list and selection reads turn them
  // into JSON null.
  models::Template t = rows::TemplateFromRow(*row, rows::NullDocument::kAbsent, "valid");
  if (!with_variables) return t;
  // A failed variable query leaves the template without variables.
  if (auto vars = db_.Sql().Query("SELECT * FROM template_variables WHERE template_uuid = ?", {t.UUID})) {
    for (const sql::Row& v : *vars) t.Variables.push_back(rows::VariableFromRow(v));
  }
  return t;
}

Result<models::Template> TemplateRepository::GetByID(std::string_view uuid) { return ReadOne("uuid", uuid, true); }

// Does not load the variables, so an empty Variables member here does not mean the template has
// none. If several live templates share the name, no order decides which one is returned.
Result<models::Template> TemplateRepository::GetByName(std::string_view name) { return ReadOne("name", name, false); }

// An unknown uuid is not an error on either path: the mapper path stops at a count of zero, and
// the UPDATE below succeeds with no row matched.
Status TemplateRepository::Update(models::Template& t) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) {
    // A missing or deleted row inserts nothing.
    auto live = db_.Count<models::Template>(orm::Where("uuid = ?", {sql::Value(t.UUID)}));
    if (!live) return core::Fail(live.error());
    // Stops before Save, which could otherwise insert a row for an unknown uuid.
    if (*live == 0) return core::Ok();
    return db_.Save(t);
  }
  auto config = EncodeDocument(t.Config, /*strict=*/true);
  if (!config) return core::Fail(config.error());
  const std::string defaults = *EncodeDocument(t.DefaultValues, /*strict=*/false);
  const std::string tags = t.Tags.empty() ? std::string("[]") : t.Tags.text();
  // Unlike in Create, a time set by the caller is replaced. The statement does not touch
  // created_at and created_by, so these keep their stored values whatever t holds.
  t.UpdatedAt = core::Now();
  auto res = db_.Sql().Exec(
      "UPDATE templates SET name = ?, description = ?, type = ?, backend = ?, config = ?, default_values = ?, "
      "required = ?, \"default\" = ?, enabled = ?, tags = ?, notes = ?, organization_id = ?, modified_by = ?, "
      "version = ?, validation_status = ?, updated_at = ? WHERE uuid = ?",
      {t.Name, t.Description, t.Type, t.Backend, *config, defaults, t.Required, t.Default, t.Enabled, tags, t.Notes,
       t.OrganizationID, t.ModifiedBy, t.Version, t.ValidationStatus, t.UpdatedAt, t.UUID});
  if (!res) return core::Fail(res.error());
  // Needed although ReplaceIndexRow deletes as well: that method does nothing for an empty tag
  // list, so after an edit from ["lan"] to [] the template would still be found under lan.
  if (auto del = db_.Sql().Exec("DELETE FROM templates_tags_fts WHERE uuid = ?", {t.UUID}); !del) {
    log_.Warn("刪除舊 FTS5 索引失敗（非致命錯誤）", {F("uuid", t.UUID), F("error", del.error())});
  }
  ReplaceIndexRow(db_.Sql(), t.UUID, orm::RawJSON(tags));
  return core::Ok();
}

// Removes the row for good on both paths instead of marking it deleted. The check, the variables
// and the template share one transaction, so they go together.
Status TemplateRepository::Delete(std::string_view uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  return db_.Transaction([&](orm::DB& tx) -> Status {
    sql::Querier& q = tx.Sql();
    // A template already marked as deleted counts as not found, so its row and variables stay
    // untouched.
    auto count = q.QueryRow("SELECT COUNT(*) FROM templates WHERE uuid = ? AND deleted_at IS NULL", {uuid});
    if (!count) return core::Fail(count.error());
    if (count->Int(0) == 0) return core::Fail("template not found");
    if (auto vars = q.Exec("DELETE FROM template_variables WHERE template_uuid = ?", {uuid}); !vars) {
      return core::Fail(vars.error());
    }
    if (packaged) {
      // A failed index delete is only logged, and the removal of the template goes on.
      if (auto fts = q.Exec("DELETE FROM templates_tags_fts WHERE uuid = ?", {uuid}); !fts) {
        log_.Warn("刪除 FTS5 索引失敗（非致命錯誤）", {F("uuid", uuid), F("error", fts.error())});
      }
      auto del = q.Exec("DELETE FROM templates WHERE uuid = ?", {uuid});
      if (!del) return core::Fail(del.error());
      if (del->rows_affected == 0) return core::Fail("template not found or already deleted");
      return core::Ok();
    }
    auto t = tx.First<models::Template>(orm::Where("uuid = ?", {sql::Value(uuid)}));
    if (!t) return core::Fail("template not found or already deleted");
    // The plain mapper delete would only mark the row; this one matches the DELETE of the packaged
    // path.
    return tx.HardDelete(*t);
  });
}

// Builds one set of conditions for both paths, counts all matches and then reads the requested
// page. The total therefore covers every page, not only the rows returned.
Result<std::pair<std::vector<models::Template>, int64_t>> TemplateRepository::List(
    const models::TemplateListParams& p) {
  const auto start = std::chrono::steady_clock::now();
  // Measures anew at each call, so the log entries show the time up to the point where they are
  // written.
  const auto since = [&start] { return rows::Millis(std::chrono::steady_clock::now() - start); };
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // These two lists must grow in step: every ? added to a condition needs its value appended to
  // args in the same order.
  std::vector<std::string> conditions;
  std::vector<sql::Value> args;
  if (!p.Search.empty()) {
    conditions.emplace_back("(name LIKE ? OR description LIKE ?)");
    // The search text may stand anywhere in name or description: "core" becomes "%core%", bound
    // once for each column. The signs % and _ in it keep their LIKE meaning.
    const std::string pattern = "%" + p.Search + "%";
    args.emplace_back(pattern);
    args.emplace_back(pattern);
  }
  // This reserved value asks for templates without tags and accepts each form in which the column
  // can hold none.
  if (p.Tags == "_no_tags_") {
    conditions.emplace_back("(tags IS NULL OR tags = '{}' OR tags = 'null' OR tags = '[]')");
  } else if (!p.Tags.empty()) {
    std::string tests;
    size_t from = 0;
    while (from <= p.Tags.size()) {
      // Without a further comma find gives npos, which min cuts to the length. "lan, wan" has
      // length 8: the first round takes 0 to 3, the second 4 to 8, and from = 9 ends the loop.
      const size_t comma = std::min(p.Tags.find(',', from), p.Tags.size());
      const std::string tag = Trim(std::string_view(p.Tags).substr(from, comma - from));
      // Must come before the continue below, or an empty piece such as the one in "lan,,wan" would
      // repeat forever.
      from = comma + 1;
      if (tag.empty()) continue;
      if (!tests.empty()) tests += " OR ";
      tests += "EXISTS (SELECT 1 FROM json_each(tags) WHERE value = ?)";
      args.emplace_back(tag);
    }
    // The brackets hold the OR tests together once they are joined with AND. A text of only commas
    // and spaces adds no condition, so it does not filter.
    if (!tests.empty()) conditions.push_back("(" + tests + ")");
  }
  if (!p.ValidationStatus.empty()) {
    conditions.emplace_back("validation_status = ?");
    args.emplace_back(p.ValidationStatus);
  }
  // Any other text, the empty one included, means no filter.
  if (p.Default == "true" || p.Default == "false")
    conditions.push_back(p.Default == "true" ? "\"default\" = 1" : "\"default\" = 0");
  if (p.Required == "true" || p.Required == "false")
    conditions.push_back(p.Required == "true" ? "required = 1" : "required = 0");
  std::string where(kLive);
  for (const std::string& c : conditions) where += " AND " + c;
  const std::string order = ListOrder(p.Ordering);
  const int64_t page_size = p.PageSize;
  // Pages count from 1: page 3 with 20 rows gives (3 - 1) * 20 = 40 rows to skip. The cast makes
  // the multiplication 64-bit, so a high page number does not overflow an int.
  const int64_t offset = (static_cast<int64_t>(p.Page) - 1) * page_size;
  const bool packaged = Packaged();

  // Both branches run the same SQL with the deleted_at test written out, because a raw statement
  // gets no help from the mapper.
  auto count = packaged ? db_.Sql().QueryRow(fmt::format("SELECT COUNT(*) FROM templates WHERE {}", where), args)
                        : db_.QueryRow(fmt::format("SELECT COUNT(*) FROM templates WHERE {}", where), args);
  if (!count) {
    log_.Error("統計模板數量失敗",
               {F("operation", "count_templates"), F("error", count.error()), F("duration_ms", since())});
    return core::Fail(count.error());
  }
  const int64_t total = count->Int(0);
  std::vector<models::Template> page;
  Status read;
  if (packaged) {
    // The limits go into a copy behind the filter values, matching the place of their ? at the end
    // of the statement.
    std::vector<sql::Value> page_args = args;
    page_args.emplace_back(page_size);
    page_args.emplace_back(offset);
    auto result = db_.Sql().Query(
        fmt::format("SELECT {} FROM templates WHERE {} ORDER BY {} LIMIT ? OFFSET ?", kTemplateColumns, where, order),
        page_args);
    if (result) {
      for (const sql::Row& row : *result)
        page.push_back(rows::TemplateFromRow(row, rows::NullDocument::kJsonNull, "valid"));
    } else {
      read = core::Fail(result.error());
    }
  } else {
    orm::Query q;
    std::string mapper_where;
    // Built again from the conditions without the deleted_at test, and left out entirely when
    // there is no filter.
    for (const std::string& c : conditions) mapper_where += (mapper_where.empty() ? "" : " AND ") + c;
    if (!mapper_where.empty()) q.Where(mapper_where, args);
    q.Order(order).Limit(page_size).Offset(offset);
    auto found = db_.Find<models::Template>(q);
    if (found) {
      page = std::move(*found);
    } else {
      read = core::Fail(found.error());
    }
  }
  if (!read) {
    log_.Error("查詢模板列表失敗", {F("operation", "list_templates"), F("error", read.error()),
                                    F("duration_ms", since()), F("page", p.Page), F("page_size", p.PageSize)});
    return core::Fail(read.error());
  }
  // The time covers both the count and the page read. The entry also gives the number of rows
  // found and returned, which helps to tell a large table from a slow query.
  if (since() > 500) {
    log_.Warn("模板列表查詢異常緩慢", {F("duration_ms", since()), F("threshold_ms", 500), F("total_records", total),
                                       F("returned_records", static_cast<int64_t>(page.size())), F("page", p.Page)});
  }
  return std::make_pair(std::move(page), total);
}

// ---------------------------------------------------------------------------
// Selection

Result<std::vector<models::Template>> TemplateRepository::Select(std::string_view condition,
                                                                 std::vector<sql::Value> args) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // The brackets matter: with "a OR b" a bare condition would read as (enabled = 1 AND a) OR b and
  // let disabled templates through. The condition is SQL text, so outside values belong in args.
  if (!Packaged()) return db_.Find<models::Template>(orm::Where(fmt::format("enabled = 1 AND ({})", condition), args));
  auto result = db_.Sql().Query(
      fmt::format("SELECT {} FROM templates WHERE {} AND ({})", kTemplateColumns, kLiveEnabled, condition), args);
  if (!result) return core::Fail(result.error());
  std::vector<models::Template> out;
  out.reserve(result->size());
  for (const sql::Row& row : *result) out.push_back(rows::TemplateFromRow(row, rows::NullDocument::kJsonNull, "valid"));
  return out;
}

Result<std::vector<models::Template>> TemplateRepository::GetDefaultTemplates() {
  // The column name is quoted because default is an SQL keyword.
  return Select("\"default\" = 1", {});
}

Result<std::vector<models::Template>> TemplateRepository::GetRequiredTemplates() { return Select("required = 1", {}); }

Result<std::vector<models::Template>> TemplateRepository::GetTemplatesByType(std::string_view type) {
  return Select("type = ?", {sql::Value(type)});
}

Result<std::vector<models::Template>> TemplateRepository::GetTemplatesByOrganization(std::string_view organization_id) {
  return Select("organization_id = ?", {sql::Value(organization_id)});
}

// Finds enabled templates that carry at least one of the tags. Blank tags are dropped first, and
// if none remain the answer is an empty list, given before the database handle is even checked.
Result<std::vector<models::Template>> TemplateRepository::GetTemplatesByTags(const std::vector<std::string>& tags) {
  std::vector<std::string> wanted;
  for (const std::string& tag : tags) {
    std::string t = Trim(tag);
    if (!t.empty()) wanted.push_back(std::move(t));
  }
  if (wanted.empty()) return std::vector<models::Template>{};
  if (!db_.Valid()) return core::Fail("database connection is nil");
  std::string membership;
  std::vector<sql::Value> args;
  for (const std::string& t : wanted) {
    if (!membership.empty()) membership += " OR ";
    membership += "EXISTS (SELECT 1 FROM json_each(tags) WHERE value = ?)";
    args.emplace_back(t);
  }
  if (!Packaged()) return Select(membership, args);

  // Stays false when the check itself fails, so an error there leads to the slower search and not
  // to a failed call.
  bool indexed = false;
  auto exists =
      db_.Sql().QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='templates_tags_fts'");
  if (!exists) {
    log_.Error("檢查 FTS5 索引失敗", {F("error", exists.error())});
  } else {
    indexed = exists->Int(0) > 0;
  }
  const nlohmann::json tag_list = tags;
  if (indexed) {
    std::string match;
    // The tags lan and guest wifi give "lan" OR "guest wifi", so one matching phrase is enough.
    for (const std::string& t : wanted) match += (match.empty() ? "" : " OR ") + Phrase(t);
    log_.Debug("執行 FTS5 查詢（Templates）", {F("tags", tag_list), F("match_query", match)});
    std::string columns;
    // Puts the alias before each name, turning "uuid, created_at" into "t.uuid, t.created_at"; the
    // join needs this because both tables have a uuid. The step of 2 skips the comma and the
    // space, and after the last name it ends the loop.
    for (size_t from = 0; from < kTemplateColumns.size();) {
      const size_t comma = std::min(kTemplateColumns.find(", ", from), kTemplateColumns.size());
      columns += (columns.empty() ? "t." : ", t.") + std::string(kTemplateColumns.substr(from, comma - from));
      from = comma + 2;
    }
    // The index is searched for phrases in the joined tag text, while the json_each test compares
    // whole tags, so the two searches need not agree in every case.
    auto result =
        db_.Sql().Query(fmt::format("SELECT {} FROM templates t INNER JOIN templates_tags_fts fts ON t.uuid = fts.uuid "
                                    "WHERE t.enabled = 1 AND t.deleted_at IS NULL AND fts.tags_text MATCH ?",
                                    columns),
                        {match});
    // A successful search is final even when it finds nothing; only an error leads on to the
    // search below.
    if (result) {
      std::vector<models::Template> out;
      for (const sql::Row& row : *result) {
        models::Template t = rows::TemplateFromRow(row, rows::NullDocument::kJsonNull, "valid");
        // One index row per template, but a stale duplicate must not list it twice.
        if (std::none_of(out.begin(), out.end(), [&](const models::Template& o) { return o.UUID == t.UUID; })) {
          out.push_back(std::move(t));
        }
      }
      log_.Debug("FTS5 查詢完成（Templates）", {F("template_count", static_cast<int64_t>(out.size()))});
      return out;
    }
    log_.Warn("FTS5 查詢失敗，降級為傳統查詢", {F("error", result.error())});
  } else {
    log_.Warn("FTS5 索引不存在，使用傳統 json_each 查詢（性能較差）", {F("tags", tag_list)});
  }
  // Reached when the index is absent, could not be checked or failed. The conditions and arguments
  // were prepared above, before the index was tried.
  auto out = Select(membership, args);
  if (!out) log_.Error("SQL 查詢失敗", {F("error", out.error())});
  return out;
}

Result<std::vector<models::Template>> TemplateRepository::GetGroupTemplates(std::string_view) {
  return std::vector<models::Template>{};
}

// Runs a query with a single argument and collects the first column as text. NULL values are
// dropped, so the list can be shorter than the number of rows.
Result<std::vector<std::string>> TemplateRepository::Column(std::string_view query, std::string_view arg) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  auto result = Packaged() ? db_.Sql().Query(query, {arg}) : db_.Query(query, {arg});
  if (!result) return core::Fail(result.error());
  std::vector<std::string> out;
  for (const sql::Row& row : *result) {
    if (!row.IsNull(0)) out.push_back(row.Text(0));
  }
  return out;
}

// Reads only the link table, so it does not check whether the group itself is still live.
Result<std::vector<std::string>> TemplateRepository::GetDeviceGroupUUIDsByTemplateUUID(std::string_view template_uuid) {
  return Column("SELECT device_group_uuid FROM device_group_templates WHERE template_uuid = ?", template_uuid);
}

// Calling this for each group from the method above gives the devices a template reaches; a device
// in two of those groups shows up in both lists.
Result<std::vector<std::string>> TemplateRepository::GetDeviceUUIDsByGroupUUID(std::string_view group_uuid) {
  return Column("SELECT device_uuid FROM device_group_members WHERE device_group_uuid = ?", group_uuid);
}

}  // namespace qelvar::repository
