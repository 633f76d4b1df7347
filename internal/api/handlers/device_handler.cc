/*
 * Serves the device requests: it reads parameters and bodies, calls the device service or its
 * repository, and maps each outcome to a status and a JSON reply. The bulk routes share BulkBody
 * for their input, LoadForChange fetches the record for delete and unmanage, and AnswerCommand
 * turns the outcome of a reboot or factory reset into a reply. Several failures are told apart by
 * their error text, so the wording used by the service and the repository is part of the contract.
 * Deleting follows a fixed order: wireless sessions end, the record goes, then its metrics are
 * cleared.
 */
#include "internal/api/handlers/device_handler.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/api/handlers/device_common.h"
#include "internal/api/handlers/loggers.h"
#include "internal/api/handlers/utils.h"
#include "internal/database/metrics_kv_store.h"
#include "internal/services/monitoring/monitoring.h"
#include "internal/utils/response.h"
#include "platform/core/json_writer.h"
#include "platform/orm/orm.h"

namespace qelvar::handlers {
namespace {

using logger::F;
using nlohmann::json;

// Case-sensitive. It sorts errors and device answers by their wording, so rewording one of those
// texts changes which reply a client gets.
bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The device as the record's own JSON form writes it, parsed, so every
// reply shows times, the configuration state and null exactly alike.
json RecordJson(const models::DeviceWithMonitoring& d) { return json::parse(orm::ToJson(d)); }

// Copies just the listed keys, so a field that is not named never reaches the client. A listed key
// the record lacks is written as null, not left out: {"name":"a","x":1} picked by name and site
// gives {"name":"a","site":null}. The order of the list has no effect, as the JSON object sorts
// its keys.
json Pick(const json& record, std::initializer_list<const char*> keys) {
  json out = json::object();
  for (const char* k : keys) {
    auto it = record.find(k);
    out[k] = it == record.end() ? json(nullptr) : *it;
  }
  return out;
}

// The short form of a device that the unmanage replies carry.
json Summary(const models::Device& d) {
  return {{"health_status", d.HealthStatus}, {"name", d.Name}, {"uuid", d.UUID}};
}

// {"device_uuids": [...]} as the bulk routes require it; the error is the binding's text.
core::Result<std::vector<std::string>> BindDeviceUUIDs(http::Context& c, json& body) {
  if (auto st = c.ShouldBindJSONValue(body); !st) return core::Fail(st.error());
  if (!body.is_object()) return core::Fail("json: cannot unmarshal a non-object into the request");
  auto it = body.find("device_uuids");
  // An absent key and an explicit null are both refused as a missing field. An empty array passes
  // here and is turned down by BulkBody, with a message of its own.
  if (it == body.end() || it->is_null()) {
    return core::Fail("Key: 'device_uuids' Error:Field validation for 'device_uuids' failed on the 'required' tag");
  }
  if (!it->is_array()) return core::Fail("json: cannot unmarshal device_uuids: a list of texts is required");
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const json& v : *it) {
    // One element of another type refuses the whole request, and the UUIDs gathered so far are
    // dropped with out, so a bulk command never runs on part of a malformed list.
    if (!v.is_string()) return core::Fail("json: cannot unmarshal device_uuids: a list of texts is required");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Reads the bulk body, answering 400 itself; nullopt when it did.
std::optional<std::vector<std::string>> BulkBody(http::Context& c) {
  json body;
  auto uuids = BindDeviceUUIDs(c, body);
  if (!uuids) {
    errorResponse(c, 400, "Invalid request", &uuids.error());
    return std::nullopt;
  }
  if (uuids->empty()) {
    errorResponse(c, 400, "No device UUIDs provided");
    return std::nullopt;
  }
  // The list sits inside the result object, so without the explicit move it would be copied.
  return std::move(*uuids);
}

// Writes success as a constant, so it may be called only for a command that went through. Both
// callers test for that first.
json CommandJson(const services::DeviceService::CommandResult& r) {
  return {{"device", r.device}, {"message", r.message}, {"success", true}};
}

// Puts a failed device in two places: in results with the status "failed", and in errors for
// clients that read just the failures. Three devices with one failure give three results and one
// error. The totals are taken from the service's result and not counted again here.
json BulkJson(const services::DeviceService::BulkResult& r) {
  json errors = json::array();
  json results = json::array();
  for (const auto& e : r.results) {
    json entry = {
        {"device_name", e.device_name}, {"device_uuid", e.device_uuid}, {"status", e.success ? "success" : "failed"}};
    if (e.success) {
      entry["message"] = e.message;
      // A successful entry may come without a command result; the key is then left out, not set to
      // null.
      if (e.result) entry["result"] = CommandJson(*e.result);
    } else {
      entry["error"] = e.error;
      errors.push_back({{"device_name", e.device_name}, {"device_uuid", e.device_uuid}, {"error", e.error}});
    }
    results.push_back(std::move(entry));
  }
  return {{"errors", errors},   {"failed", r.failed},   {"message", r.message},
          {"results", results}, {"success", r.success}, {"total", r.total}};
}

// The device's entries in the metrics store the monitor service opened.
core::Status ClearDeviceData(std::string_view uuid) {
  const auto& monitor = GlobalMonitorService();
  // The store belongs to the monitor service, so without a monitor there is none to clear. That
  // case is returned as an error, which both delete routes log as a warning and otherwise pass
  // over.
  database::MetricsKVStore* store = monitor ? monitor->KVStore() : nullptr;
  if (store == nullptr) return core::Fail("metrics store is not available");
  return store->ClearDeviceData(uuid);
}

}  // namespace

// The "error" key appears only when an error is passed, so checks made by a handler itself reply
// with the message alone. The pointer is read during the call and not kept, so it may point at a
// local object.
void errorResponse(http::Context& c, int status, std::string_view message, const core::Error* error) {
  json body = {{"message", message}, {"success", false}};
  if (error != nullptr) body["error"] = utils::ReplyText(*error);
  c.JSON(status, body);
}

void ListDevices(http::Context& c) {
  models::ListParams p;
  p.Groups = c.QueryArray("groups");
  const int64_t page = getIntParam(c, "page", 1);
  const int64_t size = getIntParam(c, "page_size", 20);
  // The cap is applied while the value still has 64 bits, so the cast to int cannot wrap:
  // page=5000000000 becomes 1073741824, and page=0 or below becomes 1.
  p.Page = page < 1 ? 1 : static_cast<int>(std::min<int64_t>(page, 1 << 30));
  // A size below 1 becomes 1, not the default of 20, which stands for an absent parameter. A size
  // of 5000 becomes 1000.
  p.PageSize = static_cast<int>(std::clamp<int64_t>(size, 1, kMaxDevicePageSize));
  p.Search = SearchParam(c);
  p.Status = c.Query("status");
  p.OrderBy = c.Query("ordering");
  auto list = createDeviceService()->ListDevices(p);
  if (!list) {
    errorResponse(c, 500, "Failed to list devices", &list.error());
    return;
  }
  c.JSONText(200, list->ToJson());
}

void GetDeviceStats(http::Context& c) {
  auto stats = createDeviceService()->GetDeviceStats();
  if (!stats) {
    errorResponse(c, 500, "Failed to get device stats", &stats.error());
    return;
  }
  // Started as an object so that empty statistics are answered as {} and not as null.
  json body = json::object();
  for (const auto& [k, v] : *stats) body[k] = v;
  c.JSON(200, body);
}

// Works through the list one device at a time, and a failure does not stop the rest. The reply is
// 200 with success true in either case, so clients must look at "failed". Of three UUIDs with one
// failing, it reports deleted 2, total 3 and the one UUID. A UUID listed twice is tried twice and
// counts twice in the total.
void BulkDeleteDevices(http::Context& c) {
  auto uuids = BulkBody(c);
  if (!uuids) return;
  auto repo = createDeviceService()->Repository();
  int64_t deleted = 0;
  json failed = json::array();
  for (const std::string& uuid : *uuids) {
    // Its open sessions end first, so that the delete takes their rows along.
    EndDeviceWiFiSessions(uuid);
    // When the record cannot be deleted, the loop moves on before the metrics are touched, so a
    // device that stays keeps its measurements.
    if (auto st = repo->HardDelete(uuid); !st) {
      failed.push_back(uuid);
      continue;
    }
    // The record is already gone at this point, so leftover metrics are logged and the device
    // still counts as deleted.
    if (auto st = ClearDeviceData(uuid); !st) {
      DeviceLogger().Warn("清除設備指標數據失敗",
                          {F("device_uuid", uuid), F("error", st.error()), F("operation", "bulk_delete_device")});
    }
    ++deleted;
  }
  json body = {{"deleted", deleted}, {"success", true}, {"total", static_cast<int64_t>(uuids->size())}};
  if (failed.empty()) {
    body["message"] = fmt::format("Successfully deleted {} devices", deleted);
  } else {
    // The message reads the size of the failed list, so it has to be built before the list is
    // moved into the body.
    body["message"] = fmt::format("Deleted {} devices, {} failed", deleted, failed.size());
    body["failed"] = std::move(failed);
  }
  c.JSON(200, body);
}

void BulkRebootDevices(http::Context& c) {
  // An empty optional means BulkBody has already replied, so nothing more may be written. Failures
  // of single devices are reported inside the 200 body. The two bulk routes below work the same
  // way.
  if (auto uuids = BulkBody(c)) c.JSON(200, BulkJson(createDeviceService()->BulkRebootDevices(*uuids)));
}

void BulkFactoryResetDevices(http::Context& c) {
  if (auto uuids = BulkBody(c)) c.JSON(200, BulkJson(createDeviceService()->BulkFactoryResetDevices(*uuids)));
}

void BulkUnmanageDevices(http::Context& c) {
  if (auto uuids = BulkBody(c)) c.JSON(200, BulkJson(createDeviceService()->BulkUnmanageDevices(*uuids)));
}

void GetDevice(http::Context& c) {
  auto d = createDeviceService()->GetDeviceWithMonitoring(c.Param("uuid"));
  if (!d) {
    // The exact text separates an unknown device, answered 404, from any other failure, answered
    // 500.
    if (d.error().What() == "device not found") {
      DeviceLogger().Warn("獲取設備失敗：設備未找到", {F("device_uuid", c.Param("uuid"))});
      errorResponse(c, 404, "Device not found", &d.error());
      return;
    }
    errorResponse(c, 500, "Failed to get device", &d.error());
    return;
  }
  json body =
      Pick(RecordJson(*d),
           {"uuid",           "organization",  "group",  "name",    "mac_address", "last_ip", "management_ip",
            "is_deactivated", "model",         "os",     "system",  "notes",       "site",    "firmware_version",
            "tags",           "health_status", "config", "created", "modified",    "uptime",  "last_seen",
            "active_clients", "total_clients"});
  // Tells whether a key is stored without showing the key, which is not among the picked fields.
  // UnmanageDevice clears the key, after which this turns false.
  body["is_managed"] = !d->Key.empty();
  c.JSON(200, body);
}

void UpdateDevice(http::Context& c) {
  json body;
  if (auto st = c.ShouldBindJSONValue(body); !st || !body.is_object()) {
    // Two failures share this reply: a body that could not be read passes on its own error, while
    // one that was read but is not an object needs an error made here.
    const core::Error err = st ? core::Error("json: cannot unmarshal a non-object into the update") : st.error();
    errorResponse(c, 400, "Invalid update data", &err);
    return;
  }
  models::UpdateDeviceRequest req;
  // Sets a field only when the body holds a string under the key. An absent key, a null or a
  // number leaves the optional unset, so {"name":"a","os":null} passes on a new name and no value
  // for os.
  auto text = [&](const char* key, std::optional<std::string>& field) {
    if (auto it = body.find(key); it != body.end() && it->is_string()) field = it->get<std::string>();
  };
  text("name", req.Name);
  text("model", req.Model);
  text("os", req.OS);
  text("notes", req.Notes);
  text("status", req.Status);
  // The group tells three cases apart: an absent key leaves it unset, a string names the group,
  // and null becomes an empty string, which takes the device out of its group. That is why it does
  // not go through the helper above.
  if (auto it = body.find("group"); it != body.end()) {
    if (it->is_string()) req.Group = it->get<std::string>();
    if (it->is_null()) req.Group = std::string();  // no group
  }
  auto d = createDeviceService()->UpdateDevice(c.Param("uuid"), req);
  if (!d) {
    if (d.error().What() == "device not found") {
      errorResponse(c, 404, "Device not found", &d.error());
      return;
    }
    errorResponse(c, 500, "Failed to update device", &d.error());
    return;
  }
  // RecordJson takes the wider record, so the updated device is assigned to its base part and the
  // remaining fields keep their defaults. The picked keys therefore leave out uptime, last_seen
  // and the client counts, which GetDevice does return.
  models::DeviceWithMonitoring m;
  static_cast<models::Device&>(m) = *d;
  c.JSON(200, Pick(RecordJson(m), {"uuid", "organization", "group", "name", "mac_address", "last_ip", "management_ip",
                                   "is_deactivated", "model", "os", "system", "notes", "site", "firmware_version",
                                   "health_status", "config", "created", "modified"}));
}

namespace {

// The device of the route, or the reply already written.
std::optional<models::Device> LoadForChange(http::Context& c, repository::DeviceRepository& repo) {
  auto d = repo.GetByUUID(c.Param("uuid"));
  if (d) return std::move(*d);
  // The repository words this case differently from the service, whose text is "device not found".
  // The two comparisons are not interchangeable.
  if (d.error().What() == "record not found") {
    errorResponse(c, 404, "Device not found", &d.error());
  } else {
    errorResponse(c, 500, "Failed to get device", &d.error());
  }
  return std::nullopt;
}

}  // namespace

void DeleteDevice(http::Context& c) {
  auto repo = createDeviceService()->Repository();
  // Loading first answers an unknown UUID with 404 before any session is ended, and keeps the name
  // at hand for the log lines written after the record is gone.
  auto d = LoadForChange(c, *repo);
  if (!d) return;
  // Its open sessions end first, so that the delete takes their rows along.
  EndDeviceWiFiSessions(d->UUID);
  if (auto st = repo->HardDelete(d->UUID); !st) {
    DeviceLogger().Error("刪除設備失敗", {F("device_uuid", d->UUID), F("error", st.error())});
    errorResponse(c, 500, "Failed to delete device", &st.error());
    return;
  }
  // Clearing the metrics comes last and cannot fail the request: the device is already deleted, so
  // a problem here is logged and the reply stays 204.
  if (auto st = ClearDeviceData(d->UUID); !st) {
    DeviceLogger().Warn("清除設備指標數據失敗", {F("device_uuid", d->UUID), F("device_name", d->Name),
                                                 F("error", st.error()), F("operation", "delete_device")});
  } else {
    DeviceLogger().Debug("已清除設備指標數據", {F("device_uuid", d->UUID)});
  }
  DeviceLogger().Info("成功刪除設備", {F("device_uuid", d->UUID), F("device_name", d->Name)});
  c.SetStatus(204);
}

// Asks the device to let go of the controller, then clears its key in the database. The order is
// health check, command, record update. An unhealthy device and a UUID mismatch end the request
// with the record untouched; other answers, even a failed transmission, still lead to the record
// being marked as unmanaged.
void UnmanageDevice(http::Context& c) {
  auto service = createDeviceService();
  auto& repo = *service->Repository();
  auto found = LoadForChange(c, repo);
  if (!found) return;
  models::Device& d = *found;
  if (d.HealthStatus != models::kHealthOK) {
    c.JSON(412, {{"device", Summary(d)},
                 {"error", "DEVICE_UNHEALTHY"},
                 {"message", "Cannot unmanage device in unhealthy state"},
                 {"success", false}});
    return;
  }
  // Taken before the command and the update, so the replies show the device as it was when the
  // request passed the health check.
  const json summary = Summary(d);
  auto sent = service->SendUnmanageCommand(d);
  if (sent.error) {
    DeviceLogger().Warn("發送 unmanage 命令失敗", {F("device_uuid", d.UUID), F("error", *sent.error)});
    // A failed transmission counts as not accepted, whatever the flag held, so it can never be
    // reported as confirmed.
    sent.accepted = false;
  }
  // Has to be tested before the key is cleared below: after a mismatch the stored key stays, and
  // the client gets 409.
  if (!sent.accepted && Contains(sent.message, "UUID mismatch")) {
    c.JSON(409, {{"details",
                  "The device rejected the unmanage request due to UUID mismatch. The device may have been "
                  "re-registered with a different UUID."},
                 {"device", summary},
                 {"error", "UUID_MISMATCH"},
                 {"message", "UUID mismatch between controller and device"},
                 {"success", false}});
    return;
  }
  // These two answers mean the device had no tie to this controller to give up. They are compared
  // as whole texts, so any other refusal falls to the unconfirmed reply at the end.
  const bool already = !sent.accepted && (sent.message == "Device not managed" ||
                                          sent.message == "Already managed by another controller");
  // From here on the controller treats the device as unmanaged, whether or not it confirmed. The
  // note records which of the cases it was.
  d.Key.clear();
  d.Notes = already ? "Device already unmanaged" : "Device unmanaged - waiting for health timeout";
  // The command has already gone out by now, so a 500 from here does not mean the device is
  // unchanged.
  if (auto st = repo.Update(d); !st) {
    errorResponse(c, 500, "Failed to update device", &st.error());
    return;
  }
  if (already) {
    c.JSON(200, {{"already_unmanaged", true},
                 {"confirmed", false},
                 {"device", summary},
                 {"message", "Device was already unmanaged"},
                 {"success", true},
                 {"warning", sent.message}});
  } else if (sent.accepted) {
    c.JSON(200, {{"confirmed", true}, {"device", summary}, {"message", sent.message}, {"success", true}});
  } else {
    // The device refused for another reason or could not be reached. The record is updated all the
    // same, so the reply is a success with confirmed false and the device's message as a warning.
    c.JSON(200, {{"confirmed", false},
                 {"device", summary},
                 {"message", "Device marked as unmanaged (" + sent.message + ")"},
                 {"success", true},
                 {"warning", sent.message}});
  }
}

void GetDeviceCapabilities(http::Context& c) {
  const std::string uuid = c.Param("uuid");
  if (uuid.empty()) {
    errorResponse(c, 400, "Device UUID is required");
    return;
  }
  auto cap = getDeviceCapability(uuid);
  if (!cap) {
    // An absent record can show up as text or as the error kind, and both lead to 404. That reply
    // holds a message alone, without the success key errorResponse would add.
    if (Contains(cap.error().What(), "capability not found") || core::Is(cap.error(), core::kRecordNotFound)) {
      c.JSON(404, {{"message", "Device capabilities not found"}});
      return;
    }
    errorResponse(c, 500, "Failed to get device capabilities", &cap.error());
    return;
  }
  c.JSONText(200, orm::ToJson(*cap));
}

void CleanupDevice(http::Context& c) {
  const std::string mac = c.Query("mac");  // as typed: it must equal the stored form
  if (mac.empty()) {
    errorResponse(c, 400, "MAC address is required");
    return;
  }
  // Both outcomes answer 200 with status "ok" and differ only in the message, so repeating the
  // call for a MAC that is already gone is not an error to the client.
  if (createDeviceService()->HardDeleteByMAC(mac)) {
    c.JSON(200, {{"message", "Device cleaned up successfully"}, {"status", "ok"}});
  } else {
    c.JSON(200, {{"message", "Device cleaned up or not found"}, {"status", "ok"}});
  }
}

namespace {

// Turns the outcome of a single command into a reply. The tests run in order, so a text holding
// both phrases is answered 404, not 412. The failure text is used just for the 500 case, where it
// names the command that failed.
void AnswerCommand(http::Context& c, const core::Result<services::DeviceService::CommandResult>& r,
                   std::string_view failure) {
  if (r) {
    c.JSON(200, CommandJson(*r));
    return;
  }
  const std::string text = r.error().What();
  if (Contains(text, "not found")) {
    errorResponse(c, 404, "Device not found", &r.error());
  } else if (Contains(text, "no SSH credentials")) {
    errorResponse(c, 412, "SSH credentials not configured", &r.error());
  } else {
    errorResponse(c, 500, failure, &r.error());
  }
}

}  // namespace

void RebootDevice(http::Context& c) {
  const std::string uuid = c.Param("uuid");
  // Refused before a service is built, so an empty UUID never reaches the command.
  // FactoryResetDevice checks the same way.
  if (uuid.empty()) {
    errorResponse(c, 400, "Device UUID is required");
    return;
  }
  AnswerCommand(c, createDeviceService()->RebootDevice(uuid), "Failed to reboot device");
}

void FactoryResetDevice(http::Context& c) {
  const std::string uuid = c.Param("uuid");
  if (uuid.empty()) {
    errorResponse(c, 400, "Device UUID is required");
    return;
  }
  AnswerCommand(c, createDeviceService()->FactoryResetDevice(uuid), "Failed to factory reset device");
}

}  // namespace qelvar::handlers
