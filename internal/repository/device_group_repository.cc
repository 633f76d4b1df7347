/*
 * Stores device groups, the templates linked to them in a chosen order and the devices assigned to
 * them, and reads all of these back. Many operations exist twice, as hand-written SQL and as a
 * call on the orm mapper; Packaged() picks between them, and the two differ visibly in defaults
 * and in how a missing row is reported. Reading a group goes in stages: the row first, then its
 * templates, then a sort by the link rows. The methods that take a transaction share helpers with
 * the standalone ones, but leave beginning, committing and checking the handle to the caller.
 */
#include "internal/repository/device_group_repository.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/repository/device_repository_internal.h"
#include "internal/repository/row_helpers.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"

namespace qelvar::repository {
namespace {

using logger::F;

// The function-local static is built on first use, and the language makes that initialisation
// thread-safe, so callers need no setup order.
const logger::Logger& Log() {
  static const logger::Logger log = logger::NewModuleLogger({.module = "device_group_repo",
                                                             .global_level = "DEBUG",
                                                             .own_level = "DEBUG",
                                                             .slow_query_ms = 500,
                                                             .rate_interval = std::chrono::seconds(60),
                                                             .rate_burst = 200,
                                                             .sensitive = {"key", "secret", "password", "token"}});
  return log;
}

// List compares its own elapsed time with this. The logger's slow_query_ms above is a separate
// literal with the same value, so changing one does not move the other.
constexpr int64_t kSlowMillis = 500;

// Gives the sort rank of a link. NULL and 0 both mean "no position" and become 999, so they fall
// behind links numbered 1, 2, 3 instead of leading them.
int LinkOrder(const sql::Value& v) {
  const int64_t order = v.is_null() ? 0 : v.AsInt();
  return order == 0 ? 999 : static_cast<int>(order);
}

// NULL and text that does not parse both come back as an absent value, so a damaged column does
// not make the whole group unreadable. Callers cannot tell the two cases apart.
orm::JSON ObjectOrAbsent(const sql::Value& v) {
  if (v.is_null()) return {};
  auto parsed = orm::JSON::Parse(v.AsText());
  return parsed ? *parsed : orm::JSON();
}

// A map as the hand-written writers store it: object text, or `absent`.
sql::Value MapValue(const orm::JSON& m, sql::Value absent) {
  // Only an absent map takes the fallback; a present but empty one is still encoded. Create and
  // Update pass nullptr here, which stores SQL NULL.
  if (!m.has_value()) return absent;
  return sql::Value(m.Encode());
}
// Differs from MapValue in that absent and empty maps are both stored as the text {}, so rows
// written through CreateTx hold no NULL in these columns.
sql::Value MapOrEmptyObject(const orm::JSON& m) {
  if (!m.has_value() || m.get().empty()) return sql::Value("{}");
  return sql::Value(m.Encode());
}

// Group times are written as UTC text in a single layout. Text timestamps sort by time only while
// they share layout and zone, and List orders by created_at.
std::string GroupTime(core::TimePoint t) { return core::FormatTime(t, core::kGroupTime, /*utc=*/true); }

// Columns are read by name, so their order in the SELECT is free. Pass with_maps only if the query
// selected the four map columns; without it those fields stay unset, as in the groups that List
// returns on the hand-written path.
models::DeviceGroup GroupFromRow(const sql::Row& row, bool with_maps) {
  models::DeviceGroup g;
  g.UUID = std::string(row.Get("id").AsText());
  g.CreatedAt = rows::Time(row.Get("created_at"));
  g.UpdatedAt = rows::Time(row.Get("updated_at"));
  g.Name = std::string(row.Get("name").AsText());
  g.Description = std::string(row.Get("description").AsText());
  if (with_maps) {
    g.Metadata = ObjectOrAbsent(row.Get("metadata"));
    g.Context = ObjectOrAbsent(row.Get("context"));
    g.Config = ObjectOrAbsent(row.Get("config"));
    g.Variables = ObjectOrAbsent(row.Get("variables"));
  }
  return g;
}

// Both INSERT statements splice in this list and bind nine values by position. Adding or moving a
// column means changing the placeholders and the value lists in Create and CreateTx as well.
constexpr std::string_view kGroupColumns =
    "id, created_at, updated_at, name, description, metadata, context, config, variables";

// Whether a link to template `uuid` may be written; `known`, when given,
// answers first and keeps what was looked up.
core::Result<bool> TemplatePresent(orm::DB& db, bool packaged, const std::string& uuid,
                                   DeviceGroupRepository::TemplatePresence* known) {
  // A remembered answer is not checked again, even if the template has been added or removed
  // since. Keep one map to one transaction's work rather than reusing it across imports.
  if (known != nullptr) {
    if (auto it = known->find(uuid); it != known->end()) return it->second;
  }
  bool present = false;
  if (packaged) {
    // A soft-deleted row counts as present here.
    auto row = db.Sql().QueryRow("SELECT 1 FROM templates WHERE uuid = ?", {uuid});
    // Finding no row is a valid answer, "not present"; other errors abort the caller's work
    // instead of being mistaken for a missing template.
    if (!row && !core::Is(row.error(), sql::kNoRows)) return core::Fail(row.error());
    present = static_cast<bool>(row);
  } else {
    auto found = db.First<models::Template>(orm::Where("uuid = ?", {sql::Value(uuid)}));
    if (!found && !core::Is(found.error(), core::kRecordNotFound)) return core::Fail(found.error());
    present = static_cast<bool>(found);
  }
  // Failed lookups have returned by now, so the map holds settled answers only, both positive and
  // negative ones.
  if (known != nullptr) known->emplace(uuid, present);
  return present;
}

// Steps 2 and 3 of a link replacement, on `db` (a transaction).
core::Status ReplaceLinks(orm::DB& db, bool packaged, std::string_view group_uuid,
                          const std::vector<std::string>& template_uuids,
                          DeviceGroupRepository::TemplatePresence* known) {
  // The old links go first, so the new list replaces the set rather than merging with it, and an
  // empty list simply clears it. Because of the gap between delete and inserts, this has to run
  // inside a transaction: an error part-way must undo the delete too.
  sql::Querier& q = db.Sql();
  if (auto del = q.Exec("DELETE FROM device_group_templates WHERE device_group_uuid = ?", {group_uuid}); !del) {
    return core::Fail(del.error());
  }
  // Counts the links written, not the positions in the input. For the list A, X, C with X unknown,
  // A gets order 1, X is skipped before the increment, and C gets 2, so the stored orders have no
  // gaps. Starting at 1 also keeps clear of 0, which LinkOrder treats as unset.
  int next = 1;
  for (const std::string& t : template_uuids) {
    auto found = TemplatePresent(db, packaged, t, known);
    if (!found) return core::Fail(found.error());
    if (!*found) continue;
    if (packaged) {
      auto ins =
          q.Exec("INSERT INTO device_group_templates (device_group_uuid, template_uuid, \"order\") VALUES (?, ?, ?)",
                 {group_uuid, t, next});
      if (!ins) return core::Fail(ins.error());
    } else {
      models::DeviceGroupTemplate link{std::string(group_uuid), t, next};
      if (auto st = db.Create(link); !st) return st;
    }
    ++next;
  }
  return core::Ok();
}

// Stops at the first failing statement. A template that is not linked to the group matches no row,
// which changes nothing and is not reported as an error.
core::Status SetOrders(sql::Querier& q, std::string_view group_uuid, const std::vector<models::TemplateOrder>& orders) {
  for (const models::TemplateOrder& o : orders) {
    auto res =
        q.Exec("UPDATE device_group_templates SET \"order\" = ? WHERE device_group_uuid = ? AND template_uuid = ?",
               {o.Order, group_uuid, o.TemplateUUID});
    if (!res) return core::Fail(res.error());
  }
  return core::Ok();
}

}  // namespace

std::shared_ptr<DeviceGroupRepository> NewDeviceGroupRepository(orm::DB db, RepositoryOptions options) {
  return std::make_shared<DeviceGroupRepository>(std::move(db), options);
}

// An explicit option wins; otherwise the process-wide answer is used. Methods that need it more
// than once read it into a local, so that one call stays on one path throughout.
bool DeviceGroupRepository::Packaged() const { return options_.packaged.value_or(logger::IsPackaged()); }

void DeviceGroupRepository::LoadTemplates(orm::DB& db, models::DeviceGroup& g, bool packaged) {
  // A failed template read leaves the group without templates.
  if (packaged) {
    // The inner join drops links whose template row is gone. Values are read by position below, so
    // the five selected columns and the indexes 0 to 4 must change together.
    auto templates = db.Sql().Query(
        "SELECT t.uuid, t.name, t.type, t.backend, t.required FROM device_group_templates dgt "
        "JOIN templates t ON t.uuid = dgt.template_uuid WHERE dgt.device_group_uuid = ? ORDER BY dgt.\"order\"",
        {g.UUID});
    if (!templates) return;
    for (const sql::Row& r : *templates) {
      models::Template t;
      t.UUID = r.Text(0);
      t.Name = r.Text(1);
      t.Type = r.Text(2);
      t.Backend = r.Text(3);
      t.Required = r.Bool(4);
      // Appends, whereas the mapper branch below replaces the vector. The group passed in should
      // therefore arrive with no templates, or they would be duplicated.
      g.Templates.push_back(std::move(t));
    }
    return;
  }
  // This query returns templates in no promised order, because the link's order column is not part
  // of it. Callers run SortTemplatesByLink afterwards to restore the order.
  auto templates = db.Find<models::Template>(orm::Query(
      "uuid IN (SELECT template_uuid FROM device_group_templates WHERE device_group_uuid = ?)", {sql::Value(g.UUID)}));
  if (templates) g.Templates = std::move(*templates);
}

// Runs after LoadTemplates on both paths. It matters even where the SQL already sorted, since SQL
// puts NULL and 0 first while LinkOrder ranks them 999: stored orders 0, 1, 2 come out as 1, 2, 0.
void DeviceGroupRepository::SortTemplatesByLink(models::DeviceGroup& g) {
  if (g.Templates.empty()) return;
  std::map<std::string, int> order;
  // If this read fails the map stays empty, every template ranks 999, and the stable sort leaves
  // them in the order they were loaded.
  if (auto links = db_.Sql().Query(
          "SELECT template_uuid, \"order\" FROM device_group_templates WHERE device_group_uuid = ?", {g.UUID})) {
    for (const sql::Row& r : *links) order[r.Text(0)] = LinkOrder(r[1]);
  }
  auto order_of = [&](const models::Template& t) {
    auto it = order.find(t.UUID);
    return it == order.end() ? 999 : it->second;
  };
  // Stability is what keeps templates of equal rank, such as several without a position, in their
  // loaded order.
  std::stable_sort(g.Templates.begin(), g.Templates.end(),
                   [&](const models::Template& a, const models::Template& b) { return order_of(a) < order_of(b); });
}

core::Result<std::pair<std::vector<models::DeviceGroup>, int64_t>> DeviceGroupRepository::List(
    const models::ListParams& p) {
  const auto start = std::chrono::steady_clock::now();
  const auto since = [&start] { return rows::Millis(std::chrono::steady_clock::now() - start); };
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  // The count and the hand-written page query share this clause and its arguments, so a filter
  // added here applies to both. The mapper query further down builds its own condition and needs
  // the same change separately.
  std::string where = "deleted_at IS NULL";
  std::vector<sql::Value> args;
  if (!p.Search.empty()) {
    where += " AND (name LIKE ? OR description LIKE ?)";
    const std::string pattern = "%" + p.Search + "%";
    // The pattern is bound twice because the clause has two placeholders, one for name and one for
    // description.
    args.emplace_back(pattern);
    args.emplace_back(pattern);
  }
  auto count = db_.Sql().QueryRow("SELECT COUNT(*) FROM groups WHERE " + where, args);
  if (!count) {
    Log().Error("設備群組計數查詢失敗", {F("error", count.error()), F("search", p.Search), F("duration_ms", since())});
    return core::Fail(count.error());
  }
  const int64_t total = count->Int(0);
  const int64_t page_size = p.PageSize;
  // Pages count from 1: page 3 with a size of 20 skips 40 rows, and page 0 would give a negative
  // offset, as nothing here clamps it. The cast comes before the multiplication so that the
  // product is computed in 64 bits.
  const int64_t offset = (static_cast<int64_t>(p.Page) - 1) * page_size;

  std::vector<models::DeviceGroup> page;
  core::Status read;
  if (packaged) {
    // LIMIT and OFFSET are the last two placeholders, so their values follow the search patterns.
    // The copy leaves args as the count query used it.
    std::vector<sql::Value> page_args = args;
    page_args.emplace_back(page_size);
    page_args.emplace_back(offset);
    auto result = db_.Sql().Query("SELECT id, created_at, updated_at, name, description FROM groups WHERE " + where +
                                      " ORDER BY created_at DESC LIMIT ? OFFSET ?",
                                  page_args);
    if (result) {
      for (const sql::Row& row : *result) page.push_back(GroupFromRow(row, /*with_maps=*/false));
    } else {
      read = core::Fail(result.error());
    }
  } else {
    orm::Query q;
    // args has elements 0 and 1 only when there is search text, so this condition must stay the
    // same as the one that filled it.
    if (!p.Search.empty()) q.Where("name LIKE ? OR description LIKE ?", {args[0], args[1]});
    q.Limit(page_size).Offset(offset);
    auto found = db_.Find<models::DeviceGroup>(q);
    if (found) {
      page = std::move(*found);
    } else {
      read = core::Fail(found.error());
    }
  }
  if (!read) {
    Log().Error("設備群組列表查詢失敗", {F("error", read.error()), F("page", p.Page), F("page_size", p.PageSize),
                                         F("search", p.Search), F("duration_ms", since())});
    return core::Fail(read.error());
  }
  // Each group costs one template read here and, if it has templates, one link read in the sort
  // below. A page of 20 groups can thus add 40 queries, which is what the two timing checks make
  // visible.
  for (models::DeviceGroup& g : page) LoadTemplates(db_, g, packaged);
  if (since() > kSlowMillis) {
    Log().Warn("設備群組查詢較慢", {F("total_duration_ms", since()), F("total_records", total),
                                    F("returned_records", static_cast<int64_t>(page.size()))});
  }
  for (models::DeviceGroup& g : page) SortTemplatesByLink(g);
  // The clock still runs from the start of the call, so a request already slow at the first check
  // logs both warnings. One that crosses the limit only while sorting logs just this one.
  if (since() > kSlowMillis) {
    Log().Warn("設備群組查詢異常緩慢",
               {F("duration_ms", since()), F("threshold_ms", kSlowMillis), F("total_groups", total),
                F("returned_groups", static_cast<int64_t>(page.size()))});
  }
  return std::make_pair(std::move(page), total);
}

core::Status DeviceGroupRepository::Create(models::DeviceGroup& g) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // The mapper path returns before the id, name check and timestamps below, so those steps apply
  // to the hand-written insert alone.
  if (!Packaged()) return db_.Create(g);
  if (auto made = core::FillUUID(g.UUID); !made) return core::Fail(made.error());
  if (auto st = g.CheckNewName(); !st) return st;
  const core::TimePoint now = core::Now();
  g.CreatedAt = now;
  g.UpdatedAt = now;
  // One formatted stamp serves both columns, so a new group has equal created_at and updated_at
  // values.
  const std::string stamp = GroupTime(now);
  auto res =
      db_.Sql().Exec(fmt::format("INSERT INTO groups ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", kGroupColumns),
                     {g.UUID, stamp, stamp, g.Name, g.Description, MapValue(g.Metadata, nullptr),
                      MapValue(g.Context, nullptr), MapValue(g.Config, nullptr), MapValue(g.Variables, nullptr)});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

core::Status DeviceGroupRepository::Update(models::DeviceGroup& g) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) return db_.Save(g);
  // The caller's object gets the new time before the statement runs, and keeps it even if the
  // write fails.
  g.UpdatedAt = core::Now();
  // Overwrites all the listed columns, so an unset map becomes NULL. Pass a group read with its
  // maps, as GetByUUID returns it, not one taken from a hand-written List page. An id that matches
  // no row still returns success, because the affected-row count is not examined.
  auto res = db_.Sql().Exec(
      "UPDATE groups SET updated_at = ?, name = ?, description = ?, metadata = ?, context = ?, config = ?, "
      "variables = ? WHERE id = ?",
      {GroupTime(g.UpdatedAt), g.Name, g.Description, MapValue(g.Metadata, nullptr), MapValue(g.Context, nullptr),
       MapValue(g.Config, nullptr), MapValue(g.Variables, nullptr), g.UUID});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

core::Result<models::DeviceGroup> DeviceGroupRepository::GetByUUID(std::string_view uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  models::DeviceGroup g;
  if (packaged) {
    auto row = rows::NotFoundIfNone(db_.Sql().QueryRow(
        fmt::format("SELECT {} FROM groups WHERE id = ? AND deleted_at IS NULL", kGroupColumns), {uuid}));
    if (!row) return core::Fail(row.error());
    g = GroupFromRow(*row, /*with_maps=*/true);
    LoadTemplates(db_, g, packaged);
  } else {
    auto found = db_.First<models::DeviceGroup>(orm::Where("id = ?", {sql::Value(uuid)}));
    if (!found) return core::Fail(found.error());
    g = std::move(*found);
    LoadTemplates(db_, g, packaged);
    // Only the mapper path fills Devices; a caller that needs them on both paths should use
    // GetDevicesByGroupUUID. A failed read here leaves Devices empty and the group is still
    // returned.
    auto members = db_.Query(
        fmt::format("SELECT {} FROM devices WHERE uuid IN (SELECT device_uuid FROM device_group_members WHERE "
                    "device_group_uuid = ?) AND deleted_at IS NULL",
                    internal::DeviceColumns()),
        {sql::Value(uuid)});
    if (members) {
      for (const sql::Row& r : *members) g.Devices.push_back(internal::ScanDeviceRow(r));
    }
  }
  SortTemplatesByLink(g);
  return g;
}

core::Status DeviceGroupRepository::DeleteByUUID(std::string_view uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  // Links, device assignments and the group row change together; an error returned from the lambda
  // makes the whole deletion fail, so no device is left pointing at a group that is gone.
  return db_.Transaction([&](orm::DB& tx) -> core::Status {
    sql::Querier& q = tx.Sql();
    if (auto r = q.Exec("DELETE FROM device_group_templates WHERE device_group_uuid = ?", {uuid}); !r) {
      return core::Fail(r.error());
    }
    if (auto r = q.Exec("UPDATE devices SET \"group\" = NULL WHERE \"group\" = ?", {uuid}); !r) {
      return core::Fail(r.error());
    }
    if (!packaged) {
      // The mapper's delete runs the record's hook; a soft-deleted row goes too.
      auto live = tx.First<models::DeviceGroup>(orm::Where("id = ?", {sql::Value(uuid)}));
      // A live group ends here. Only "record not found" carries on to the plain DELETE below,
      // which also matches a soft-deleted row; if there is no such row either, the call still
      // succeeds.
      if (live) return tx.HardDelete(*live);
      if (!core::Is(live.error(), core::kRecordNotFound)) return core::Fail(live.error());
    }
    if (auto r = q.Exec("DELETE FROM groups WHERE id = ?", {uuid}); !r) return core::Fail(r.error());
    return core::Ok();
  });
}

core::Status DeviceGroupRepository::AddDevices(const models::DeviceGroup& group,
                                               const std::vector<models::Device>& devices) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // Nothing to assign is a success, and returning early avoids building an IN list without
  // placeholders.
  if (devices.empty()) return core::Ok();
  // The group id goes in first because its placeholder, in SET, precedes the IN list. A device
  // holds a single group value, so adding it here takes it out of whichever group it had before.
  std::vector<sql::Value> args{sql::Value(group.UUID)};
  for (const models::Device& d : devices) args.emplace_back(d.UUID);
  auto res = db_.Sql().Exec(
      fmt::format("UPDATE devices SET \"group\" = ? WHERE uuid IN ({})", sql::Placeholders(devices.size())), args);
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

core::Status DeviceGroupRepository::RemoveDevices(const models::DeviceGroup& group,
                                                  const std::vector<models::Device>& devices) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (devices.empty()) return core::Ok();
  std::vector<sql::Value> args;
  for (const models::Device& d : devices) args.emplace_back(d.UUID);
  // Bound last to match the trailing condition, which limits the update to devices still in this
  // group. A device that has since moved from group A to group B keeps B when it is removed from
  // A.
  args.emplace_back(group.UUID);
  auto res = db_.Sql().Exec(fmt::format("UPDATE devices SET \"group\" = NULL WHERE uuid IN ({}) AND \"group\" = ?",
                                        sql::Placeholders(devices.size())),
                            args);
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

core::Result<std::vector<models::Device>> DeviceGroupRepository::GetDevicesByGroupUUID(std::string_view uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // The hand-written path asks for a reduced set of device columns. Both variants end up in
  // ScanDeviceRow, so either list must produce rows that it can read.
  const std::string columns =
      Packaged() ? internal::ColumnsKeeping({"uuid", "name", "mac_address", "key", "last_ip", "management_ip",
                                             "is_deactivated", "model", "os", "health_status", "created", "modified"})
                 : std::string(internal::DeviceColumns());
  auto result = db_.Sql().Query(
      fmt::format("SELECT {} FROM devices WHERE \"group\" = ? AND deleted_at IS NULL", columns), {uuid});
  if (!result) return core::Fail(result.error());
  std::vector<models::Device> out;
  out.reserve(result->size());
  for (const sql::Row& r : *result) out.push_back(internal::ScanDeviceRow(r));
  return out;
}

// Counts through the device_group_members table, while GetDevicesByGroupUUID selects on the
// devices' own "group" column. On failure the number is 0, so check the status before taking 0 to
// mean an empty group.
std::pair<int64_t, core::Status> DeviceGroupRepository::CountDevicesByGroupUUID(std::string_view uuid) {
  if (!db_.Valid()) return {0, core::Fail("database connection is nil")};
  auto row = db_.Sql().QueryRow(
      "SELECT COUNT(*) FROM device_group_members m INNER JOIN devices d ON m.device_uuid = d.uuid "
      "WHERE m.device_group_uuid = ? AND d.deleted_at IS NULL",
      {uuid});
  if (!row) return {0, core::Fail(row.error())};
  return {row->Int(0), core::Ok()};
}

// ---------------------------------------------------------------------------
// Template links

core::Status DeviceGroupRepository::UpdateTemplates(const models::DeviceGroup& group,
                                                    const std::vector<std::string>& template_uuids) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  // No presence map is passed, so each template id is looked up afresh. The transaction supplies
  // the rollback that ReplaceLinks depends on.
  return db_.Transaction(
      [&](orm::DB& tx) -> core::Status { return ReplaceLinks(tx, packaged, group.UUID, template_uuids, nullptr); });
}

// For callers that replace the links of several groups in one transaction: passing the same map
// each time means a template shared by ten groups is looked up once. The map may be null.
core::Status DeviceGroupRepository::UpdateTemplatesTx(orm::DB& tx, const models::DeviceGroup& group,
                                                      const std::vector<std::string>& template_uuids,
                                                      TemplatePresence* known) {
  return ReplaceLinks(tx, Packaged(), group.UUID, template_uuids, known);
}

core::Status DeviceGroupRepository::UpdateTemplateOrdersByUUID(std::string_view group_uuid,
                                                               const std::vector<models::TemplateOrder>& orders) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // Runs the updates straight on the handle, with no transaction opened here. Use the Tx variant
  // when the new orders must all succeed or all fail.
  return SetOrders(db_.Sql(), group_uuid, orders);
}

core::Status DeviceGroupRepository::UpdateTemplateOrdersByUUIDTx(orm::DB& tx, std::string_view group_uuid,
                                                                 const std::vector<models::TemplateOrder>& orders) {
  return SetOrders(tx.Sql(), group_uuid, orders);
}

core::Result<int> DeviceGroupRepository::GetTemplateOrderByUUID(std::string_view group_uuid,
                                                                std::string_view template_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  auto row = db_.Sql().QueryRow(
      "SELECT \"order\" FROM device_group_templates WHERE device_group_uuid = ? AND template_uuid = ?",
      {group_uuid, template_uuid});
  if (!row) {
    // A missing link reads as order 0 on the mapper path and as a no-rows error on the
    // hand-written one. A 0 there can therefore mean either "not linked" or a stored 0.
    if (!Packaged() && core::Is(row.error(), sql::kNoRows)) return 0;
    return core::Fail(row.error());
  }
  return static_cast<int>(row->Int(0));
}

core::Result<std::vector<models::TemplateOrder>> DeviceGroupRepository::GetGroupTemplatesWithOrder(
    std::string_view group_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // Returns the stored numbers without the 999 substitution, so a link with order 0 leads this
  // list although SortTemplatesByLink would put it last.
  auto result = db_.Sql().Query(
      "SELECT template_uuid, \"order\" FROM device_group_templates WHERE device_group_uuid = ? ORDER BY \"order\" ASC",
      {group_uuid});
  if (!result) return core::Fail(result.error());
  std::vector<models::TemplateOrder> out;
  out.reserve(result->size());
  for (const sql::Row& r : *result) out.push_back({r.Text(0), static_cast<int>(r.Int(1))});
  return out;
}

// ---------------------------------------------------------------------------
// Import transaction

core::Result<std::unique_ptr<orm::TxHandle>> DeviceGroupRepository::BeginTransaction() {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  return db_.Begin();
}

core::Result<std::unordered_map<std::string, std::string>> DeviceGroupRepository::LiveGroupNamesTx(
    orm::DB& tx, const std::vector<std::string>& names) {
  // The names travel as one JSON array in a single bound parameter, which json_each unpacks into
  // rows. The statement stays the same for any number of names and cannot run into a limit on
  // bound parameters. No names gives [], and so an empty result.
  std::string list;
  core::JsonWriter w(list);
  w.BeginArray();
  for (const std::string& n : names) w.String(n);
  w.EndArray();
  // The mapper's lookup orders by the key; the hand-written one takes the first row it meets.
  auto rows = tx.Sql().Query(
      fmt::format("SELECT name, id FROM groups WHERE deleted_at IS NULL AND name IN (SELECT value FROM json_each(?)) "
                  "ORDER BY {}",
                  Packaged() ? "rowid" : "id"),
      {list});
  if (!rows) {
    Log().Warn("查詢群組名稱失敗", {F("error", rows.error())});
    return core::Fail(rows.error());
  }
  std::unordered_map<std::string, std::string> out;
  out.reserve(rows->size());
  // Maps each name to a group id. When several live groups share a name, try_emplace keeps the
  // first row and ignores the rest, so the ORDER BY above decides which id wins.
  for (const sql::Row& r : *rows) out.try_emplace(r.Text(0), r.Text(1));
  return out;
}

core::Status DeviceGroupRepository::CreateTx(orm::DB& tx, models::DeviceGroup& g) {
  // Runs ahead of the path choice, so the id is set in the caller's object on both paths and can
  // be used for links straight away.
  if (auto made = core::FillUUID(g.UUID); !made) return core::Fail(made.error());
  if (!Packaged()) return tx.Create(g);
  if (auto st = g.CheckNewName(); !st) return st;
  // Unlike Create, this writes the caller's created_at and updated_at as they stand, so they must
  // be set beforehand.
  auto res = tx.Sql().Exec(fmt::format("INSERT INTO groups ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", kGroupColumns),
                           {g.UUID, g.CreatedAt, g.UpdatedAt, g.Name, g.Description, MapOrEmptyObject(g.Metadata),
                            MapOrEmptyObject(g.Context), MapOrEmptyObject(g.Config), MapOrEmptyObject(g.Variables)});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// Removes the links and then the row, matching soft-deleted groups too. Unlike DeleteByUUID, it
// leaves the devices' "group" column as it is and runs no mapper hook. An unknown id is not an
// error.
core::Status DeviceGroupRepository::DeleteByUUIDTx(orm::DB& tx, std::string_view uuid) {
  if (auto r = tx.Sql().Exec("DELETE FROM device_group_templates WHERE device_group_uuid = ?", {uuid}); !r) {
    return core::Fail(r.error());
  }
  if (auto r = tx.Sql().Exec("DELETE FROM groups WHERE id = ?", {uuid}); !r) return core::Fail(r.error());
  return core::Ok();
}

}  // namespace qelvar::repository
