// Device group export and import: name, description, the four objects and
// the ordered template links travel; members do not. The import runs in one
// write transaction and refreshes no device.
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/services/templates/device_group_service.h"
#include "platform/core/json_writer.h"
#include "platform/core/uuid.h"

namespace qelvar::services {

using json = nlohmann::json;

namespace {

// Page size for the export and for the replace-mode listing. Both ask for page 1 only, so neither
// looks past the first 1000 groups.
constexpr int kExportLimit = 1000;

const logger::Logger& Log() { return DeviceGroupServiceLogger(); }

// Null, a non-object and an empty object all count as absent. The value is tested for presence
// before it is read.
bool HasKeys(const orm::JSON& j) { return j.has_value() && j.get().is_object() && !j.get().empty(); }

// Leaves the key out altogether when there is nothing to write. The import treats a missing key
// and an empty object alike, so the round trip loses nothing.
void WriteObject(core::JsonWriter& w, std::string_view key, const orm::JSON& j) {
  if (HasKeys(j)) w.Key(key).Value(j.get());
}

}  // namespace

std::string GroupExportData::ToJson() const {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("version").String("1.0");
  w.Key("exported_at").String(core::FormatTime(ExportedAt, core::kRFC3339Nano));
  w.Key("groups").BeginArray();
  for (const auto& g : Groups) {
    w.BeginObject();
    w.Key("name").String(g.Name);
    w.Key("description").String(g.Description);
    WriteObject(w, "metadata", g.Metadata);
    WriteObject(w, "context", g.Context);
    WriteObject(w, "config", g.Config);
    WriteObject(w, "variables", g.Variables);
    // A group without links has no "templates" key, not an empty array; the decoder reads both as
    // no links.
    if (!g.Templates.empty()) {
      w.Key("templates").BeginArray();
      for (const auto& t : g.Templates) {
        w.BeginObject().Key("template_uuid").String(t.TemplateUUID).Key("order").Int(t.Order).EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

// Only a failure of ReadImportBody is returned. Fields of the wrong type are passed over and keep
// their defaults, and an element that is no object still adds an empty entry: [{"name":"a"}, 7]
// gives two groups, the second without a name.
core::Status DecodeImportGroupsRequest(const json& body, std::string& mode, std::vector<ExportedGroup>& groups) {
  auto list = ReadImportBody(body, "groups", mode);
  if (!list) return core::Unexpected(list.error());
  for (const auto& e : **list) {
    ExportedGroup g;
    if (e.is_object()) {
      if (auto it = e.find("name"); it != e.end() && it->is_string()) g.Name = it->get<std::string>();
      if (auto it = e.find("description"); it != e.end() && it->is_string()) g.Description = it->get<std::string>();
      // The first pair spells out its type so that the braced ones after it can take it. The
      // pointers lead into g, which is moved away only after the loop.
      for (auto [key, field] : {std::pair<const char*, orm::JSON*>{"metadata", &g.Metadata},
                                {"context", &g.Context},
                                {"config", &g.Config},
                                {"variables", &g.Variables}}) {
        auto it = e.find(key);
        if (it != e.end() && it->is_object() && !it->empty()) *field = orm::JSON(*it);
      }
      if (auto it = e.find("templates"); it != e.end() && it->is_array()) {
        for (const auto& t : *it) {
          // Elements that are no objects are dropped, whereas an object lacking a usable field
          // still becomes a link with that field at its default.
          if (!t.is_object()) continue;
          models::TemplateOrder order;
          if (auto u = t.find("template_uuid"); u != t.end() && u->is_string())
            order.TemplateUUID = u->get<std::string>();
          // Takes JSON integers only: 2 is read, while 2.0 and "2" leave the default order.
          if (auto o = t.find("order"); o != t.end() && o->is_number_integer()) order.Order = o->get<int>();
          g.Templates.push_back(std::move(order));
        }
      }
    }
    groups.push_back(std::move(g));
  }
  return core::Ok();
}

// Fails only when the listing fails. A group whose links cannot be read is still exported, without
// templates and with a warning in the log.
core::Result<GroupExportData> DeviceGroupService::ExportGroups() {
  Log().Info("開始導出所有設備群組");
  models::ListParams params;
  params.Page = 1;
  params.PageSize = kExportLimit;
  auto listed = repo_->List(params);
  if (!listed) {
    Log().Error("獲取設備群組列表失敗", {{"error", listed.error()}});
    return core::Unexpected(core::Wrap(listed.error(), "failed to get groups"));
  }
  GroupExportData out;
  out.ExportedAt = core::Now();
  for (auto& g : listed->first) {
    // The packaged listing carries no objects; read them from the group itself.
    if (repo_->Packaged()) {
      // If this read fails, the group keeps what the listing gave and the export goes on.
      if (auto full = repo_->GetByUUID(g.UUID); full) {
        g.Metadata = full->Metadata;
        g.Context = full->Context;
        g.Config = full->Config;
        g.Variables = full->Variables;
      }
    }
    ExportedGroup e{g.Name, g.Description, g.Metadata, g.Context, g.Config, g.Variables, {}};
    if (auto links = repo_->GetGroupTemplatesWithOrder(g.UUID); links) {
      e.Templates = std::move(*links);
    } else {
      Log().Warn("獲取群組模板失敗", {{"group_uuid", g.UUID}, {"error", links.error()}});
    }
    out.Groups.push_back(std::move(e));
  }
  Log().Info("設備群組導出完成", {{"group_count", static_cast<int64_t>(out.Groups.size())}});
  return out;
}

// Does the whole import in one transaction. Replace mode first deletes the stored groups that no
// entry names and that hold no devices; then each entry is skipped, created or counted as an
// error. One failed entry does not stop the rest while the transaction stands. The result's
// Details explain the counts to the caller.
core::Result<ImportGroupResult> DeviceGroupService::ImportGroups(std::string_view mode,
                                                                 const std::vector<ExportedGroup>& groups,
                                                                 std::string_view user_id) {
  Log().Info("開始導入設備群組",
             {{"mode", mode}, {"group_count", static_cast<int64_t>(groups.size())}, {"user_id", user_id}});
  ImportGroupResult result;
  auto begun = repo_->BeginTransaction();
  if (!begun) return core::Unexpected(core::Wrap(begun.error(), "failed to begin transaction"));
  std::unique_ptr<orm::TxHandle> tx = std::move(*begun);
  orm::DB& db = tx->db();
  // The rollback's own status is dropped so that the caller gets the error that caused it.
  const auto fail = [&](core::Error err) -> core::Result<ImportGroupResult> {
    (void)tx->Rollback();
    return core::Unexpected(std::move(err));
  };
  // A transaction SQLite rolled back on its own holds nothing of the import.
  const auto gone = [&](const core::Error& err) -> std::optional<core::Result<ImportGroupResult>> {
    // Must be asked after each failed write that the import would otherwise survive. Once SQLite
    // has ended the transaction, the connection is back in autocommit mode and later writes would
    // be stored one by one, outside the import. An empty optional means the transaction stands and
    // the loop may go on.
    if (tx->RolledBack()) return fail(core::Wrap(err, "import transaction was rolled back"));
    return std::nullopt;
  };

  try {
    std::unordered_set<std::string> names;
    for (const auto& g : groups) names.insert(g.Name);
    std::unordered_map<std::string, models::DeviceGroup> existing;
    // Example: A and C have no devices, B has three, and the import names only C. A is deleted, B
    // is kept and counted as skipped, and C is left to the entry loop. Skipped therefore counts
    // stored groups as well as entries.
    if (mode == "replace") {
      models::ListParams params;
      params.Page = 1;
      params.PageSize = kExportLimit;
      auto listed = repo_->List(params);
      if (!listed) return fail(core::Wrap(listed.error(), "failed to get existing groups"));
      for (const auto& g : listed->first) existing[g.Name] = g;
      int deleted = 0;
      for (const auto& g : listed->first) {
        if (names.contains(g.Name)) continue;
        auto [count, st] = repo_->CountDevicesByGroupUUID(g.UUID);
        // A failed count ends the import here, while in the entry loop the same failure costs only
        // that entry.
        if (!st) return fail(core::Wrap(st.error(), "failed to check group usage"));
        if (count > 0) {
          ++result.Skipped;
          result.Details.push_back(
              fmt::format("Group '{}' has {} device(s) and not in import list, skipped", g.Name, count));
          Log().Info("跳過有設備且不在導入列表中的群組", {{"group_name", g.Name}, {"device_count", count}});
          continue;
        }
        // A group that cannot be deleted stays, with a log line but no count in the result.
        if (auto del = repo_->DeleteByUUIDTx(db, g.UUID); !del) {
          Log().Warn("刪除群組失敗", {{"group_uuid", g.UUID}, {"group_name", g.Name}, {"error", del.error()}});
          if (auto r = gone(del.error())) return *r;
          continue;
        }
        ++deleted;
        // Two listed groups of one name share one slot, held by the later; it is cleared only if
        // it belongs to the group just deleted.
        if (auto it = existing.find(g.Name); it != existing.end() && it->second.UUID == g.UUID) existing.erase(it);
      }
      if (deleted > 0) Log().Info("已刪除無設備且不在導入列表中的群組", {{"deleted_count", deleted}});
    }

    // Incremental: the live groups of the entries' names, read once inside
    // the transaction and joined by each group this import creates, for a
    // lookup per entry that costs the same whatever the store holds. A failed
    // read finds no group, as a failed lookup would.
    std::unordered_map<std::string, std::string> live;
    // The names come from the set, so a name repeated among the entries is asked for once.
    if (mode == "incremental") {
      if (auto read = repo_->LiveGroupNamesTx(db, std::vector<std::string>(names.begin(), names.end())); read) {
        live = std::move(*read);
      } else if (auto r = gone(read.error())) {
        return *r;
      }
    }
    // The templates the entries cite, each looked up once: the import writes no template.
    repository::DeviceGroupRepository::TemplatePresence templates;

    for (const auto& entry : groups) {
      if (mode == "incremental") {
        if (auto found = live.find(entry.Name); found != live.end()) {
          ++result.Skipped;
          result.Details.push_back(fmt::format("Group '{}' already exists, skipped", entry.Name));
          Log().Info("跳過已存在的群組", {{"group_name", entry.Name}, {"existing_uuid", found->second}});
          continue;
        }
      } else if (auto it = existing.find(entry.Name); it != existing.end()) {
        auto [count, st] = repo_->CountDevicesByGroupUUID(it->second.UUID);
        if (!st) {
          ++result.Errors;
          result.Details.push_back(
              fmt::format("Failed to check devices for group '{}': {}", entry.Name, st.error().What()));
          continue;
        }
        if (count > 0) {
          ++result.Skipped;
          result.Details.push_back(fmt::format("Group '{}' has {} device(s), skipped", entry.Name, count));
          Log().Info("跳過有設備的群組", {{"group_name", entry.Name}, {"device_count", count}});
          continue;
        }
        // Replacing means delete, then create: the new group gets its own UUID and just what the
        // entry carries, and nothing is merged from the old one.
        if (auto del = repo_->DeleteByUUIDTx(db, it->second.UUID); !del) {
          Log().Warn("刪除群組失敗",
                     {{"group_uuid", it->second.UUID}, {"group_name", entry.Name}, {"error", del.error()}});
          if (auto r = gone(del.error())) return *r;
        }
        // Once handled, the old group must not be found again: a second entry of this name would
        // otherwise try to delete it twice. That entry goes straight to the create instead.
        existing.erase(it);
      }
      models::DeviceGroup g;
      if (auto made = core::AssignUUID(g.UUID); !made) return core::Fail(made.error());
      g.Name = entry.Name;
      g.Description = entry.Description;
      g.Metadata = entry.Metadata;
      g.Context = entry.Context;
      g.Config = entry.Config;
      g.Variables = entry.Variables;
      g.CreatedAt = g.UpdatedAt = core::Now();
      if (auto st = repo_->CreateTx(db, g); !st) {
        // Comes before the counting: with the transaction gone, the whole import fails and a count
        // for one entry would mean nothing.
        if (auto r = gone(st.error())) return *r;
        ++result.Errors;
        result.Details.push_back(fmt::format("Failed to create group '{}': {}", entry.Name, st.error().What()));
        Log().Error("建立群組失敗", {{"group_name", entry.Name}, {"error", st.error()}});
        continue;
      }
      // Makes a repeated name count as existing: two entries named "core" in an empty store give
      // one imported and one skipped.
      if (mode == "incremental") live.emplace(g.Name, g.UUID);
      if (!entry.Templates.empty()) {
        std::vector<std::string> uuids;
        for (const auto& t : entry.Templates) uuids.push_back(t.TemplateUUID);
        // Sets the links first, since the step below then gives them their order numbers by
        // template UUID. A failure in either is logged, and the group still stays and counts as
        // imported while the transaction stands.
        if (auto st = repo_->UpdateTemplatesTx(db, g, uuids, &templates); !st) {
          Log().Warn("群組模板更新失敗", {{"group_uuid", g.UUID}, {"group_name", g.Name}, {"error", st.error()}});
          if (auto r = gone(st.error())) return *r;
        }
        if (auto st = repo_->UpdateTemplateOrdersByUUIDTx(db, g.UUID, entry.Templates); !st) {
          Log().Warn("群組模板順序更新失敗", {{"group_uuid", g.UUID}, {"group_name", g.Name}, {"error", st.error()}});
          if (auto r = gone(st.error())) return *r;
        }
      }
      ++result.Imported;
      result.Details.push_back(fmt::format("Group '{}' imported successfully", entry.Name));
      Log().Info("群組導入成功", {{"group_uuid", g.UUID},
                                  {"group_name", g.Name},
                                  {"template_count", static_cast<int64_t>(entry.Templates.size())}});
    }
  } catch (...) {
    (void)tx->Rollback();
    // Passes the same exception on to the caller, after the rollback.
    throw;
  }
  // Until this succeeds nothing is final; on failure the counts gathered so far are discarded and
  // the caller gets only the error.
  if (auto st = tx->Commit(); !st) {
    (void)tx->Rollback();
    return core::Unexpected(core::Wrap(st.error(), "failed to commit transaction"));
  }
  // Written after the commit, so the audit entry never reports an import that was rolled back.
  Log().Audit("設備群組導入完成", {{"mode", mode},
                                   {"imported", result.Imported},
                                   {"skipped", result.Skipped},
                                   {"errors", result.Errors},
                                   {"user_id", user_id}});
  return result;
}

}  // namespace qelvar::services
