/*
 * Turns HTTP requests on device groups into calls on a group service built for the single request,
 * and turns the results into JSON replies and log lines. A handler first takes the group UUID and
 * the body through the helpers at the top, which answer 400 themselves and return false, so the
 * handler just leaves. BuildService then joins the two pieces of process-wide state, the system
 * password and the statistics cache, to the new service; both have to be set before the requests
 * that need them. Adding and removing devices share ChangeMembers, while export and import write
 * their replies without the success envelope.
 */
#include "internal/api/handlers/device_group_handler.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/api/handlers/device_common.h"
#include "internal/api/handlers/template_handler.h"
#include "internal/api/handlers/utils.h"
#include "internal/services/configuration/configuration.h"
#include "internal/services/templates/templates.h"
#include "internal/utils/response.h"
#include "platform/core/json_parse.h"

namespace qelvar::handlers {

using json = nlohmann::json;

namespace {

// Largest group page read at once.
constexpr int kMaxGroupPageSize = 1000;

// Built on the first call, not at program start, so it does not depend on the order in which other
// static objects are set up. The returned reference stays valid for the rest of the process.
const logger::Logger& Log() {
  static const logger::Logger log = services::NewGroupModuleLogger("device_group_handler");
  return log;
}

std::mutex password_mu;  // guards system_password
std::string system_password = "kiwis";

// Runs from its own construction, through the initializer of start_, so where it is declared
// decides what is measured. The handlers declare it after BuildService, which keeps the building
// of the service out of the logged time. The steady clock is not moved by changes of the system
// time, and part milliseconds are cut off: 1.9 ms reads as 1.
class Stopwatch {
 public:
  int64_t Ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The group service for one request, over fresh repositories.
std::unique_ptr<services::DeviceGroupService> BuildService(bool with_cache, bool own_loggers = false) {
  // With own_loggers the two parts of the service log under their own module names; otherwise both
  // write under this handler's logger. ApplyGroupTemplates is the caller that asks for it.
  const logger::Logger settings_log = own_loggers ? logger::NewLogger({}).WithModule("settings") : Log();
  const logger::Logger config_log = own_loggers ? logger::NewLogger({}).WithModule("config_service") : Log();
  std::string password;
  {
    // The lock covers just the copy. The service is built after it is released, so a slow
    // construction does not hold up other requests or SetGroupSystemPassword.
    std::lock_guard lock(password_mu);
    password = system_password;
  }
  auto service = createDeviceGroupService(settings_log, config_log, std::move(password));
  // Create, update and delete ask for the cache, the other operations do not. With no cache
  // registered the service simply runs without one, so a null pointer is not an error here.
  if (with_cache && GroupStatsCache != nullptr) service->SetStatsCache(GroupStatsCache);
  return service;
}

// The data is spliced in as it stands, neither parsed nor escaped, so it has to be complete JSON
// text already. For example "[]" gives {"success":true,"data":[]}, while a bare word would break
// the reply.
void Success(http::Context& c, int status, const std::string& data) {
  c.JSONText(status, "{\"success\":true,\"data\":" + data + "}");
}

// The message goes through the JSON library, which quotes and escapes it, before Success splices
// it in.
void SuccessMessage(http::Context& c, std::string_view message) { Success(c, 200, json{{"message", message}}.dump()); }

// Returns nothing, so a handler can write "return Fail(...)" to answer and leave in one statement.
// The error is optional and is needed just for the length of the call.
void Fail(http::Context& c, int status, std::string_view message, const core::Error* err = nullptr) {
  utils::ErrorResponse(c, status, message, err);
}

// "uuid" of the path, or a 400 reply and false.
bool GroupUUID(http::Context& c, std::string& out) {
  out = c.Param("uuid");
  // Emptiness is the one thing checked here; any other text is handed on to the service as it is.
  if (out.empty()) {
    Fail(c, 400, "Invalid group UUID");
    return false;
  }
  return true;
}

// Fills req from the body, or answers 400 and returns false. The stages run in order and the first
// failure wins: empty body, broken JSON, fields that do not convert, values that cannot be saved.
// After false, req may be partly filled and must not be used.
bool BindGroupRequest(http::Context& c, models::DeviceGroupRequest& req) {
  json body = core::ParseJsonOrDiscarded(c.Body());
  core::Status st = core::Ok();
  // Tested before the parse result, so that an empty body gets its own error text instead of the
  // one for broken JSON.
  if (c.Body().empty()) {
    st = core::Fail("EOF");
  } else if (body.is_discarded()) {
    st = core::Fail("invalid character in JSON body");
  } else {
    st = models::ReadJson(body, req);
  }
  // The converter cannot carry a line break in a UCI value: refused, as for a
  // device's own configuration.
  if (st) {
    // Keeps an absent document apart from a present one: no value stays nullopt and is not encoded
    // into some text that the check would then examine.
    const auto text = [](const orm::JSON& doc) {
      return doc.has_value() ? std::optional<std::string>(doc.Encode()) : std::nullopt;
    };
    st = services::ConfigService::CheckSaveValues(text(req.Config), text(req.Context), req.Variables);
  }
  if (!st) {
    Fail(c, 400, "Invalid request data", &st.error());
    return false;
  }
  return true;
}

// Appends the listed UUIDs to out, or answers 400 and returns false. An empty array is accepted,
// and neither duplicates nor the form of a UUID are looked at; those reach the service unchanged.
bool BindDeviceUUIDs(http::Context& c, std::vector<std::string>& out) {
  json body = core::ParseJsonOrDiscarded(c.Body());
  std::string err;
  if (c.Body().empty()) {
    err = "EOF";
  } else if (body.is_discarded() || !body.is_object()) {
    // The order of these tests matters: the key is looked up only once the body is known to be an
    // object, and indexed only once it is known to exist, because indexing a mutable JSON object
    // by an unknown key would insert it.
    err = "invalid JSON object";
  } else if (!body.contains("device_uuids") || body["device_uuids"].is_null()) {
    err = "Key: 'DeviceUUIDs' Error:Field validation for 'DeviceUUIDs' failed on the 'required' tag";
  } else if (!body["device_uuids"].is_array()) {
    err = "json: cannot unmarshal into field device_uuids of type []string";
  } else {
    for (const auto& e : body["device_uuids"]) {
      // The first element that is not a string ends the loop. With ["a", 5] out already holds "a",
      // but err is set, so the function returns false and the caller drops the list.
      if (!e.is_string()) {
        err = "json: cannot unmarshal into field device_uuids of type string";
        break;
      }
      out.push_back(e.get<std::string>());
    }
  }
  if (!err.empty()) {
    const core::Error e(err);
    Fail(c, 400, "Invalid request data", &e);
    return false;
  }
  return true;
}

// The default is passed as text and parsed back, so an absent parameter takes the same path as a
// given one. Text that is no number, or a number outside 32 bits, also yields the default:
// page_size=3000000000 becomes 20, not a wrapped value. The range test has to stay ahead of the
// narrowing cast.
int IntParam(http::Context& c, std::string_view name, int def) {
  auto v = ParseDecimalInt(c.DefaultQuery(name, std::to_string(def)));
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return def;
  return static_cast<int>(*v);
}

}  // namespace

// Keeps the bare pointer and takes no ownership, so the cache must live as long as requests are
// served. There is no lock around it, hence the call belongs before serving starts.
void SetStatsCache(services::StatsCache* cache) { GroupStatsCache = cache; }

// Reaches the services built from now on; a service already built keeps the copy it was given.
void SetGroupSystemPassword(std::string password) {
  std::lock_guard lock(password_mu);
  system_password = std::move(password);
}

void ListDeviceGroups(http::Context& c) {
  models::ListParams params;
  params.Page = IntParam(c, "page", 1);
  params.PageSize = IntParam(c, "page_size", 20);
  params.Search = SearchParam(c);
  // A page below 1 is the first; a page size below 1 the default, above the cap the cap.
  if (params.Page < 1) params.Page = 1;
  // With page_size=0 the size becomes 20, and with 5000 it becomes 1000. The lower test comes
  // first, but the two cannot both apply.
  if (params.PageSize < 1) params.PageSize = 20;
  if (params.PageSize > kMaxGroupPageSize) params.PageSize = kMaxGroupPageSize;
  auto service = BuildService(false);
  Stopwatch sw;
  auto list = service->List(params);
  if (!list) {
    Log().Error("設備群組列表查詢失敗", {{"error", list.error()},
                                         {"page", params.Page},
                                         {"page_size", params.PageSize},
                                         {"search", params.Search},
                                         {"duration_ms", sw.Ms()}});
    return Fail(c, utils::FailureStatus(list.error()), "Failed to list device groups", &list.error());
  }
  // The clock is read again for the log line, so the logged duration can be slightly above the one
  // that passed the test. Exactly 500 ms does not count as slow.
  if (sw.Ms() > 500) {
    Log().Warn("設備群組列表查詢異常緩慢",
               {{"duration_ms", sw.Ms()}, {"threshold_ms", 500}, {"total_groups", list->Total}, {"page", params.Page}});
  }
  c.JSONText(200, orm::ToJson(*list));
}

void CreateDeviceGroup(http::Context& c) {
  models::DeviceGroupRequest req;
  // The body is checked before a service is built, so a refused request costs no repositories.
  if (!BindGroupRequest(c, req)) return;
  auto service = BuildService(true);
  Stopwatch sw;
  auto created = service->Create(req);
  if (!created) {
    Log().Error("設備群組創建失敗", {{"group_name", req.Name},
                                     {"description", req.Description},
                                     {"template_count", static_cast<int64_t>(req.Templates.size())},
                                     {"error", created.error()},
                                     {"duration_ms", sw.Ms()}});
    // The status is derived from the error and not fixed here, so the service's kind of failure
    // decides what the client sees.
    return Fail(c, utils::FailureStatus(created.error()), "Failed to create device group", &created.error());
  }
  Log().Info("設備群組創建成功", {{"group_uuid", created->UUID},
                                  {"group_name", created->Name},
                                  {"template_count", static_cast<int64_t>(created->Templates.size())},
                                  {"duration_ms", sw.Ms()}});
  Success(c, 201, orm::ToJson(*created));
}

void GetDeviceGroup(http::Context& c) {
  std::string uuid;
  if (!GroupUUID(c, uuid)) return;
  auto service = BuildService(false);
  Stopwatch sw;
  auto group = service->GetByUUID(uuid);
  if (!group) {
    Log().Error("設備群組查詢失敗", {{"group_uuid", uuid}, {"error", group.error()}, {"duration_ms", sw.Ms()}});
    return Fail(c, 404, "Group not found", &group.error());
  }
  if (sw.Ms() > 500) {
    Log().Warn("設備群組查詢異常緩慢",
               {{"duration_ms", sw.Ms()}, {"threshold_ms", 500}, {"group_uuid", uuid}, {"group_name", group->Name}});
  }
  Success(c, 200, orm::ToJson(*group));
}

void UpdateDeviceGroup(http::Context& c) {
  std::string uuid;
  // The path is checked before the body: a request with both wrong hears about the UUID.
  if (!GroupUUID(c, uuid)) return;
  models::DeviceGroupRequest req;
  if (!BindGroupRequest(c, req)) return;
  auto service = BuildService(true);
  Stopwatch sw;
  auto updated = service->UpdateByUUID(uuid, req);
  if (!updated) {
    Log().Error("設備群組更新失敗", {{"group_uuid", uuid},
                                     {"group_name", req.Name},
                                     {"template_count", static_cast<int64_t>(req.Templates.size())},
                                     {"error", updated.error()},
                                     {"duration_ms", sw.Ms()}});
    return Fail(c, utils::FailureStatus(updated.error()), "Failed to update device group", &updated.error());
  }
  Log().Info("設備群組更新成功", {{"group_uuid", uuid},
                                  {"group_name", updated->Name},
                                  {"template_count", static_cast<int64_t>(updated->Templates.size())},
                                  {"duration_ms", sw.Ms()}});
  Success(c, 200, orm::ToJson(*updated));
}

void DeleteDeviceGroup(http::Context& c) {
  std::string uuid;
  if (!GroupUUID(c, uuid)) return;
  auto service = BuildService(true);
  Stopwatch sw;
  if (auto st = service->DeleteByUUID(uuid); !st) {
    Log().Error("設備群組刪除失敗", {{"group_uuid", uuid}, {"error", st.error()}, {"duration_ms", sw.Ms()}});
    return Fail(c, utils::FailureStatus(st.error()), "Failed to delete device group", &st.error());
  }
  Log().Info("設備群組刪除成功", {{"group_uuid", uuid}, {"duration_ms", sw.Ms()}});
  // A 204 reply carries no body, so the success envelope is not used here.
  c.SetStatus(204);
}

namespace {

// The texts of one membership change: its two log lines and its replies.
struct MembershipChange {
  // The operation to run, as a pointer to a member of the group service. Whatever is put here must
  // take the group UUID and the device list and return a bare status, which is what lets adding
  // and removing share one path.
  core::Status (services::DeviceGroupService::*apply)(std::string_view, const std::vector<std::string>&);
  const char* failed_log;
  const char* done_log;
  const char* failed_reply;
  const char* done_reply;
};

// The common course of both membership routes: check the path, read the list, build the service,
// run the operation, then log and answer with the texts of the change. An empty device list is not
// refused here and reaches the service.
void ChangeMembers(http::Context& c, const MembershipChange& change) {
  std::string uuid;
  if (!GroupUUID(c, uuid)) return;
  std::vector<std::string> devices;
  if (!BindDeviceUUIDs(c, devices)) return;
  auto service = BuildService(false);
  Stopwatch sw;
  // The outer parentheses are required, since a call binds tighter than the member pointer
  // operator. The service is dereferenced first because a unique_ptr offers no ->* of its own.
  if (auto st = ((*service).*change.apply)(uuid, devices); !st) {
    // Built in the failure branch alone: the success line logs just the count, so a long list is
    // not converted for nothing.
    const json list = devices;
    Log().Error(change.failed_log, {{"group_uuid", uuid},
                                    {"device_count", static_cast<int64_t>(devices.size())},
                                    {"device_uuids", list},
                                    {"error", st.error()},
                                    {"duration_ms", sw.Ms()}});
    return Fail(c, utils::FailureStatus(st.error()), change.failed_reply, &st.error());
  }
  Log().Info(change.done_log,
             {{"group_uuid", uuid}, {"device_count", static_cast<int64_t>(devices.size())}, {"duration_ms", sw.Ms()}});
  SuccessMessage(c, change.done_reply);
}

}  // namespace

void AddDevicesToGroup(http::Context& c) {
  ChangeMembers(c, {&services::DeviceGroupService::AddDevicesToGroupByUUID, "設備加入群組失敗", "設備成功加入群組",
                    "Failed to add devices to group", "Devices added successfully"});
}

void RemoveDevicesFromGroup(http::Context& c) {
  ChangeMembers(c, {&services::DeviceGroupService::RemoveDevicesFromGroupByUUID, "設備移出群組失敗", "設備成功移出群組",
                    "Failed to remove devices from group", "Devices removed successfully"});
}

void GetGroupDevices(http::Context& c) {
  std::string uuid;
  if (!GroupUUID(c, uuid)) return;
  auto service = BuildService(false);
  Stopwatch sw;
  auto devices = service->GetGroupDevicesByUUID(uuid);
  if (!devices) {
    Log().Error("群組設備查詢失敗", {{"group_uuid", uuid}, {"error", devices.error()}, {"duration_ms", sw.Ms()}});
    return Fail(c, utils::FailureStatus(devices.error()), "Failed to get group devices", &devices.error());
  }
  if (sw.Ms() > 500) {
    Log().Warn("群組設備查詢異常緩慢", {{"duration_ms", sw.Ms()},
                                        {"threshold_ms", 500},
                                        {"group_uuid", uuid},
                                        {"device_count", static_cast<int64_t>(devices->size())}});
  }
  std::string list;
  // An empty result is written as null or as [], depending on what the repository reports; a list
  // with devices is always an array. The second service is built just for this question, and the
  // order of the test spares it whenever there are devices.
  if (devices->empty() && createDeviceService()->Repository()->Packaged()) {
    list = "null";
  } else {
    list = "[";
    for (size_t i = 0; i < devices->size(); ++i) {
      // The comma goes before each element but the first, so two devices give [a,b] and none gives
      // [].
      if (i > 0) list += ',';
      list += orm::ToJson((*devices)[i]);
    }
    list += "]";
  }
  Success(c, 200, "{\"devices\":" + list + "}");
}

void ApplyGroupTemplates(http::Context& c) {
  std::string uuid;
  if (!GroupUUID(c, uuid)) return;
  // The second argument gives the service its own module loggers. The first leaves the statistics
  // cache out.
  auto service = BuildService(false, true);
  Stopwatch sw;
  if (auto st = service->ApplyTemplatesByUUID(uuid); !st) {
    Log().Error("群組模板應用失敗", {{"group_uuid", uuid}, {"error", st.error()}, {"duration_ms", sw.Ms()}});
    return Fail(c, utils::FailureStatus(st.error()), "Failed to apply templates", &st.error());
  }
  Log().Info("群組模板應用成功", {{"group_uuid", uuid}, {"duration_ms", sw.Ms()}});
  SuccessMessage(c, "Templates applied successfully");
}

void ExportGroups(http::Context& c) {
  Log().Info("開始導出設備群組", {{"operation", "export_groups"}});
  auto service = BuildService(false);
  auto data = service->ExportGroups();
  if (!data) {
    Log().Error("設備群組導出失敗", {{"error", data.error()}});
    // The cause goes to the log alone; the client gets a fixed text under a plain "error" key, not
    // the envelope the other group routes use.
    c.JSON(500, json{{"error", "Failed to export groups"}});
    return;
  }
  Log().Audit("設備群組導出成功", {{"group_count", static_cast<int64_t>(data->Groups.size())}, {"version", "1.0"}});
  // Names the reply as a file for download. It is set ahead of the body because headers go before
  // it in an HTTP reply.
  c.SetHeader("Content-Disposition", ExportDisposition("qelvar_groups_%s.json"));
  c.Data(200, "application/json", data->ToJson());
}

void ImportGroups(http::Context& c) {
  json body = core::ParseJsonOrDiscarded(c.Body());
  std::string mode;
  std::vector<services::ExportedGroup> groups;
  // Decoding is tried only on a body that parsed. The mode and the groups are filled by it, so
  // they may be read only after the status has been checked.
  core::Status st = body.is_discarded() ? core::Fail("request body is not JSON")
                                        : services::DecodeImportGroupsRequest(body, mode, groups);
  if (!st) {
    Log().Warn("設備群組導入請求格式錯誤", {{"error", st.error()}});
    c.JSON(400, json{{"error", "Invalid request format"}});
    return;
  }
  Log().Info("開始導入設備群組", {{"mode", mode},
                                  {"group_count", static_cast<int64_t>(groups.size())},
                                  {"user_id", "system"},
                                  {"operation", "import_groups"}});
  auto service = BuildService(false);
  auto result = service->ImportGroups(mode, groups, "system");
  if (!result) {
    Log().Error("設備群組導入失敗", {{"error", result.error()}, {"mode", mode}});
    // A failed import is answered with 400 and the error's own reply text, unlike a malformed
    // request above, which gets a fixed message.
    c.JSON(400, json{{"error", utils::ReplyText(result.error())}});
    return;
  }
  // Reached whenever the import as a whole ran, even when some groups were skipped or had errors.
  // Those counts are part of the result, so a client has to read them there and not in the status.
  Log().Audit("設備群組導入成功", {{"mode", mode},
                                   {"imported", result->Imported},
                                   {"skipped", result->Skipped},
                                   {"errors", result->Errors},
                                   {"user_id", "system"}});
  c.JSONText(200, result->ToJson());
}

}  // namespace qelvar::handlers
