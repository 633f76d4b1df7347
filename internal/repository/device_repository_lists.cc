// DeviceRepository: the operations that return many devices at once (the
// paged list, every device, the tag, template and group queries).
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/repository/device_repository.h"
#include "internal/repository/device_repository_internal.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"
#include "platform/sql/sql.h"

namespace qelvar::repository {

namespace internal {

// The device columns with every column outside `keep` read as an empty value,
// in the order the row reader expects.
std::string ColumnsKeeping(const std::set<std::string_view>& keep) {
  std::string out;
  // The split relies on DeviceColumns separating its names with exactly ", " and on no name
  // holding that text itself.
  std::string_view rest = internal::DeviceColumns();
  while (!rest.empty()) {
    const size_t comma = rest.find(", ");
    std::string_view col = rest.substr(0, comma);
    // For the last column find returns npos: substr above took all that was left, and emptying
    // `rest` here ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    std::string_view bare = col;
    // Quoted columns are compared without their quotes, so the plain name "group" in `keep`
    // matches `"group"` in the list; the quoted form still goes into the SQL.
    if (bare.size() > 1 && bare.front() == '"') bare = bare.substr(1, bare.size() - 2);
    if (!out.empty()) out += ", ";
    if (keep.empty() || keep.count(bare) > 0) {
      out += col;
    } else {
      // A dropped column keeps its place and name, e.g. `'' AS "group"`, because ScanDeviceRow
      // expects the columns in a fixed order. Leaving it out would shift the later ones.
      out += bare == "is_deactivated" ? std::string("0 AS ") + std::string(col) : "'' AS " + std::string(col);
    }
  }
  return out;
}

}  // namespace internal

namespace {

using internal::ColumnsKeeping;

using logger::F;
using models::Device;
using Clock = std::chrono::steady_clock;

// An empty deletion time counts as live, just like NULL. The parentheses keep the OR together when
// callers append " AND ..." to it.
constexpr std::string_view kLive = "(deleted_at IS NULL OR deleted_at = '')";

// Every column but system and site, as the hand-written list reads them.
const std::string& ListColumns() {
  // Built once, on the first call; C++ makes that initialization thread-safe. Devices read with
  // this list come back with system and site empty, whatever the table holds.
  static const std::string cols = ColumnsKeeping({"uuid",
                                                  "organization",
                                                  "group",
                                                  "name",
                                                  "mac_address",
                                                  "key",
                                                  "last_ip",
                                                  "management_ip",
                                                  "is_deactivated",
                                                  "model",
                                                  "os",
                                                  "notes",
                                                  "firmware_version",
                                                  "tags",
                                                  "health_status",
                                                  "config_status",
                                                  "config_error_reason",
                                                  "config_backend",
                                                  "config_templates",
                                                  "config_context",
                                                  "config_config",
                                                  "created",
                                                  "modified"});
  return cols;
}

const std::string& GroupMemberColumns() {
  // A narrower set than ListColumns: tags, notes, group and the config columns, among others, come
  // back empty. An empty field in such a device does not mean that the stored one is empty.
  static const std::string cols = ColumnsKeeping({"uuid", "name", "mac_address", "key", "model", "os", "last_ip",
                                                  "management_ip", "health_status", "created", "modified"});
  return cols;
}

// The rows must come from a statement that selects DeviceColumns or a ColumnsKeeping variant of
// it; other column lists do not fit ScanDeviceRow.
std::vector<Device> ScanAll(const sql::Rows& rows) {
  std::vector<Device> out;
  out.reserve(rows.size());
  for (const sql::Row& row : rows) out.push_back(internal::ScanDeviceRow(row));
  return out;
}

// The columns a list may be ordered by; anything else keeps the default order.
std::string OrderClause(std::string_view order_by) {
  // A column name cannot be a bound parameter, so the order text is put into the SQL itself. Only
  // exact names from this set get that far; "key" and "name DESC" are not among them.
  static const std::set<std::string_view> kSortable = {
      "uuid",         "name",    "mac_address",      "model",          "os",
      "system",       "site",    "firmware_version", "last_ip",        "management_ip",
      "organization", "group",   "health_status",    "is_deactivated", "config_status",
      "created",      "modified"};
  constexpr std::string_view kDefault = "created DESC";
  if (order_by.empty()) return std::string(kDefault);
  bool desc = false;
  // "-name" becomes "name" with DESC. A lone "-" leaves an empty name, which the set does not
  // hold, so it ends in the default order.
  if (order_by.front() == '-') {
    desc = true;
    order_by.remove_prefix(1);
  }
  if (kSortable.count(order_by) == 0) return std::string(kDefault);
  // The name is quoted because "group" is an SQL keyword and would not parse as a bare column.
  return sql::QuoteIdent(order_by) + (desc ? " DESC" : " ASC");
}

// The filters of a list as one condition and its arguments.
struct Filter {
  // The "?" marks in `where` and the values in `args` must agree in number and order; each
  // condition added to one adds to the other.
  std::string where;
  std::vector<sql::Value> args;
};

Filter ListFilter(const models::ListParams& p) {
  Filter f;
  // Starting from a condition that is always present lets each filter below begin with " AND "
  // without checking whether it is the first.
  f.where = std::string(kLive);
  if (!p.Search.empty()) {
    // A bound pattern: the text never becomes SQL; its "%" and "_" stay wildcards.
    const std::string pattern = "%" + p.Search + "%";
    // The pattern is bound twice, once for each "?". SQLite's LIKE ignores ASCII case, so "CC:00"
    // finds a MAC stored in lower case.
    f.where += " AND (name LIKE ? OR mac_address LIKE ?)";
    f.args.emplace_back(pattern);
    f.args.emplace_back(pattern);
  }
  if (!p.Status.empty()) {
    f.where += " AND health_status = ?";
    f.args.emplace_back(p.Status);
  }
  if (!p.Groups.empty()) {
    bool none = false;
    std::string uuids = "[";
    for (const std::string& g : p.Groups) {
      // "none" is a marker for devices without a group, not a UUID, so it is kept out of the JSON
      // array.
      if (g == "none") {
        none = true;
        continue;
      }
      // `uuids` starts as "[", one character long; anything longer already has an element and
      // needs a comma first.
      if (uuids.size() > 1) uuids += ",";
      core::AppendJsonString(uuids, g);
    }
    uuids += "]";
    // An array without elements is "[]", two characters, so a greater length means at least one
    // UUID was given.
    const bool any_uuid = uuids.size() > 2;
    // One JSON parameter carries any number of group UUIDs.
    const std::string in = "\"group\" IN (SELECT value FROM json_each(?))";
    // For {"none", "g2"} the array is ["g2"] and a device passes with either no group or group g2.
    // The outer parentheses keep these ORs from loosening the conditions before them.
    if (none && any_uuid) {
      f.where += " AND (\"group\" IS NULL OR \"group\" = '' OR " + in + ")";
      f.args.emplace_back(uuids);
    } else if (none) {
      // NULL and the empty string both stand for "no group", and no argument is bound for this
      // condition.
      f.where += " AND (\"group\" IS NULL OR \"group\" = '')";
    } else {
      // Without "none" every entry of the non-empty Groups went into the array, so it has at least
      // one element here.
      f.where += " AND " + in;
      f.args.emplace_back(uuids);
    }
  }
  return f;
}

// Compares at the clock's own precision, so even a fraction of a millisecond over the limit counts
// as slower.
bool SlowerThan(Clock::duration d, std::chrono::milliseconds limit) { return d > limit; }

}  // namespace

// Counts the matches first and then reads one page with the same filter, so `total` covers all
// pages while `devices` holds just the requested one.
Result<DeviceRepository::ListPage> DeviceRepository::List(const models::ListParams& params) {
  const auto start = Clock::now();
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  const Filter f = ListFilter(params);
  const std::string order = OrderClause(params.OrderBy);
  // SQLite reads a LIMIT of -1 as no limit. A page size of 0 stays 0: no devices, but still the
  // full total.
  const int64_t limit = params.PageSize < 0 ? -1 : params.PageSize;
  // Page 3 with size 2 skips (3 - 1) * 2 = 4 rows. Page 0 would give -2 and is raised to 0, so it
  // answers like page 1; a negative page size ends at 0 for the same reason on later pages. Page
  // is widened to 64 bits before the multiplication.
  const int64_t offset = std::max<int64_t>(0, (static_cast<int64_t>(params.Page) - 1) * params.PageSize);

  ListPage page;
  auto count = QueryRow(packaged, "SELECT COUNT(*) FROM devices WHERE " + f.where, f.args);
  if (!count) {
    // On the packaged path this failure is returned without a log line from here.
    if (!packaged) {
      log_.Error("統計設備數量失敗", {F("operation", "count_devices"), F("error", count.error()),
                                      F("duration_ms", internal::ElapsedMillis(Clock::now() - start))});
    }
    return core::Fail(count.error());
  }
  page.total = count->Int(0);
  // Splits the elapsed time into its count and query parts for the slow-query line.
  const auto counted = Clock::now();

  // Limit and offset go last because their marks close the statement. They go into a copy, so
  // `f.args` still holds the filter values alone, whose number the error line reports.
  std::vector<sql::Value> args = f.args;
  args.emplace_back(limit);
  args.emplace_back(offset);
  // Only text built in this code is formatted in: column lists, conditions with "?" marks and the
  // checked order. Search, status and group values travel in `args`.
  const std::string statement =
      fmt::format("SELECT {} FROM devices WHERE {} ORDER BY {} LIMIT ? OFFSET ?",
                  packaged ? ListColumns() : std::string(internal::DeviceColumns()), f.where, order);
  auto rows = packaged ? db_.Sql().Query(statement, args) : db_.Query(statement, args);
  if (!rows) {
    if (packaged) {
      log_.Error("查詢設備列表失敗", {F("error", rows.error()), F("sql", statement), F("args", f.args.size())});
    } else {
      log_.Error("查詢設備列表失敗", {F("operation", "list_devices"), F("error", rows.error()),
                                      F("duration_ms", internal::ElapsedMillis(Clock::now() - start)),
                                      F("page", params.Page), F("page_size", params.PageSize)});
    }
    return core::Fail(rows.error());
  }
  page.devices = ScanAll(*rows);
  const auto returned = static_cast<int64_t>(page.devices.size());
  const auto elapsed = Clock::now() - start;

  // The slow-query checks belong to the mapper path. Both limits are tested separately, so a list
  // taking 600 ms writes both warnings, one taking 200 ms just the first.
  if (!packaged) {
    if (SlowerThan(elapsed, std::chrono::milliseconds(100))) {
      log_.Warn("慢查詢檢測", {F("operation", "list_devices"), F("table", "devices"),
                               F("duration_ms", internal::ElapsedMillis(elapsed)),
                               F("count_duration_ms", internal::ElapsedMillis(counted - start)),
                               F("query_duration_ms", internal::ElapsedMillis(Clock::now() - counted)),
                               F("total_records", page.total), F("returned_records", returned)});
    }
    if (SlowerThan(elapsed, std::chrono::milliseconds(500))) {
      log_.Warn("設備列表查詢異常緩慢",
                {F("duration_ms", internal::ElapsedMillis(elapsed)), F("threshold_ms", 500),
                 F("total_records", page.total), F("returned_records", returned), F("page", params.Page)});
    }
    // Leaves before the shared list memory below, which only the packaged path reads and updates.
    return page;
  }

  // The list-done line: once per change of the counts, else at most hourly.
  std::lock_guard<std::mutex> lock(last_list_result_->mu);
  // The lock is held until the return, so comparing and updating the memory is one step for
  // concurrent lists.
  ListMemory& m = *last_list_result_;
  const core::TimePoint now = core::Now();
  // The page number is not compared: pages 1 and 2 with total 40 and 20 rows each write one line
  // between them, unless an hour passes.
  if (m.total != page.total || m.returned != returned || now - m.logged >= std::chrono::hours(1)) {
    log_.Info("查詢設備列表完成", {F("total", page.total), F("returned", returned), F("page", params.Page),
                                   F("page_size", params.PageSize)});
    // The memory changes only when a line is written, so the hour runs from the last line, not
    // from the last call.
    m.total = page.total;
    m.returned = returned;
    m.logged = now;
  }
  return page;
}

Result<std::vector<Device>> DeviceRepository::ListAll() {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // The mapper's Find gets no condition from here. It differs from kLive in one case: it leaves
  // out a device whose deletion time is an empty string.
  if (!Packaged()) return db_.Find<Device>();
  // Reads the full column list, so system and site are filled here, unlike in the packaged List.
  auto rows = db_.Sql().Query(fmt::format("SELECT {} FROM devices WHERE {}", internal::DeviceColumns(), kLive));
  if (!rows) return core::Fail(rows.error());
  return ScanAll(*rows);
}

Result<std::vector<DeviceRepository::NameAndTags>> DeviceRepository::ListAllNamesAndTags() {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // The same filter as ListAll on each path, so the same rows in the same order.
  auto rows = db_.Sql().Query(fmt::format("SELECT uuid, name, tags FROM devices WHERE {}",
                                          Packaged() ? kLive : std::string_view("\"deleted_at\" IS NULL")));
  if (!rows) return core::Fail(rows.error());
  std::vector<NameAndTags> out;
  out.reserve(rows->size());
  // The braces fill NameAndTags by position, so the SELECT order uuid, name, tags must stay in
  // step with its fields.
  for (const sql::Row& row : *rows) out.push_back({row.Text(0), row.Text(1), row.Text(2)});
  return out;
}

Result<std::vector<Device>> DeviceRepository::GetDevicesByTags(const std::vector<std::string>& tags) {
  std::vector<std::string> wanted;
  for (const std::string& t : tags) {
    // Trims the tag: for " lab ", b is 1 and e is 3, so substr(1, 3) gives "lab".
    const size_t b = t.find_first_not_of(" \t\r\n\f\v");
    // Blank tags are dropped. Kept, one would become `tags = ''` in the LIKE query and match the
    // untagged devices.
    if (b == std::string::npos) continue;
    const size_t e = t.find_last_not_of(" \t\r\n\f\v");
    wanted.push_back(t.substr(b, e - b + 1));
  }
  // With no tag left the OR list below would be an empty "()", which is not valid SQL. This answer
  // comes before the connection check, so it needs no database.
  if (wanted.empty()) return std::vector<Device>{};
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  const auto start = Clock::now();

  if (packaged) {
    // Asks SQLite's own catalogue whether the index table exists. If the lookup itself fails, the
    // error is logged and the search goes on as if there were no index.
    auto has =
        db_.Sql().QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'devices_tags_fts'");
    if (!has) log_.Error("檢查 FTS5 索引失敗", {F("error", has.error())});
    if (has && has->Int(0) > 0) {
      std::string match;
      for (const std::string& t : wanted) {
        if (!match.empty()) match += " OR ";
        // Quotes make each tag an FTS5 string, so words such as NEAR or OR inside it are not
        // operators. {"lab", "office"} gives `"lab" OR "office"`. A tag that holds a quote itself
        // can break the syntax; the query then fails and the LIKE search takes over.
        match += "\"" + t + "\"";
      }
      // The index rows share their rowid with the devices. Because of IN, a device that carries
      // several of the tags is still returned once.
      const std::string statement = fmt::format(
          "SELECT {} FROM devices WHERE rowid IN (SELECT rowid FROM devices_tags_fts WHERE devices_tags_fts MATCH ?) "
          "AND {}",
          internal::DeviceColumns(), kLive);
      log_.Info("使用 FTS5 索引查詢設備", {F("sql", statement), F("match", match)});
      auto rows = db_.Sql().Query(statement, {match});
      // Any successful index query is final, even with no rows; only a failed one goes on to LIKE.
      if (rows) {
        std::vector<Device> out = ScanAll(*rows);
        log_.Info("FTS5 查詢完成", {F("devices_count", static_cast<int64_t>(out.size())),
                                    F("duration_ms", internal::ElapsedMillis(Clock::now() - start))});
        return out;
      }
      log_.Error("FTS5 查詢失敗，降級為傳統查詢", {F("error", rows.error())});
    }
    // Reached when the index is absent and also after a failed lookup or index query.
    const nlohmann::json tag_list = wanted;
    log_.Warn("FTS5 索引不存在，使用傳統 LIKE 查詢（性能較差）", {F("tags", tag_list)});
  }

  // One tag matches as a whole space-separated word of the tags text.
  std::string where;
  std::vector<sql::Value> args;
  for (const std::string& t : wanted) {
    if (!where.empty()) where += " OR ";
    where += "(tags = ? OR tags LIKE ? OR tags LIKE ? OR tags LIKE ?)";
    // These follow the four marks in order: the whole text, first word, last word, middle word.
    // For "lab" they match "lab", "lab office", "office lab" and "a lab b", but not "labs".
    args.emplace_back(t);
    args.emplace_back(t + " %");
    args.emplace_back("% " + t);
    args.emplace_back("% " + t + " %");
  }
  // AND binds tighter than OR, so without the parentheses around the tag conditions deleted
  // devices could match.
  const std::string statement =
      fmt::format("SELECT {} FROM devices WHERE {} AND ({})", internal::DeviceColumns(), kLive, where);
  if (packaged) {
    log_.Info("執行 LIKE 查詢", {F("sql", statement), F("args", static_cast<int64_t>(args.size())),
                                 F("conditions", static_cast<int64_t>(wanted.size()))});
  }
  auto rows = packaged ? db_.Sql().Query(statement, args) : db_.Query(statement, args);
  if (!rows) {
    log_.Error("查詢設備失敗", {F("operation", "get_devices_by_tags"), F("error", rows.error()),
                                F("duration_ms", internal::ElapsedMillis(Clock::now() - start))});
    return core::Fail(rows.error());
  }
  std::vector<Device> out = ScanAll(*rows);
  // `start` lies before the index attempt, so a failed one counts towards this time. An index
  // query that succeeds has returned earlier and is not checked here.
  if (const auto elapsed = Clock::now() - start; SlowerThan(elapsed, std::chrono::milliseconds(500))) {
    log_.Warn(
        packaged ? "按標籤查詢設備異常緩慢" : "按標籤查詢設備異常緩慢（ORM）",
        {F("duration_ms", internal::ElapsedMillis(elapsed)), F("threshold_ms", 500),
         F("devices_count", static_cast<int64_t>(out.size())), F("tags_count", static_cast<int64_t>(wanted.size()))});
  }
  return out;
}

Result<std::vector<Device>> DeviceRepository::GetDevicesWithTags() {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // "null" and "[]" are texts that hold no tag, so they are treated like an empty one.
  const std::string statement = fmt::format(
      "SELECT {} FROM devices WHERE {} AND tags IS NOT NULL AND tags != '' AND tags != 'null' "
      "AND tags != '[]'",
      internal::DeviceColumns(), kLive);
  auto rows = Packaged() ? db_.Sql().Query(statement) : db_.Query(statement);
  if (!rows) {
    log_.Error("查詢有 tags 的設備失敗", {F("error", rows.error())});
    return core::Fail(rows.error());
  }
  return ScanAll(*rows);
}

// Devices that get the template through a group come first; those naming it in their own config
// are looked up only if there are none.
Result<std::vector<Device>> DeviceRepository::GetByTemplateID(std::string_view template_uuid) {
  const auto start = Clock::now();
  if (auto st = CheckAndRefreshConnection(); !st) {
    log_.Error("數據庫連接檢查失敗", {F("error", st.error())});
    return core::Fail(st.error());
  }
  const bool packaged = Packaged();
  if (packaged) {
    auto has = db_.Sql().QueryRow(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('device_group_members', "
        "'device_group_templates')");
    // Both tables are needed for the join, hence 2. A failed lookup counts as missing, and this
    // return also skips the direct lookup.
    if (!has || has->Int(0) < 2) {
      log_.Debug("群組關聯表不存在，返回空列表", {F("template_id", template_uuid)});
      return std::vector<Device>{};
    }
  }
  const std::string by_group = fmt::format(
      "SELECT {} FROM devices WHERE uuid IN (SELECT m.device_uuid FROM device_group_members m "
      "JOIN device_group_templates t ON t.device_group_uuid = m.device_group_uuid WHERE t.template_uuid = ?) AND {}",
      internal::DeviceColumns(), kLive);
  const std::string direct =
      fmt::format("SELECT {} FROM devices WHERE config_templates LIKE ? AND {}", internal::DeviceColumns(), kLive);
  // Both statements have exactly one "?", so one value is enough for either.
  auto run = [&](const std::string& statement, sql::Value arg) {
    std::vector<sql::Value> args = {std::move(arg)};
    return packaged ? db_.Sql().Query(statement, args) : db_.Query(statement, args);
  };

  std::vector<Device> out;
  auto grouped = run(by_group, sql::Value(template_uuid));
  if (!grouped) {
    // The paths treat a failure differently: the mapper returns the error, the packaged path warns
    // and answers with a successful empty list.
    if (!packaged) {
      log_.Error("查詢使用模板的設備失敗", {F("template_id", template_uuid), F("error", grouped.error())});
      return core::Fail(grouped.error());
    }
    log_.Warn("查詢群組關聯設備失敗，返回空列表", {F("template_id", template_uuid), F("error", grouped.error())});
    return out;
  }
  out = ScanAll(*grouped);
  // One live group member is enough to skip the direct lookup; the two results are never merged.
  if (out.empty()) {
    auto own = run(direct, sql::Value("%" + std::string(template_uuid) + "%"));
    if (!own) {
      if (!packaged) {
        log_.Error("查詢直接使用模板的設備失敗", {F("template_id", template_uuid), F("error", own.error())});
        return core::Fail(own.error());
      }
      return out;
    }
    out = ScanAll(*own);
  }
  if (const auto elapsed = Clock::now() - start; SlowerThan(elapsed, std::chrono::milliseconds(500))) {
    log_.Warn("查詢模板相關設備異常緩慢",
              {F("duration_ms", internal::ElapsedMillis(elapsed)), F("threshold_ms", 500),
               F("template_id", template_uuid), F("device_count", static_cast<int64_t>(out.size()))});
  }
  return out;
}

Result<std::vector<Device>> DeviceRepository::GetDevicesByGroupUUID(std::string_view group_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  // Membership comes from device_group_members, whereas the group filter of List reads the
  // device's own "group" column. An unknown group gives an empty list, not an error. Only the
  // packaged path sorts by name and reads the reduced columns.
  const std::string statement = fmt::format(
      "SELECT {} FROM devices WHERE uuid IN (SELECT device_uuid FROM device_group_members WHERE device_group_uuid = ?) "
      "AND {}{}",
      packaged ? GroupMemberColumns() : std::string(internal::DeviceColumns()), kLive,
      packaged ? " ORDER BY name" : "");
  auto rows = packaged ? db_.Sql().Query(statement, {group_uuid}) : db_.Query(statement, {group_uuid});
  if (!rows) return core::Fail(rows.error());
  return ScanAll(*rows);
}

}  // namespace qelvar::repository
