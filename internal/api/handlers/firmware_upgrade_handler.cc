/*
 * Turns upgrade-operation requests into FirmwareUpgradeService calls and writes the JSON replies.
 * The two creating routes read the body with JsonObjectBody, check it with Text or Uuids, take the
 * options through Options and then Filter, and only then call the service. Both listing routes end
 * in List, which does the paging. The live-status route alone bypasses the service and reads the
 * shared status board. Nothing is kept between requests, so each handler works on its own locals.
 */
#include "internal/api/handlers/firmware_upgrade_handler.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/api/handlers/firmware_handler.h"
#include "internal/api/handlers/utils.h"
#include "internal/services/firmware/firmware.h"
#include "internal/utils/client_ip.h"
#include "internal/utils/response.h"
#include "platform/core/json_writer.h"

namespace qelvar::handlers {
namespace {

using logger::F;
using nlohmann::json;

// Builds the refusal for a missing value; record "R" and field "F" give "Key: 'R.F' Error:Field
// validation for 'F' failed on the 'required' tag".
core::Status Required(std::string_view record, std::string_view field) {
  return core::Failf("Key: '{}.{}' Error:Field validation for '{}' failed on the 'required' tag", record, field, field);
}

// Reads one required string. An absent or null member leaves out as it was, so callers must pass
// an empty string for the check at the end to catch it. A type error names the JSON key, while a
// missing value names the record and field.
core::Status Text(const json& body, const char* key, std::string_view record, std::string_view field,
                  std::string& out) {
  auto it = body.find(key);
  if (it != body.end() && !it->is_null()) {
    if (!it->is_string())
      return core::Failf("json: cannot unmarshal {} into field {} of type string", it->type_name(), key);
    out = it->get<std::string>();
  }
  // Catches absent, null and "" alike, so a caller that gets Ok holds a non-empty string.
  if (out.empty()) return Required(record, field);
  return core::Ok();
}

// Appends the device_uuids strings to out, in order and with duplicates kept. Absent or null is
// refused, but an empty array passes, so callers must cope with no devices. On a bad element the
// earlier ones stay in out, which is why callers must not use it after a failure. The text of each
// UUID is not checked here.
core::Status Uuids(const json& body, std::string_view record, std::vector<std::string>& out) {
  auto it = body.find("device_uuids");
  if (it == body.end() || it->is_null()) return Required(record, "DeviceUUIDs");
  if (!it->is_array())
    return core::Failf("json: cannot unmarshal {} into field device_uuids of type []string", it->type_name());
  for (const auto& v : *it) {
    if (!v.is_string()) return core::Fail("json: cannot unmarshal a non-string into field device_uuids of type string");
    out.push_back(v.get<std::string>());
  }
  return core::Ok();
}

// Reads the optional upgrade_options. Absent or null gives a default UpgradeOptions and is no
// error; any other non-object is refused, so Filter can look members up by key.
core::Result<orm::UpgradeOptions> Options(const json& body) {
  auto it = body.find("upgrade_options");
  if (it == body.end() || it->is_null()) return orm::UpgradeOptions();
  if (!it->is_object()) return core::Fail("json: cannot unmarshal upgrade_options into an object");
  return orm::UpgradeOptions(orm::JSON(*it));
}

// Drops "backup_current" and "c" from the options.
orm::UpgradeOptions Filter(orm::UpgradeOptions options, const logger::Logger& log, bool batch) {
  if (!options.has_value()) return options;
  json& o = options.mutable_get();
  // The same two keys go in both modes; batch only changes the log level, the reason text and
  // whether the value is logged.
  for (const char* key : {"backup_current", "c"}) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    const bool first = std::string_view(key) == "backup_current";
    if (batch) {
      log.Warn("Removed upgrade option", {F("option", key), F("value", it->dump()),
                                          F("reason", first ? "prevent_c_flag" : "prevent_version_issue")});
    } else {
      log.Debug("Removed upgrade option",
                {F("option", key), F("reason", first ? "deprecated_option" : "ensure_version_updates")});
    }
    // Erased only after the log line, since the batch branch still dumps the value through this
    // iterator.
    o.erase(it);
  }
  return options;
}

}  // namespace

// The service pointer is stored unowned, so it must not be null and must outlive the handler. The
// logger is the handler's own, tagged with the module name.
FirmwareUpgradeHandler::FirmwareUpgradeHandler(services::FirmwareUpgradeService* service, const logger::Logger& log)
    : service_(service), logger_(log.WithModule("firmware_upgrade_handler")) {}

std::unique_ptr<FirmwareUpgradeHandler> NewFirmwareUpgradeHandler(services::FirmwareUpgradeService* service,
                                                                  const logger::Logger& log) {
  return std::make_unique<FirmwareUpgradeHandler>(service, log);
}

// Creates one operation and answers 201 with it. Refused input and a refusal by the service both
// end in 400, each with its own log line.
void FirmwareUpgradeHandler::CreateUpgradeOperation(http::Context& c) {
  const std::string ip = utils::ClientIP(c);
  std::string device_uuid, image_id;
  orm::UpgradeOptions options;
  auto body = JsonObjectBody(c);
  // The first failure wins: each later step runs only while read is Ok, so a body lacking both
  // device_uuid and image_id is told about DeviceUUID alone, and *body is never touched after a
  // failed read.
  core::Status read = body ? core::Ok() : core::Status(core::Fail(body.error()));
  if (read) read = Text(*body, "device_uuid", "CreateUpgradeOperationRequest", "DeviceUUID", device_uuid);
  if (read) read = Text(*body, "image_id", "CreateUpgradeOperationRequest", "ImageID", image_id);
  if (read) {
    auto o = Options(*body);
    if (o)
      options = std::move(*o);
    else
      read = core::Fail(o.error());
  }
  if (!read) {
    logger_.Warn("升級操作創建請求驗證失敗",
                 {logger::Err(read.error()), F("client_ip", ip), F("operation", "create_upgrade_operation")});
    return Error(c, 400, utils::ReplyText(read.error()));
  }
  logger_.Info("Creating upgrade operation",
               {F("device_uuid", device_uuid), F("image_id", image_id), F("client_ip", ip)});
  // Must come before the service call, as the service receives the options exactly as Filter
  // leaves them.
  options = Filter(std::move(options), logger_, false);
  auto op = service_->CreateUpgradeOperation(device_uuid, image_id, std::move(options));
  if (!op) {
    logger_.Error("升級操作創建失敗", {logger::Err(op.error()), F("device_uuid", device_uuid), F("image_id", image_id),
                                       F("client_ip", ip), F("operation", "create_upgrade_operation")});
    return Error(c, 400, utils::ReplyText(op.error()));
  }
  logger_.Info("Upgrade operation created",
               {F("operation_id", op->ID), F("device_uuid", device_uuid), F("client_ip", ip)});
  // Written only once the operation exists, so the audit trail holds no refused attempts from this
  // route.
  logger_.Audit("韌體升級操作", {F("operation_id", op->ID), F("device_uuid", device_uuid), F("image_id", image_id),
                                 F("action", "upgrade_operation_created"), F("client_ip", ip)});
  c.JSONText(201, orm::ToJson(*op));
}

// Creates one operation per device for the image in the path. A device the service refuses does
// not stop the rest, and the reply is 201 whatever the outcomes, so clients must read each entry's
// status. With two devices and the second refused, the entries are "created" with an operation_id
// and "failed" with an error.
void FirmwareUpgradeHandler::StartBatchUpgradeFromImage(http::Context& c) {
  const std::string image_id = c.Param("id");
  std::vector<std::string> uuids;
  orm::UpgradeOptions options;
  auto body = JsonObjectBody(c);
  core::Status read =
      body ? Uuids(*body, "BatchUpgradeFromImageRequest", uuids) : core::Status(core::Fail(body.error()));
  if (read) {
    auto o = Options(*body);
    if (o)
      options = std::move(*o);
    else
      read = core::Fail(o.error());
  }
  if (!read) return Error(c, 400, utils::ReplyText(read.error()));
  logger_.Info("Batch upgrade from image requested",
               {F("image_id", image_id), F("device_count", static_cast<int64_t>(uuids.size())),
                F("client_ip", utils::ClientIP(c))});
  options = Filter(std::move(options), logger_, true);
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("message").String(fmt::format("Created {} upgrade operations", uuids.size()));
  w.Key("operations");
  // An empty device_uuids array gets this far: the reply is then 201 with operations null, not an
  // empty array.
  if (uuids.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& uuid : uuids) {
      // The options are passed without a move because every later round of the loop needs them
      // again.
      auto op = service_->CreateUpgradeOperation(uuid, image_id, options);
      w.BeginObject().Key("device_uuid").String(uuid);
      if (op) {
        w.Key("status").String("created").Key("operation_id").String(op->ID);
      } else {
        w.Key("status").String("failed").Key("error").String(op.error().What());
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  c.JSONText(201, std::move(out));
}

// Shared paging for both list routes. The device and status filters come from the caller, while
// page, page_size and include_deleted are read from the query here, so both routes accept them.
// Only the exact text "true" includes deleted operations.
void FirmwareUpgradeHandler::List(http::Context& c, const std::string& device_uuid, const std::string& status) {
  const int64_t page = getIntParam(c, "page", 1);
  // Used as a divisor further down, so the value must never be zero.
  const int64_t page_size = PageSizeOrDefault(c);
  auto r = service_->ListUpgradeOperations(device_uuid, status, page, page_size, c.Query("include_deleted") == "true");
  if (!r) return Error(c, utils::FailureStatus(r.error()), utils::ReplyText(r.error()));
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("results");
  // The service decides between a null results member and an array; an empty Operations list
  // without NullPage is written as [].
  if (r->NullPage) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& op : r->Operations) w.Raw(orm::ToJson(op));
    w.EndArray();
  }
  // Rounds up without adding to Total, which could overflow. A Total of 41 with page_size 20 gives
  // 2 plus 1 for the remainder, so 3 pages; 40 gives 2, and 0 gives 0.
  const int64_t pages = r->Total / page_size + (r->Total % page_size > 0 ? 1 : 0);
  w.Key("count").Int(r->Total).Key("total_pages").Int(pages).Key("page").Int(page).Key("page_size").Int(page_size);
  w.EndObject();
  c.JSONText(200, std::move(out));
}

void FirmwareUpgradeHandler::ListUpgradeOperations(http::Context& c) {
  List(c, c.Query("device_uuid"), c.Query("status"));
}

// The device comes from the path and the status filter is fixed as empty, so a status in the query
// has no effect on this route.
void FirmwareUpgradeHandler::ListDeviceUpgradeOperations(http::Context& c) { List(c, c.Param("id"), ""); }

// A failed lookup of whatever kind is answered with 404 and this fixed text; the service's own
// error is not passed on.
void FirmwareUpgradeHandler::GetUpgradeOperation(http::Context& c) {
  auto op = service_->GetUpgradeOperation(c.Param("id"));
  if (!op) return Error(c, 404, "Operation not found");
  c.JSONText(200, orm::ToJson(*op));
}

// Reads the operation first because its status decides whether deletion is allowed: pending and
// in-progress ones are refused with 400. Success is a 204 without a body.
void FirmwareUpgradeHandler::DeleteUpgradeOperation(http::Context& c) {
  const std::string id = c.Param("id");
  auto op = service_->GetUpgradeOperation(id);
  if (!op) return Error(c, 404, "Operation not found");
  if (op->Status == models::kUpgradeInProgress || op->Status == models::kUpgradePending) {
    return Error(c, 400, "Cannot delete operation that is in progress or pending");
  }
  if (auto st = service_->DeleteUpgradeOperation(id); !st)
    return Error(c, utils::FailureStatus(st.error()), utils::ReplyText(st.error()));
  c.SetStatus(204);
}

void FirmwareUpgradeHandler::CancelUpgradeOperation(http::Context& c) {
  const std::string id = c.Param("id");
  // Malformed ids are turned away before the service is asked.
  if (!services::IsUUIDText(id)) return Error(c, 400, "operation not found or not in progress");
  if (auto st = service_->CancelUpgradeOperation(id); !st) return Error(c, 400, utils::ReplyText(st.error()));
  c.JSON(200, json{{"message", "Operation cancelled"}});
}

// The service decides whether a retry is allowed; its refusal becomes 400. The reply carries the
// operation it returns, with 200 rather than the 201 of the creating routes.
void FirmwareUpgradeHandler::RetryUpgradeOperation(http::Context& c) {
  auto op = service_->RetryUpgradeOperation(c.Param("id"));
  if (!op) return Error(c, 400, utils::ReplyText(op.error()));
  c.JSONText(200, orm::ToJson(*op));
}

void FirmwareUpgradeHandler::GetQueueStats(http::Context& c) {
  // Starting from an object makes an empty set of figures come out as {} rather than null.
  json out = json::object();
  for (const auto& [k, v] : service_->GetQueueStats()) out[k] = v;
  c.JSON(200, out);
}

// Takes the same device_uuids member as the batch route, so an empty array reaches the service
// here too. Bad input is 400, while for a service failure FailureStatus picks the code.
void FirmwareUpgradeHandler::CheckUpgradeEligibility(http::Context& c) {
  std::vector<std::string> uuids;
  auto body = JsonObjectBody(c);
  core::Status read = body ? Uuids(*body, "CheckEligibilityRequest", uuids) : core::Status(core::Fail(body.error()));
  if (!read) return Error(c, 400, utils::ReplyText(read.error()));
  auto r = service_->CheckUpgradeEligibility(uuids);
  if (!r) return Error(c, utils::FailureStatus(r.error()), utils::ReplyText(r.error()));
  c.JSONText(200, services::EligibilityJson(*r));
}

void FirmwareUpgradeHandler::GetUpgradeStatuses(http::Context& c) {
  auto& board = services::GetUpgradeStatusManager(logger_);
  // Three separate reads with nothing holding the board still between them, so has_active can
  // differ from the active list when an upgrade starts or ends meanwhile.
  const auto active = board.GetAllActiveStatuses();
  const auto recent = board.GetRecentStatuses();
  const bool has_active = board.HasActiveUpgrades();
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("active").Raw(services::UpgradeStatusListJson(active));
  w.Key("recent").Raw(services::UpgradeStatusListJson(recent)).Key("has_active").Bool(has_active);
  w.Key("timestamp")
      .Int(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count());
  w.EndObject();
  c.JSONText(200, std::move(out));
}

}  // namespace qelvar::handlers
