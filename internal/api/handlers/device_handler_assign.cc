// POST "/api/v1/controller/device/validate-bulk-assign": may these devices
// join this group? Nothing is changed.
#include <nlohmann/json.hpp>

#include "internal/api/handlers/device_common.h"
#include "internal/api/handlers/device_handler.h"
#include "internal/api/handlers/loggers.h"
#include "internal/services/configuration/configuration.h"

namespace qelvar::handlers {
namespace {

using nlohmann::json;

// The pointer is created on first use and never deleted, so the slot can be used whatever order
// static objects start or end in. It stays null until SetDeviceHandlerConfigService fills it. It
// has no lock, so filling it must not overlap with a request that reads it.
std::shared_ptr<services::ConfigService>& ConfigSlot() {
  static auto* slot = new std::shared_ptr<services::ConfigService>();
  return *slot;
}

// Does nothing for an absent list and otherwise appends in order, so the messages of the
// generation and of the join check can be gathered one after the other in one array.
void AppendMessages(json& out, const auto& list) {
  if (!list) return;
  for (const auto& item : *list) out.push_back(item.Message);
}

}  // namespace

void SetDeviceHandlerConfigService(std::shared_ptr<services::ConfigService> config) {
  ConfigSlot() = std::move(config);
}

void ValidateBulkAssignToGroup(http::Context& c) {
  json body;
  core::Status bound = c.ShouldBindJSONValue(body);
  // Each later test runs only while bound still holds, so the first failure is the one the client
  // reads.
  if (bound && !body.is_object()) bound = core::Fail("json: cannot unmarshal a non-object into the request");
  std::vector<std::string> uuids;
  std::string group_uuid;
  if (bound) {
    auto list = body.find("device_uuids");
    auto group = body.find("group_uuid");
    // Absent and null both count as missing, while an empty array passes here and gets its own
    // message below. The type of the list is tested last: {"device_uuids": 5} without a group
    // reports the missing group.
    if (list == body.end() || list->is_null()) {
      bound = core::Fail("Key: 'device_uuids' Error:Field validation for 'device_uuids' failed on the 'required' tag");
    } else if (group == body.end() || !group->is_string() || group->get<std::string>().empty()) {
      bound = core::Fail("Key: 'group_uuid' Error:Field validation for 'group_uuid' failed on the 'required' tag");
    } else if (!list->is_array()) {
      bound = core::Fail("json: cannot unmarshal device_uuids: a list of texts is required");
    } else {
      for (const json& v : *list) {
        if (!v.is_string()) {
          bound = core::Fail("json: cannot unmarshal device_uuids: a list of texts is required");
          break;
        }
        uuids.push_back(v.get<std::string>());
      }
      group_uuid = group->get<std::string>();
    }
  }
  if (!bound) {
    errorResponse(c, 400, "Invalid request", &bound.error());
    return;
  }
  if (uuids.empty()) {
    errorResponse(c, 400, "No device UUIDs provided");
    return;
  }
  if (group_uuid == "none") {  // leaving every group needs no check
    // The devices are not looked up on this path, so an unknown UUID also gets valid true with an
    // empty results list.
    c.JSON(200, {{"results", json::array()}, {"valid", true}});
    return;
  }

  auto device_repo = createDeviceService()->Repository();
  std::shared_ptr<services::ConfigServiceWithValidation> validating;
  // Without a configuration service validating stays null, and the loop then reports that as an
  // error on each device it finds instead of failing the whole request.
  if (const auto& config = ConfigSlot()) {
    validating = std::make_shared<services::ConfigServiceWithValidation>(config, createCapabilityValidator());
  }
  auto group = getDeviceGroup(group_uuid);
  if (!group) {
    errorResponse(c, 404, "Group not found", &group.error());
    return;
  }
  // A group without a configuration stays nullopt, and templates with an empty one are skipped, so
  // the join check gets only configurations that exist.
  std::optional<std::string> group_config;
  if (group->Config.has_value()) group_config = group->Config.Encode();
  std::vector<std::string> template_configs;
  for (const models::Template& t : group->Templates) {
    if (!t.Config.empty()) template_configs.push_back(t.Config.text());
  }

  bool all_valid = true;
  json results = json::array();
  for (const std::string& uuid : uuids) {
    // A device that fails adds its own entry and the loop goes on, so results has one entry per
    // requested UUID, in request order and with duplicates kept. Three UUIDs with one unknown give
    // three entries, valid false and status 200.
    auto device = device_repo->GetByUUID(uuid);
    if (!device) {
      all_valid = false;
      results.push_back({{"device_name", "Unknown"},
                         {"device_uuid", uuid},
                         {"errors", {"Device not found: " + device.error().What()}},
                         {"is_valid", false}});
      continue;
    }
    // The target group lives only on this copy; the generation reads the
    // device from the database, in its current group.
    models::Device candidate = *device;
    candidate.Group = group_uuid;
    services::ValidatedConfiguration generated;
    if (validating) {
      generated = validating->GenerateFinalConfigurationWithValidation(uuid, orm::JSON(), orm::JSON());
    } else {
      generated.Error = core::Error("生成配置失敗: configuration service is not available");
    }
    if (generated.Error) {
      all_valid = false;
      results.push_back({{"device_name", candidate.Name},
                         {"device_uuid", uuid},
                         {"errors", {"Validation failed: " + generated.Error->What()}},
                         {"is_valid", false}});
      continue;
    }
    auto joined = createCapabilityValidator()->ValidateDeviceCanJoinGroup(uuid, group_config, template_configs);
    // A generation without a Result counts as valid, and the join check can only lower that: true
    // from the first and false from the second gives false.
    bool valid = !generated.Result || generated.Result->IsValid;
    if (joined) valid = valid && joined->IsValid;
    json errors = json::array();
    json warnings = json::array();
    if (generated.Result) {
      AppendMessages(errors, generated.Result->Errors);
      AppendMessages(warnings, generated.Result->Warnings);
    }
    if (joined) {
      AppendMessages(errors, joined->Errors);
      AppendMessages(warnings, joined->Warnings);
    }
    json entry = {{"device_name", candidate.Name}, {"device_uuid", uuid}, {"is_valid", valid}};
    // The errors and warnings keys appear only when they have content. An error message alone
    // makes the overall verdict false, a warning does not.
    if (!errors.empty()) {
      entry["errors"] = errors;
      all_valid = false;
    }
    if (!warnings.empty()) entry["warnings"] = warnings;
    if (!valid) all_valid = false;
    results.push_back(std::move(entry));
  }
  c.JSON(200, {{"group_name", group->Name}, {"results", results}, {"valid", all_valid}});
}

}  // namespace qelvar::handlers
