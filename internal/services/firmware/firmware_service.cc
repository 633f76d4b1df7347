// FirmwareService: one implementation of hand-written SQL for both modes;
// the mode decides only what a caller can tell apart (the not-found text and
// the name check of a new category).
#include "internal/services/firmware/firmware_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/services/firmware/upgraders/upgrader.h"
#include "platform/core/fd.h"
#include "platform/core/json_writer.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"

namespace qelvar::services {
namespace {

namespace fs = std::filesystem;
using core::Fail;
using core::Result;
using core::Status;
using logger::F;
using models::DeviceFirmware;
using models::FirmwareBuild;
using models::FirmwareCategory;
using models::FirmwareImage;

// A page never reads more rows than this, whatever size is asked for.
constexpr int64_t kMaxPageRows = 1000;

// The error depends on the mode, so a caller that tells "not found" from other failures must
// expect either one. UploadFirmwareImage swaps it for a fixed record-not-found error with its own
// text.
core::Error NotFound() { return logger::IsPackaged() ? core::Error(sql::kNoRows) : core::Error(core::kRecordNotFound); }

// Only ASCII letters change. Other bytes, including those of multi-byte characters, pass through
// untouched, whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "column", "column ASC" or "column desc" of the allowed columns; else empty.
std::string AcceptedOrdering(std::string_view ordering, const std::vector<std::string_view>& columns) {
  // Splits at the first blank only. "name desc" gives the column "name" and the direction "desc",
  // while "name  desc" with two blanks gives the direction " desc" and is refused further down.
  const size_t blank = ordering.find(' ');
  const std::string_view column = ordering.substr(0, blank);
  bool known = false;
  // The result is pasted into the SQL text, because an ORDER BY column cannot be a bound
  // parameter. The exact, case-sensitive match against the list is what keeps other text out of
  // the statement.
  for (auto c : columns) known = known || c == column;
  if (!known) return {};
  if (blank == std::string_view::npos) return std::string(column);
  const std::string dir = Lower(ordering.substr(blank + 1));
  if (dir != "asc" && dir != "desc") return {};
  // The direction is rewritten from fixed words and not copied from the input, so "name DeSc"
  // comes out as "name DESC".
  return std::string(column) + " " + (dir == "asc" ? "ASC" : "DESC");
}

// The LIMIT and OFFSET of one page, bound as the last two arguments of a list statement.
struct Paging {
  int64_t limit = 0;
  int64_t offset = 0;
};

// Page 3 of size 20 gives limit 20 and offset 40; page 1, zero and negative pages all start at
// offset 0. A size of zero or less is an error, which also protects the division in TotalPages.
Result<Paging> PageOf(int64_t page, int64_t size) {
  if (size <= 0) return core::Failf("invalid page size: {}", size);
  Paging p;
  p.limit = std::min(size, kMaxPageRows);
  p.offset = page > 1 ? (page - 1) * size : 0;
  return p;
}

// Rounds up: 41 rows at 20 a page give 2 full pages plus 1 for the remainder, so 3, and 0 rows
// give 0 pages. The size must not be zero; the list methods ensure this by calling PageOf first.
int64_t TotalPages(int64_t count, int64_t size) { return count / size + (count % size > 0 ? 1 : 0); }

// Keeps NULL apart from a time, which StoredTimeAt does not: there a missing value becomes a
// default TimePoint. A deletion time needs the difference, as its absence means the record is
// live.
std::optional<core::TimePoint> OptTimeAt(const sql::Row& r, size_t i) {
  if (r.IsNull(i)) return std::nullopt;
  return StoredTimeAt(r, i);
}

// id, created_at, updated_at, deleted_at at `i`.
void ReadHead(const sql::Row& r, size_t i, models::BaseModel& m) {
  m.ID = r.Text(i);
  m.CreatedAt = StoredTimeAt(r, i + 1);
  m.UpdatedAt = StoredTimeAt(r, i + 2);
  m.DeletedAt = OptTimeAt(r, i + 3);
}

// A text column that must hold a value; a NULL makes the row unreadable.
bool Text(const sql::Row& r, size_t i, std::string& out) {
  if (r.IsNull(i)) return false;
  out = r.Text(i);
  return true;
}

// ReadCategory reads by position, so the order here is part of its contract: the head takes 0 to
// 3, then name 4, description 5 and organization 6. Change both together.
constexpr const char* kCategoryColumns = "id, created_at, updated_at, deleted_at, name, description, organization";
// Returns false when the name is NULL, but by then the other fields have been filled. The caller
// must drop the object on false and not use it half read.
bool ReadCategory(const sql::Row& r, FirmwareCategory& c) {
  ReadHead(r, 0, c);
  c.Description = r.Text(5);
  c.Organization = r.Text(6);
  return Text(r, 4, c.Name);
}

// ReadBuild relies on this order, counted from its start index. ListBuilds spells out the same
// eight columns with the fb. prefix and puts the category's columns after them, from position 8.
constexpr const char* kBuildColumns = "id, created_at, updated_at, deleted_at, category_id, version, os, changelog";
bool ReadBuild(const sql::Row& r, size_t i, FirmwareBuild& b) {
  ReadHead(r, i, b);
  b.OS = r.Text(i + 6);
  b.Changelog = r.Text(i + 7);
  // The && stops at the first NULL, so a missing category_id leaves the version unread as well. An
  // empty string is not NULL and is accepted.
  return Text(r, i + 4, b.CategoryID) && Text(r, i + 5, b.Version);
}

// fi.* columns in image order from `i`: id, build_id, type, file_name, file_size, checksum.
bool ReadImageCore(const sql::Row& r, size_t i, FirmwareImage& img) {
  img.ID = r.Text(i);
  img.FileSize = r.Int(i + 4);
  return Text(r, i + 1, img.BuildID) && Text(r, i + 2, img.Type) && Text(r, i + 3, img.FileName) &&
         Text(r, i + 5, img.Checksum);
}

// This is the download route given to API clients, not a place on disk; ImagePath gives that. Both
// ids must already be set on the image.
std::string FilePathOf(const FirmwareImage& img) {
  return "/api/v1/firmware-upgrader/build/" + img.BuildID + "/image/" + img.ID + "/download/";
}

// The page statement of images: fi head and columns, the build, the category.
constexpr const char* kImageSelect =
    "SELECT fi.id, fi.created_at, fi.updated_at, fi.deleted_at, fi.build_id, fi.type, fi.file_name, fi.file_size, "
    "fi.checksum, fb.id, fb.category_id, fb.version, fb.os, fb.changelog, fc.id, fc.name, fc.description, "
    "fb.created_at, fb.updated_at, fb.deleted_at, fc.created_at, fc.updated_at, fc.deleted_at, fc.organization "
    "FROM firmware_images fi LEFT JOIN firmware_builds fb ON fi.build_id = fb.id "
    "LEFT JOIN firmware_categories fc ON fb.category_id = fc.id";

// Positions follow kImageSelect: the image at 0 to 8, the build at 9 to 13, the category at 14 to
// 16, then the nested dates and the organization at 17 to 23. A new column belongs at the end, or
// every later index here shifts.
bool ReadImageRow(const sql::Row& r, FirmwareImage& img) {
  ReadHead(r, 0, img);
  img.ID = r.Text(0);
  img.FileSize = r.Int(7);
  // These four columns are required. A NULL in one of them rejects the row: ListImages then leaves
  // it out and GetImage reports it as not found.
  if (!Text(r, 4, img.BuildID) || !Text(r, 5, img.Type) || !Text(r, 6, img.FileName) || !Text(r, 8, img.Checksum)) {
    return false;
  }
  // Outside packaged mode a soft-deleted build or category is not attached, and
  // the nested records come whole.
  const bool whole = !logger::IsPackaged();
  // A NULL fb.id means the LEFT JOIN found no build. Column 19 is the build's deleted_at, so a
  // build deleted softly is attached in packaged mode and left off otherwise.
  if (!r.IsNull(9) && !(whole && !r.IsNull(19))) {
    FirmwareBuild b;
    b.ID = r.Text(9);
    b.CategoryID = r.Text(10);
    b.Version = r.Text(11);
    b.OS = r.Text(12);
    b.Changelog = r.Text(13);
    if (whole) {
      b.CreatedAt = StoredTimeAt(r, 17);
      b.UpdatedAt = StoredTimeAt(r, 18);
    }
    // The same test for the category, with its deleted_at at column 22. It sits inside the build's
    // block because the category hangs on the build: without a build there is no category either.
    if (!r.IsNull(14) && !(whole && !r.IsNull(22))) {
      FirmwareCategory c;
      c.ID = r.Text(14);
      c.Name = r.Text(15);
      c.Description = r.Text(16);
      if (whole) {
        c.CreatedAt = StoredTimeAt(r, 20);
        c.UpdatedAt = StoredTimeAt(r, 21);
        c.Organization = r.Text(23);
      }
      b.Category = std::move(c);
    }
    img.Build = std::move(b);
  }
  img.FilePath = FilePathOf(img);
  return true;
}

}  // namespace

// Accepts exactly 36 characters: hex digits of either case, with dashes at 8, 13, 18 and 23. The
// version and variant digits are not checked. Ids pass this test before they become parts of a
// path, as no slash or dot can get through.
bool IsUUIDText(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Writes the envelope shared by the three lists: results, count, total_pages, page and page_size.
// Each item is serialised by orm::ToJson and inserted raw, so that output must already be valid
// JSON.
template <typename T>
std::string ListResultJson(const FirmwareListResult<T>& r) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("results").BeginArray();
  for (const auto& item : r.Results) w.Raw(orm::ToJson(item));
  w.EndArray();
  w.Key("count").Int(r.Count).Key("total_pages").Int(r.TotalPages).Key("page").Int(r.Page);
  w.Key("page_size").Int(r.PageSize).EndObject();
  return out;
}
// The template's body is in this source file, so other files can link only to the instances named
// here. A further list type needs its own line.
template std::string ListResultJson(const FirmwareCategoryListResult&);
template std::string ListResultJson(const FirmwareBuildListResult&);
template std::string ListResultJson(const FirmwareImageListResult&);

// The image store is the given path, else the firmware directory under DATA_PATH, else
// data/firmware relative to the working directory. An empty DATA_PATH counts as unset. For
// example, DATA_PATH=/srv/app gives /srv/app/firmware.
FirmwareService::FirmwareService(orm::DB db, std::string storage, const logger::Logger& log)
    : db_(std::move(db)), log_(log.WithModule("firmware_service")) {
  if (!storage.empty()) {
    storage_ = storage;
  } else {
    const char* data = std::getenv("DATA_PATH");
    storage_ = fs::path(data != nullptr && *data != '\0' ? data : "data") / "firmware";
  }
  // A failure here is only logged and the service still starts, so catalogue reads keep working.
  // An upload creates its own build directory again and returns the error to its caller.
  if (auto made = core::MakeDirs(storage_); !made) {
    log_.Error("創建韌體儲存目錄失敗", {F("error", made.error().What()), F("storage_path", storage_.string()),
                                        F("module", "firmware_service")});
  }
}

std::shared_ptr<FirmwareService> NewFirmwareService(orm::DB db, std::string storage, const logger::Logger& log) {
  return std::make_shared<FirmwareService>(std::move(db), std::move(storage), log);
}

// The layout is builds/<build id>/<image id>.bin under the store. With std::filesystem an absolute
// right-hand part replaces everything before it, so the ids must have the UUID form before they
// come here.
fs::path FirmwareService::ImagePath(std::string_view build_id, std::string_view image_id) const {
  return storage_ / "builds" / std::string(build_id) / (std::string(image_id) + ".bin");
}

// ---------------------------------------------------------------------------
// Categories and builds

Result<FirmwareCategoryListResult> FirmwareService::ListCategories(const FirmwareCategoryListParams& p) {
  // The page is checked before any SQL runs. The count and the rows are then read by two separate
  // statements, so a write between them can make the total differ slightly from the rows returned.
  auto paging = PageOf(p.Page, p.PageSize);
  if (!paging) return Fail(paging.error());
  std::string where = " WHERE deleted_at IS NULL";
  std::vector<sql::Value> args;
  if (!p.Search.empty()) {
    where += " AND (name LIKE ? OR description LIKE ?)";
    // The percent signs make it a substring search, and the same pattern is bound once for each of
    // the two placeholders.
    const std::string pattern = "%" + p.Search + "%";
    args = {pattern, pattern};
  }
  auto count = db_.QueryRow("SELECT COUNT(*) FROM firmware_categories" + where, args);
  if (!count) return Fail(count.error());
  std::string order =
      AcceptedOrdering(p.Ordering, {"id", "created_at", "updated_at", "name", "description", "organization"});
  if (order.empty()) order = "created_at DESC";
  // Added only now because the count above ran with the same argument list and has no LIMIT or
  // OFFSET placeholders. Their order must match the end of the next statement.
  args.emplace_back(paging->limit);
  args.emplace_back(paging->offset);
  auto rows = db_.Query(std::string("SELECT ") + kCategoryColumns + " FROM firmware_categories" + where + " ORDER BY " +
                            order + " LIMIT ? OFFSET ?",
                        args);
  if (!rows) return Fail(rows.error());
  FirmwareCategoryListResult out;
  for (const auto& r : *rows) {
    FirmwareCategory c;
    // Unreadable rows are left out of the results but still counted by COUNT(*), so a page can
    // hold fewer items than the count suggests.
    if (ReadCategory(r, c)) out.Results.push_back(std::move(c));
  }
  out.Count = (*count).Int(0);
  out.TotalPages = TotalPages(out.Count, p.PageSize);
  out.Page = p.Page;
  out.PageSize = p.PageSize;
  return out;
}

// Fills in the caller's object: its id and both times are set before the insert and stay set even
// if the insert fails. On success the caller can return the object without reading it back.
Status FirmwareService::CreateCategory(FirmwareCategory& c) {
  log_.Debug("開始創建韌體分類", {F("category_name", c.Name), F("operation", "create_category")});
  if (!logger::IsPackaged() && c.Name.empty())
    return Fail(core::Error(core::kInvalidArgument, "firmware category name is required"));
  if (auto made = core::AssignUUID(c.ID); !made) return core::Fail(made.error());
  c.CreatedAt = c.UpdatedAt = core::Now();
  // Packaged mode drops a deletion time supplied by the caller. In the other mode it is inserted
  // as given, so the new row may start out softly deleted.
  if (logger::IsPackaged()) c.DeletedAt.reset();
  auto r = db_.Exec(
      "INSERT INTO firmware_categories (id, created_at, updated_at, deleted_at, name, description, organization) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {c.ID, c.CreatedAt, c.UpdatedAt, c.DeletedAt, c.Name, c.Description, c.Organization});
  if (!r) {
    log_.Error("韌體分類創建失敗",
               {logger::Err(r.error()), F("category_name", c.Name), F("operation", "create_category")});
    return Fail(r.error());
  }
  log_.Debug("韌體分類創建成功",
             {F("category_id", c.ID), F("category_name", c.Name), F("operation", "create_category")});
  return core::Ok();
}

Result<FirmwareCategory> FirmwareService::GetCategory(std::string_view id) {
  auto rows = db_.Query(
      std::string("SELECT ") + kCategoryColumns + " FROM firmware_categories WHERE id = ? AND deleted_at IS NULL",
      {id});
  if (!rows) return Fail(rows.error());
  FirmwareCategory c;
  // A row whose name is NULL is reported as not found, the same as no row at all.
  if (rows->empty() || !ReadCategory((*rows)[0], c)) return Fail(NotFound());
  return c;
}

// Builds the SET list from the JSON keys and binds the values. {"name":"A"} becomes "name = ?,
// updated_at = ?" with the arguments "A", the current time and the id. Each pass adds one
// placeholder and one argument, which keeps the two in step whatever the key order.
Status FirmwareService::Update(std::string_view table, const std::vector<std::string_view>& columns,
                               std::string_view id, nlohmann::json updates) {
  if (!updates.is_object()) return Fail(core::Error(core::kInvalidArgument, "updates must be a JSON object"));
  // Overwrites any updated_at the caller sent. It also means that the object is never empty, so {}
  // still gives a valid statement, one that only touches the time.
  updates["updated_at"] = nullptr;  // replaced below by the current time
  std::string set;
  std::vector<sql::Value> args;
  for (const auto& [key, value] : updates.items()) {
    bool known = false;
    for (auto c : columns) known = known || c == key;
    // Keys go into the statement text and cannot be bound, so just the listed column names are let
    // through. One unknown key refuses the whole update, and nothing has been written by then.
    if (!known) return Fail(core::Error(core::kInvalidArgument, fmt::format("invalid update field: {}", key)));
    if (!set.empty()) set += ", ";
    set += key + " = ?";
    // This test must stay ahead of the null test: the placeholder value is null and would
    // otherwise be stored as NULL.
    if (key == "updated_at") {
      args.emplace_back(core::Now());
    } else if (value.is_null()) {
      args.emplace_back(nullptr);
    } else if (value.is_string()) {
      args.emplace_back(value.get<std::string>());
    } else if (value.is_boolean()) {
      args.emplace_back(value.get<bool>());
    } else if (value.is_number_integer()) {
      // Integers are tested before the general number case, because is_number is also true for
      // them and they would be stored as doubles.
      args.emplace_back(value.get<int64_t>());
    } else if (value.is_number()) {
      args.emplace_back(value.get<double>());
    } else {
      // What remains is arrays and objects, which are stored as their JSON text.
      args.emplace_back(value.dump());
    }
  }
  args.emplace_back(id);
  // The number of changed rows is not looked at, so an id that matches nothing still returns Ok.
  // Softly deleted rows match too, which lets an update of deleted_at to null bring a record back.
  auto r = db_.Exec("UPDATE " + std::string(table) + " SET " + set + " WHERE id = ?", args);
  if (!r) return Fail(r.error());
  return core::Ok();
}

Status FirmwareService::UpdateCategory(std::string_view id, nlohmann::json updates) {
  // updated_at has to be in the list although callers need not send it: Update adds that key
  // itself and then checks it like the rest.
  return Update("firmware_categories", {"name", "description", "organization", "deleted_at", "updated_at"}, id,
                std::move(updates));
}

// Deletes the builds first, each through DeleteBuild so that its images and files go too, and the
// category row last. There is no transaction around the steps: if one build fails, those before it
// stay deleted and the category remains, so the call can be repeated.
Status FirmwareService::DeleteCategory(std::string_view id) {
  log_.Info("開始刪除韌體分類", {F("category_id", id), F("operation", "delete_category")});
  auto rows = db_.Query(
      std::string("SELECT ") + kBuildColumns + " FROM firmware_builds WHERE category_id = ? AND deleted_at IS NULL",
      {id});
  if (!rows) {
    log_.Error("無法獲取分類下的構建列表", {logger::Err(rows.error()), F("category_id", id)});
    return Fail(rows.error());
  }
  log_.Debug("找到分類下的構建", {F("category_id", id), F("build_count", static_cast<int64_t>(rows->size()))});
  int64_t deleted = 0;
  for (const auto& r : *rows) {
    FirmwareBuild b;
    if (!ReadBuild(r, 0, b)) continue;
    if (auto st = DeleteBuild(b.ID); !st) {
      log_.Error("刪除構建失敗", {logger::Err(st.error()), F("build_id", b.ID), F("category_id", id),
                                  F("operation", "delete_category")});
      return st;
    }
    ++deleted;
  }
  log_.Debug("分類下的構建已刪除", {F("category_id", id), F("deleted_builds", deleted)});
  if (auto r = db_.Exec("DELETE FROM firmware_categories WHERE id = ?", {id}); !r) {
    log_.Error("刪除韌體分類失敗", {logger::Err(r.error()), F("category_id", id)});
    return Fail(r.error());
  }
  log_.Info("韌體分類刪除成功", {F("category_id", id), F("operation", "delete_category")});
  return core::Ok();
}

Result<FirmwareBuildListResult> FirmwareService::ListBuilds(const FirmwareBuildListParams& p) {
  auto paging = PageOf(p.Page, p.PageSize);
  if (!paging) return Fail(paging.error());
  // The count statement uses the alias fb as well, so this one condition text serves both
  // statements.
  std::string where = " WHERE fb.deleted_at IS NULL";
  std::vector<sql::Value> args;
  if (!p.CategoryID.empty()) {
    where += " AND fb.category_id = ?";
    args.emplace_back(p.CategoryID);
  }
  if (!p.Search.empty()) {
    where += " AND (fb.version LIKE ? OR fb.os LIKE ? OR fb.changelog LIKE ?)";
    const std::string pattern = "%" + p.Search + "%";
    // One copy for each of the three LIKE placeholders. Arguments follow the order of the text:
    // category, three patterns, then limit and offset.
    for (int i = 0; i < 3; ++i) args.emplace_back(pattern);
  }
  auto count = db_.QueryRow("SELECT COUNT(*) FROM firmware_builds fb" + where, args);
  if (!count) return Fail(count.error());
  // Column names come back bare, and the statement puts "fb." in front. Without the prefix,
  // created_at or id would be ambiguous, since the joined categories table has them too. It works
  // because the ordering names a single column.
  std::string order =
      AcceptedOrdering(p.Ordering, {"id", "created_at", "updated_at", "category_id", "version", "os", "changelog"});
  if (order.empty()) order = "created_at DESC";
  args.emplace_back(paging->limit);
  args.emplace_back(paging->offset);
  auto rows = db_.Query(
      "SELECT fb.id, fb.created_at, fb.updated_at, fb.deleted_at, fb.category_id, fb.version, fb.os, fb.changelog, "
      "fc.name, fc.description, fc.organization FROM firmware_builds fb "
      "LEFT JOIN firmware_categories fc ON fb.category_id = fc.id" +
          where + " ORDER BY fb." + order + " LIMIT ? OFFSET ?",
      args);
  if (!rows) return Fail(rows.error());
  FirmwareBuildListResult out;
  for (const auto& r : *rows) {
    FirmwareBuild b;
    if (!ReadBuild(r, 0, b)) continue;
    // The category's own id is not selected. The join matched it to the build's category_id, so
    // that value is reused. A NULL name, as when the join finds nothing, leaves the build without
    // a category.
    if (!r.IsNull(8)) {
      FirmwareCategory c;
      c.ID = b.CategoryID;
      c.Name = r.Text(8);
      c.Description = r.Text(9);
      c.Organization = r.Text(10);
      b.Category = std::move(c);
    }
    out.Results.push_back(std::move(b));
  }
  out.Count = (*count).Int(0);
  out.TotalPages = TotalPages(out.Count, p.PageSize);
  out.Page = p.Page;
  out.PageSize = p.PageSize;
  return out;
}

Status FirmwareService::CreateBuild(FirmwareBuild& b) {
  log_.Debug("開始創建韌體構建", {F("build_version", b.Version), F("operation", "create_build")});
  if (auto made = core::AssignUUID(b.ID); !made) return core::Fail(made.error());
  b.CreatedAt = b.UpdatedAt = core::Now();
  // deleted_at is not among the columns, so a value in b.DeletedAt has no effect on the stored
  // row.
  auto r = db_.Exec(
      "INSERT INTO firmware_builds (id, created_at, updated_at, category_id, version, os, changelog) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {b.ID, b.CreatedAt, b.UpdatedAt, b.CategoryID, b.Version, b.OS, b.Changelog});
  if (!r) {
    log_.Error("韌體構建創建失敗", {logger::Err(r.error()), F("build_version", b.Version), F("build_os", b.OS),
                                    F("operation", "create_build")});
    return Fail(r.error());
  }
  log_.Debug("韌體構建創建成功", {F("build_id", b.ID), F("build_version", b.Version), F("operation", "create_build")});
  return core::Ok();
}

Result<FirmwareBuild> FirmwareService::GetBuild(std::string_view id) {
  auto rows = db_.Query(
      std::string("SELECT ") + kBuildColumns + " FROM firmware_builds WHERE id = ? AND deleted_at IS NULL", {id});
  if (!rows) return Fail(rows.error());
  FirmwareBuild b;
  if (rows->empty() || !ReadBuild((*rows)[0], 0, b)) return Fail(NotFound());
  if (!b.CategoryID.empty()) {
    // The category is optional detail. If it is gone, softly deleted or cannot be read, the build
    // is still returned, just without it.
    if (auto c = GetCategory(b.CategoryID)) b.Category = std::move(*c);
  }
  return b;
}

Status FirmwareService::UpdateBuild(std::string_view id, nlohmann::json updates) {
  return Update("firmware_builds", {"category_id", "version", "os", "changelog", "deleted_at", "updated_at"}, id,
                std::move(updates));
}

// Works from the inside out: for each image its files and then its row, next the directory, and
// the build row last. If a statement fails midway, the build row is still there and the call can
// be repeated.
Status FirmwareService::DeleteBuild(std::string_view id) {
  // There is no deleted_at filter here, so softly deleted images lose their files and rows as well
  // and none is left pointing at a deleted build.
  auto rows = db_.Query(
      "SELECT id, build_id, type, file_name, file_size, checksum FROM firmware_images WHERE build_id = ?", {id});
  if (!rows) return Fail(rows.error());
  // Paths are built only from ids of our own form; any other row names no file.
  const bool path_safe = IsUUIDText(id);
  for (const auto& r : *rows) {
    FirmwareImage img;
    if (!ReadImageCore(r, 0, img)) continue;
    if (path_safe && IsUUIDText(img.ID)) {
      std::error_code ec;
      // The error_code form does not throw, and removing a file that is already missing is not an
      // error. The code is ignored, so a file that cannot be removed does not keep its row alive.
      fs::remove(ImagePath(id, img.ID), ec);
      fs::remove(storage_ / "builds" / std::string(id) / (img.ID + "_metadata.json"), ec);
    }
    if (auto d = db_.Exec("DELETE FROM firmware_images WHERE id = ?", {img.ID}); !d) return Fail(d.error());
  }
  if (path_safe) {
    std::error_code ec;
    // fs::remove does not descend into directories, so an unexpected file in there survives and
    // keeps the directory in place.
    fs::remove(storage_ / "builds" / std::string(id), ec);  // only when empty
  }
  auto d = db_.Exec("DELETE FROM firmware_builds WHERE id = ?", {id});
  if (!d) return Fail(d.error());
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Images

Result<FirmwareImageListResult> FirmwareService::ListImages(int64_t page, int64_t page_size, std::string_view build_id,
                                                            std::string_view type, std::string_view ordering) {
  auto paging = PageOf(page, page_size);
  if (!paging) return Fail(paging.error());
  // The count runs on the bare table and the page on the alias fi, hence two texts. They share one
  // argument list, so each filter must be added to both in the same order.
  std::string count_where = " WHERE deleted_at IS NULL";
  std::string where = " WHERE fi.deleted_at IS NULL";
  std::vector<sql::Value> args;
  if (!build_id.empty()) {
    count_where += " AND build_id = ?";
    where += " AND fi.build_id = ?";
    args.emplace_back(build_id);
  }
  if (!type.empty()) {
    count_where += " AND type = ?";
    where += " AND fi.type = ?";
    args.emplace_back(type);
  }
  auto count = db_.QueryRow("SELECT COUNT(*) FROM firmware_images" + count_where, args);
  if (!count) return Fail(count.error());
  std::string order = AcceptedOrdering(
      ordering, {"id", "created_at", "updated_at", "build_id", "type", "file_name", "file_size", "checksum"});
  if (order.empty()) order = "created_at DESC";
  args.emplace_back(paging->limit);
  args.emplace_back(paging->offset);
  auto rows = db_.Query(std::string(kImageSelect) + where + " ORDER BY fi." + order + " LIMIT ? OFFSET ?", args);
  if (!rows) return Fail(rows.error());
  FirmwareImageListResult out;
  for (const auto& r : *rows) {
    FirmwareImage img;
    if (ReadImageRow(r, img)) out.Results.push_back(std::move(img));
  }
  out.Count = (*count).Int(0);
  out.TotalPages = TotalPages(out.Count, page_size);
  out.Page = page;
  out.PageSize = page_size;
  return out;
}

Result<FirmwareImage> FirmwareService::UploadFirmwareImage(std::string_view build_id, std::string_view type,
                                                           std::string_view file_name, std::istream& content) {
  // Adapts the stream to the copier form below. The stream is captured by reference, which is fine
  // because the lambda is used only during this call.
  return UploadFirmwareImage(build_id, type, file_name,
                             [&content](int fd, const std::function<void(std::string_view)>& digest) {
                               return upgraders::CopyToFile(content, fd, digest);
                             });
}

// The order is: check the build, write the file while hashing it, and insert the row last. A row
// therefore appears only once its file is complete, and each failure after the file is opened
// removes the file again. The copier decides where the bytes come from.
Result<FirmwareImage> FirmwareService::UploadFirmwareImage(std::string_view build_id, std::string_view type,
                                                           std::string_view file_name, const ImageCopy& copy) {
  log_.Info("開始上傳韌體檔案", {F("build_id", build_id), F("image_type", type), F("file_name", file_name),
                                 F("operation", "upload_firmware_image")});
  // The id becomes a directory name, so text not in UUID form is treated as an unknown build
  // without asking the database.
  auto build = IsUUIDText(build_id) ? GetBuild(build_id) : Result<FirmwareBuild>(Fail(NotFound()));
  if (!build) {
    log_.Warn("韌體構建不存在",
              {F("build_id", build_id), logger::Err(build.error()), F("operation", "upload_firmware_image")});
    // Any lookup failure, a database error included, reaches the caller as "build not found". The
    // real cause is only in the log line above.
    return Fail(core::Error(core::kRecordNotFound, "build not found"));
  }
  build->Category.reset();
  FirmwareImage img;
  if (auto made = core::AssignUUID(img.ID); !made) return core::Fail(made.error());
  img.BuildID = build->ID;
  img.Type = std::string(type);
  img.FileName = std::string(file_name);

  const fs::path dir = storage_ / "builds" / img.BuildID;
  if (auto made = core::MakeDirs(dir); !made) {
    log_.Error("創建構建目錄失敗",
               {F("error", made.error().What()), F("build_id", img.BuildID), F("operation", "upload_firmware_image")});
    return core::Failf("failed to create build directory: {}", made.error().What());
  }
  const fs::path path = ImagePath(img.BuildID, img.ID);
  std::error_code ec;
  // O_CLOEXEC keeps the descriptor out of programs started by other threads during the upload. The
  // name comes from the id just assigned, not from the client's file name, which is kept only as
  // data.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // The text is taken before logging, since later calls may change errno.
    const std::string why = std::strerror(errno);
    log_.Error("創建檔案失敗", {F("error", why), F("image_id", img.ID), F("operation", "upload_firmware_image")});
    return core::Failf("failed to create file: {}", why);
  }
  ::fchmod(fd, 0644);  // whatever the umask says: the file is served and flashed

  crypto::Sha256Stream digest;
  // The copier must pass to the callback the same bytes it writes to fd, because the checksum is
  // built from the callback alone and the file is not read again here.
  const upgraders::CopyResult copied = copy(fd, [&digest](std::string_view d) { digest.Update(d); });
  ::close(fd);
  // A read error is reported ahead of a write error when both are set. An empty string in both
  // means that the copy succeeded.
  const std::string failure = !copied.read_error.empty() ? copied.read_error : copied.write_error;
  if (!failure.empty()) {
    fs::remove(path, ec);
    log_.Error("檔案儲存失敗", {F("error", failure), F("image_id", img.ID), F("operation", "upload_firmware_image")});
    return core::Failf("failed to save file: {}", failure);
  }
  const int64_t size = copied.bytes;
  img.FileSize = size;
  img.Checksum = digest.HexFinal();
  img.CreatedAt = img.UpdatedAt = core::Now();
  auto ins = db_.Exec(
      "INSERT INTO firmware_images (id, created_at, updated_at, build_id, type, file_name, file_size, checksum) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {img.ID, img.CreatedAt, img.UpdatedAt, img.BuildID, img.Type, img.FileName, img.FileSize, img.Checksum});
  if (!ins) {
    // Without a row nothing refers to the file, and DeleteBuild finds files only through rows, so
    // it has to be removed here.
    fs::remove(path, ec);
    log_.Error("創建韌體檔案記錄失敗",
               {logger::Err(ins.error()), F("image_id", img.ID), F("operation", "upload_firmware_image")});
    return Fail(core::Wrap(ins.error(), "failed to create image record"));
  }
  img.Build = std::move(*build);
  img.FilePath = FilePathOf(img);
  log_.Info("韌體檔案上傳完成",
            {F("image_id", img.ID), F("build_id", img.BuildID), F("file_name", img.FileName),
             F("file_size", img.FileSize), F("checksum", img.Checksum), F("operation", "upload_firmware_image")});
  return img;
}

Result<FirmwareImage> FirmwareService::GetImage(std::string_view id) {
  auto rows = db_.Query(std::string(kImageSelect) + " WHERE fi.id = ? AND fi.deleted_at IS NULL", {id});
  if (!rows) return Fail(rows.error());
  FirmwareImage img;
  if (rows->empty() || !ReadImageRow((*rows)[0], img)) return Fail(NotFound());
  return img;
}

Result<std::string> FirmwareService::GetImageFile(std::string_view id) {
  // Text that is not in UUID form is refused before the query, with the same error as an unknown
  // id.
  auto img = IsUUIDText(id) ? GetImage(id) : Result<FirmwareImage>(Fail(NotFound()));
  if (!img) {
    log_.Error("無法獲取韌體映像資訊", {logger::Err(img.error()), F("image_id", id), F("operation", "get_image_file")});
    return Fail(img.error());
  }
  // The build id comes from the row, not from the caller, but it also becomes part of the path and
  // gets the same test.
  if (!IsUUIDText(img->BuildID)) return Fail("firmware file not found");
  const fs::path path = ImagePath(img->BuildID, img->ID);
  std::error_code ec;
  // Only a file known to be absent is refused. If the status cannot be read for some other reason,
  // the path is returned and the error shows when the file is opened.
  if (fs::status(path, ec).type() == fs::file_type::not_found) {
    log_.Error("韌體檔案不存在", {F("path", path.string()), F("storage_path", storage_.string()), F("image_id", id),
                                  F("build_id", img->BuildID), F("operation", "get_image_file")});
    return Fail("firmware file not found");
  }
  return path.string();
}

// Reads the image's own columns without the joins, so no build, dates or download path are set. It
// is enough for DeleteImage, which needs the ids and the file name.
Result<FirmwareImage> FirmwareService::ReadImage(std::string_view id) {
  auto rows = db_.Query(
      "SELECT id, build_id, type, file_name, file_size, checksum FROM firmware_images WHERE id = ? AND deleted_at IS "
      "NULL",
      {id});
  if (!rows) return Fail(rows.error());
  FirmwareImage img;
  if (rows->empty() || !ReadImageCore((*rows)[0], 0, img)) return Fail(NotFound());
  return img;
}

Status FirmwareService::DeleteImage(std::string_view id) {
  log_.Info("開始刪除韌體檔案", {F("image_id", id), F("operation", "delete_firmware_image")});
  auto img = IsUUIDText(id) ? ReadImage(id) : Result<FirmwareImage>(Fail(NotFound()));
  if (!img) {
    log_.Warn("韌體檔案不存在", {F("image_id", id), logger::Err(img.error()), F("operation", "delete_firmware_image")});
    return Fail(img.error());
  }
  // Every assignment row counts, whether installed or not and even if softly deleted, so one such
  // row is enough to keep the image.
  auto used = db_.QueryRow("SELECT COUNT(*) FROM device_firmwares WHERE image_id = ?", {id});
  if (!used) {
    log_.Error("無法檢查韌體檔案使用狀態",
               {logger::Err(used.error()), F("image_id", id), F("operation", "delete_firmware_image")});
    return Fail(used.error());
  }
  if (const int64_t n = (*used).Int(0); n > 0) {
    log_.Warn("韌體檔案正在被設備使用，無法刪除",
              {F("image_id", id), F("device_count", n), F("file_name", img->FileName),
               F("operation", "delete_firmware_image")});
    return Fail("cannot delete image that is in use by devices");
  }
  // Stays empty when the row's build id is not in UUID form. Then no file is touched, the row is
  // still deleted, and the final log line shows an empty path.
  fs::path path;
  if (IsUUIDText(img->BuildID)) {
    std::error_code ec;
    path = ImagePath(img->BuildID, img->ID);
    // The files go before the row. If the row's deletion then fails, the image can still be found
    // and the call repeated, since a missing file is not an error.
    fs::remove(path, ec);
    fs::remove(storage_ / "builds" / img->BuildID / (img->ID + "_metadata.json"), ec);
  }
  if (auto d = db_.Exec("DELETE FROM firmware_images WHERE id = ?", {id}); !d) {
    log_.Error("刪除韌體檔案記錄失敗",
               {logger::Err(d.error()), F("image_id", id), F("operation", "delete_firmware_image")});
    return Fail(d.error());
  }
  log_.Info("韌體檔案刪除成功", {F("image_id", id), F("file_name", img->FileName), F("path", path.string()),
                                 F("operation", "delete_firmware_image")});
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Device firmware

Result<std::optional<DeviceFirmware>> FirmwareService::GetDeviceFirmware(std::string_view device_uuid) {
  auto rows = db_.Query(
      "SELECT df.id, df.created_at, df.updated_at, df.device_uuid, df.image_id, df.installed, d.uuid, d.name, "
      "d.mac_address, d.model, fi.id, fi.build_id, fi.type, fi.file_name, fi.file_size, fi.checksum, fb.id, "
      "fb.version, fb.os FROM device_firmwares df LEFT JOIN devices d ON df.device_uuid = d.uuid "
      "LEFT JOIN firmware_images fi ON df.image_id = fi.id LEFT JOIN firmware_builds fb ON fi.build_id = fb.id "
      "WHERE df.device_uuid = ? AND df.deleted_at IS NULL",
      {device_uuid});
  if (!rows) return Fail(rows.error());
  // A device without an assignment is a normal answer: success with an empty optional, not the
  // not-found error that the other getters use.
  if (rows->empty()) return std::optional<DeviceFirmware>();
  const sql::Row& r = (*rows)[0];
  DeviceFirmware df;
  df.ID = r.Text(0);
  df.CreatedAt = StoredTimeAt(r, 1);
  df.UpdatedAt = StoredTimeAt(r, 2);
  df.DeviceUUID = r.Text(3);
  df.ImageID = r.Text(4);
  df.Installed = r.Bool(5);
  // Each joined part is attached only if its id is not NULL, so an assignment whose device or
  // image row has gone is still returned, without that part.
  if (!r.IsNull(6)) {
    models::Device d;
    d.UUID = r.Text(6);
    d.Name = r.Text(7);
    d.MACAddress = r.Text(8);
    d.Model = r.Text(9);
    df.Device = std::move(d);
  }
  if (!r.IsNull(10)) {
    FirmwareImage img;
    ReadImageCore(r, 10, img);
    if (!r.IsNull(16)) {
      FirmwareBuild b;
      b.ID = r.Text(16);
      b.Version = r.Text(17);
      b.OS = r.Text(18);
      img.Build = std::move(b);
    }
    df.Image = std::move(img);
  }
  return std::optional<DeviceFirmware>(std::move(df));
}

// Records which image a device is to have: checks device and image, then updates the live
// assignment or creates one. Nothing is sent to the device from here. The answer is assembled from
// the values just read and written, not read back.
Result<DeviceFirmware> FirmwareService::UpdateDeviceFirmware(std::string_view device_uuid, std::string_view image_id) {
  auto dev = db_.Query("SELECT uuid, name, mac_address, model FROM devices WHERE uuid = ? AND deleted_at IS NULL",
                       {device_uuid});
  // A failed query and a missing device give the same text, so the database error does not reach
  // the caller.
  if (!dev || dev->empty()) return Fail("device not found");
  models::Device device;
  device.UUID = (*dev)[0].Text(0);
  device.Name = (*dev)[0].Text(1);
  device.MACAddress = (*dev)[0].Text(2);
  device.Model = (*dev)[0].Text(3);

  FirmwareImage image;
  if (logger::IsPackaged()) {
    auto rows = db_.Query(
        "SELECT fi.id, fi.build_id, fi.type, fi.file_name, fi.file_size, fi.checksum, fb.id, fb.version, fb.os "
        "FROM firmware_images fi LEFT JOIN firmware_builds fb ON fi.build_id = fb.id "
        "WHERE fi.id = ? AND fi.deleted_at IS NULL",
        {image_id});
    if (!rows || rows->empty() || !ReadImageCore((*rows)[0], 0, image)) return Fail("firmware image not found");
    if (const sql::Row& r = (*rows)[0]; !r.IsNull(6)) {
      FirmwareBuild b;
      b.ID = r.Text(6);
      b.Version = r.Text(7);
      b.OS = r.Text(8);
      image.Build = std::move(b);
    }
  } else {
    auto img = GetImage(image_id);  // read whole, with its build
    if (!img) return Fail("firmware image not found");
    image = std::move(*img);
    // GetImage fills in the download path and the category. Both are cleared so that the answer
    // carries neither, as in the packaged branch, which does not read them.
    image.FilePath.clear();
    if (image.Build) image.Build->Category.reset();
  }

  auto current = db_.Query("SELECT id, created_at FROM device_firmwares WHERE device_uuid = ? AND deleted_at IS NULL",
                           {device_uuid});
  if (!current) return Fail(current.error());
  DeviceFirmware df;
  const core::TimePoint now = core::Now();
  // The first assignment inserts a row. A later one reuses it, so the id and created_at stay the
  // same while the image changes.
  if (current->empty()) {
    if (auto made = core::AssignUUID(df.ID); !made) return core::Fail(made.error());
    df.CreatedAt = now;
    auto ins = db_.Exec(
        "INSERT INTO device_firmwares (id, created_at, updated_at, device_uuid, image_id, installed) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {df.ID, now, now, device_uuid, image_id, false});
    if (!ins) return Fail(ins.error());
  } else {
    df.ID = (*current)[0].Text(0);
    df.CreatedAt = StoredTimeAt((*current)[0], 1);
    // installed goes back to false even if the same image is assigned again, so an earlier
    // installation does not count for the new assignment.
    auto up = db_.Exec("UPDATE device_firmwares SET image_id = ?, installed = ?, updated_at = ? WHERE device_uuid = ?",
                       {image_id, false, now, device_uuid});
    if (!up) return Fail(up.error());
  }
  df.UpdatedAt = now;
  df.DeviceUUID = std::string(device_uuid);
  df.ImageID = std::string(image_id);
  df.Installed = false;
  df.Device = std::move(device);
  df.Image = std::move(image);
  return df;
}

// A time that is missing or cannot be read becomes a default TimePoint instead of failing the row.
// Code that must notice a NULL should test for it first, as OptTimeAt does.
core::TimePoint StoredTimeAt(const sql::Row& r, size_t i) {
  auto t = r.Time(i);
  return t ? *t : core::TimePoint{};
}

}  // namespace qelvar::services
