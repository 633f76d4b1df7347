/*
 * Puts a capability check around the configuration service: a configuration is produced by the
 * wrapped service, handed to the validator, and returned together with the findings. When Active()
 * is false the validator is not consulted and the plain service behaviour remains. The methods
 * differ in what a bad outcome means, so their handling cannot be merged blindly: generating and
 * previewing report findings beside the configuration, while updating refuses to save one found
 * invalid. A validator that fails to run is also treated differently from one that finds errors.
 */
#include "internal/services/configuration/config_service_with_validation.h"

#include <nlohmann/json.hpp>

#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"

namespace qelvar::services {
namespace {

using logger::F;
using models::ValidationResult;

// Says that the device does not support what the group configuration requires. The same text goes
// into the error and, when the validator gave no result, into the result as well.
constexpr std::string_view kGroupRefused = "設備不支持群組配置要求";

// Errors is optional, so emplace() creates the list before the single entry is added.
ValidationResult WithError(std::string_view device_uuid, std::string message) {
  ValidationResult r = PlainValidResult(device_uuid);
  r.IsValid = false;
  models::CapabilityValidationError e;
  e.Message = std::move(message);
  r.Errors.emplace().push_back(std::move(e));
  return r;
}

// An absent list counts as 0, so the logged figures do not distinguish it from an empty one.
int64_t Size(const std::optional<std::vector<models::CapabilityValidationError>>& v) {
  return v ? static_cast<int64_t>(v->size()) : 0;
}
int64_t Size(const std::optional<std::vector<models::ValidationWarning>>& v) {
  return v ? static_cast<int64_t>(v->size()) : 0;
}

}  // namespace

// Means that there is no objection, which includes the cases where no check was run at all.
ValidationResult PlainValidResult(std::string_view device_uuid) {
  ValidationResult r;
  r.IsValid = true;
  r.DeviceUUID = std::string(device_uuid);
  return r;
}

// Adds the result by editing the encoded text of the preview, so the preview's own encoding stays
// the one source of its members.
std::string PreviewConfigDetailedResponseWithValidation::MarshalJSON() const {
  std::string out = Preview.MarshalJSON();
  // Without a result, or if the text does not end as an object, the preview goes out unchanged.
  // The empty() test must precede back(), which is undefined on an empty string.
  if (!ValidationResult || out.empty() || out.back() != '}') return out;
  out.pop_back();
  // The closing brace is already gone, so a size above 1 means there are members before this one.
  // {"a":1} needs the comma; {} has shrunk to a single brace and must not get it.
  out += out.size() > 1 ? ",\"validation_result\":" : "\"validation_result\":";
  out += orm::ToJson(*ValidationResult);
  out += "}";
  return out;
}

ConfigServiceWithValidation::ConfigServiceWithValidation(std::shared_ptr<ConfigService> config,
                                                         std::shared_ptr<CapabilityValidator> validator)
    : config_(std::move(config)), validator_(std::move(validator)) {}

std::shared_ptr<ConfigServiceWithValidation> NewConfigServiceWithValidation(
    std::shared_ptr<ConfigService> config, std::shared_ptr<repository::DeviceCapabilityRepository> capability_repo,
    std::shared_ptr<repository::DeviceRepository> device_repo) {
  return std::make_shared<ConfigServiceWithValidation>(
      std::move(config), NewCapabilityValidator(std::move(capability_repo), std::move(device_repo)));
}

Result<ValidationResult> ConfigServiceWithValidation::ValidateDeviceConfiguration(std::string_view device_uuid,
                                                                                  std::string_view config_json) {
  // While inactive the text is not even parsed, so malformed input is reported as valid too.
  if (!Active()) return PlainValidResult(device_uuid);
  return validator_->ValidateConfiguration(device_uuid, config_json);
}

// Runs the group check, then generation, then the check of the generated document. A refusal by
// the group check ends the call before anything is generated.
ValidatedConfiguration ConfigServiceWithValidation::GenerateFinalConfigurationWithValidation(
    std::string_view device_uuid, const orm::JSON& variables, const orm::JSON& context) {
  const logger::Logger& log = ConfigServiceLogger();
  ValidatedConfiguration out;
  // Read once, so the group check and the later validation follow the same decision even if the
  // setting changes during the call.
  const bool active = Active();
  if (active) {
    // The group check: templates of the device's group that ask for what it lacks.
    auto device = config_->DeviceRepo()->GetByUUID(device_uuid);
    // If the device or its templates cannot be read, the group check is passed over without an
    // error, and the call goes on to generation.
    if (device && !device->Group.empty()) {
      auto templates = config_->DeviceRepo()->GetGroupTemplates(device->Group);
      if (templates && !templates->empty()) {
        std::vector<std::string> configs;
        for (const models::Template& t : *templates) {
          // Templates that are empty or not JSON are left out of the question put to the
          // validator; one bad template does not stop the check of the others.
          if (t.Config.empty()) continue;
          const nlohmann::json parsed = core::ParseJsonOrDiscarded(t.Config.text());
          if (parsed.is_discarded()) continue;
          configs.push_back(core::ToJson(parsed));
        }
        auto joined = validator_->ValidateDeviceCanJoinGroup(device_uuid, std::nullopt, configs);
        // A check that fails to run counts as a refusal here, with a result made up to carry the
        // message. After a successful run the validator's own findings are returned.
        if (!joined || !joined->IsValid) {
          out.Result = joined ? *joined : WithError(device_uuid, std::string(kGroupRefused));
          out.Error = core::Error(std::string(kGroupRefused));
          return out;
        }
      }
    }
  }
  auto generated = config_->generateFinalConfiguration(device_uuid, variables, context);
  if (!generated) {
    out.Error = core::Wrap(generated.error(), "生成配置失敗");
    return out;
  }
  // Copied rather than moved, because the validator still reads the generated text below.
  out.Config = *generated;
  // Result stays unset in this case, whereas the variant that takes a user configuration returns a
  // plain valid result.
  if (!active) return out;
  auto checked = validator_->ValidateConfiguration(device_uuid, *generated);
  // A check that could not be run does not block the configuration: it is returned as valid, with
  // the failure turned into a warning.
  if (!checked) {
    log.Error("配置驗證失敗", {F("device_uuid", device_uuid), F("error", checked.error())});
    ValidationResult r = PlainValidResult(device_uuid);
    models::ValidationWarning w;
    w.Message = "無法完成能力驗證: " + checked.error().What();
    r.Warnings.emplace().push_back(std::move(w));
    out.Result = std::move(r);
    return out;
  }
  // The configuration is still handed out and Error stays unset, so callers have to look at
  // IsValid themselves.
  if (!checked->IsValid) {
    log.Warn("配置超出設備能力", {F("device_uuid", device_uuid), F("errors", Size(checked->Errors)),
                                  F("warnings", Size(checked->Warnings))});
  }
  out.Result = std::move(*checked);
  return out;
}

Result<PreviewConfigDetailedResponseWithValidation>
ConfigServiceWithValidation::PreviewConfigurationDetailedWithValidation(const PreviewConfigDetailedRequest& req) {
  auto preview = config_->PreviewConfigurationDetailed(req);
  // This is the only error the method returns. Later trouble gives the preview without a
  // validation result.
  if (!preview) return core::Fail(preview.error());
  PreviewConfigDetailedResponseWithValidation out;
  out.Preview = std::move(*preview);
  if (!Active()) return out;
  // Parsing does not throw; bad text gives a discarded value. A good document is encoded again, so
  // the validator sees normalised text.
  const nlohmann::json doc = core::ParseJsonOrDiscarded(out.Preview.NetJSONConfig);
  if (doc.is_discarded()) {
    ConfigServiceLogger().Error("序列化配置失敗", {F("error", "the previewed configuration is not JSON")});
    return out;
  }
  auto checked = validator_->ValidateConfiguration(req.DeviceUUID, core::ToJson(doc));
  if (!checked) {
    ConfigServiceLogger().Warn("配置驗證失敗", {F("device_uuid", req.DeviceUUID), F("error", checked.error())});
    return out;
  }
  out.ValidationResult = std::move(*checked);
  return out;
}

// Works like GenerateFinalConfigurationWithValidation but with the caller's templates and user
// configuration, and without the group check.
ValidatedConfiguration ConfigServiceWithValidation::GenerateFinalConfigurationWithUserConfigAndTemplates(
    std::string_view device_uuid, const std::optional<std::vector<std::string>>& template_uuids,
    const orm::JSON& variables, const orm::JSON& context, const std::optional<std::string>& user_config) {
  const logger::Logger& log = ConfigServiceLogger();
  // An absent list is logged as null and an empty one as []. The count is 0 for both, so this
  // field is what tells them apart.
  const nlohmann::json uuids = template_uuids ? nlohmann::json(*template_uuids) : nlohmann::json(nullptr);
  log.Info("開始生成配置並驗證（驗證階段）",
           {F("device_uuid", device_uuid), F("template_uuids", uuids),
            F("template_count", template_uuids ? static_cast<int64_t>(template_uuids->size()) : int64_t{0})});
  ValidatedConfiguration out;
  auto generated =
      config_->generateFinalConfigurationWithUserConfig(device_uuid, template_uuids, variables, context, user_config);
  if (!generated) {
    log.Error("生成配置失敗", {F("device_uuid", device_uuid), F("error", generated.error())});
    out.Error = core::Wrap(generated.error(), "生成配置失敗");
    return out;
  }
  out.Config = *generated;
  log.Info("最終配置生成成功，準備驗證",
           {F("device_uuid", device_uuid), F("config_size", static_cast<int64_t>(generated->size()))});
  if (!Active()) {
    log.Warn("驗證未執行", {F("device_uuid", device_uuid), F("enable_validation", enabled_.load()),
                            F("has_validator", validator_ != nullptr)});
    out.Result = PlainValidResult(device_uuid);
    return out;
  }
  log.Info("開始調用能力驗證器", {F("device_uuid", device_uuid)});
  auto checked = validator_->ValidateConfiguration(device_uuid, *generated);
  // Here a validator that fails to run is an error, though Config is already filled in, so callers
  // must test Error before using it.
  if (!checked) {
    log.Error("配置驗證執行失敗", {F("device_uuid", device_uuid), F("error", checked.error())});
    out.Error = checked.error();
    return out;
  }
  log.Info("驗證器調用完成", {F("device_uuid", device_uuid), F("is_valid", checked->IsValid),
                              F("error_count", Size(checked->Errors)), F("warning_count", Size(checked->Warnings))});
  if (!checked->IsValid) {
    // The result is encoded and parsed back to get the findings as JSON for the log. Indexing a
    // non-const object gives null for a missing key, so an absent list does not fail.
    const nlohmann::json errors = nlohmann::json::parse(orm::ToJson(*checked))["errors"];
    log.Warn("配置驗證失敗", {F("device_uuid", device_uuid), F("errors", errors)});
  }
  out.Result = std::move(*checked);
  return out;
}

Result<ValidationResult> ConfigServiceWithValidation::ValidateExistingConfiguration(std::string_view device_uuid) {
  if (!Active()) return PlainValidResult(device_uuid);
  // The record is requested with read_only false, so validating uses the mode that may also store
  // a refreshed record.
  auto record = config_->getDeviceConfiguration(device_uuid, /*read_only=*/false);
  if (!record) return core::Fail(core::Wrap(record.error(), "獲取設備配置失敗"));
  // The rendered document is preferred. Generation further down is the way out for a record that
  // has none.
  if (!record->RenderedConfig.empty())
    return validator_->ValidateConfiguration(device_uuid, record->RenderedConfig.text());
  orm::JSON context;
  if (!record->Context.empty()) {
    // A stored context that does not parse is dropped, and generation continues with an empty one.
    if (auto parsed = orm::JSON::Parse(record->Context.text())) context = std::move(*parsed);
  }
  auto generated = config_->generateFinalConfiguration(device_uuid, orm::JSON(), context);
  if (!generated) return core::Fail(core::Wrap(generated.error(), "生成配置失敗"));
  return validator_->ValidateConfiguration(device_uuid, *generated);
}

// The map is keyed by UUID, so results come sorted and a UUID given twice has one entry. One
// failing device does not stop the rest.
std::map<std::string, ValidationResult> ConfigServiceWithValidation::BatchValidateConfigurations(
    const std::vector<std::string>& uuids) {
  std::map<std::string, ValidationResult> out;
  for (const std::string& uuid : uuids) {
    // Asked again for each device, so turning validation off during a batch affects the devices
    // still to come.
    if (!Active()) {
      out[uuid] = PlainValidResult(uuid);
      continue;
    }
    auto r = ValidateExistingConfiguration(uuid);
    if (!r) {
      ConfigServiceLogger().Error("批量驗證設備配置失敗", {F("device_uuid", uuid), F("error", r.error())});
      // The failure becomes an invalid entry, so invalid can mean either a rejected configuration
      // or a check that could not be completed; the message tells which.
      out[uuid] = WithError(uuid, "驗證失敗: " + r.error().What());
      continue;
    }
    out[uuid] = std::move(*r);
  }
  return out;
}

// Checks the input, generates, validates and only then saves. Each early return comes before the
// save call, so a refusal is not followed by an update.
ValidatedUpdate ConfigServiceWithValidation::UpdateDeviceConfigurationWithValidation(
    std::string_view device_uuid, const std::optional<std::vector<std::string>>& template_uuids,
    const orm::JSON& variables, const orm::JSON& context, const std::optional<std::string>& user_config,
    bool skip_validation) {
  const logger::Logger& log = ConfigServiceLogger();
  // The caller's skip flag has the same effect as inactive validation, for this call alone.
  const bool active = Active() && !skip_validation;
  const nlohmann::json uuids = template_uuids ? nlohmann::json(*template_uuids) : nlohmann::json(nullptr);
  log.Info("開始執行 UpdateDeviceConfigurationWithValidation",
           {F("device_uuid", device_uuid), F("template_uuids", uuids),
            F("enable_validation", enabled_.load() && !skip_validation), F("has_validator", validator_ != nullptr)});
  ValidatedUpdate out;
  // The encoded context is what the save stores; an absent map is the text null.
  const std::string context_text = context.Encode();
  // Values that could not be saved are refused first, before any work goes into generating and
  // validating.
  if (auto st = ConfigService::CheckSaveValues(user_config, context_text, variables); !st) {
    out.Error = st.error();
    return out;
  }
  // This text exists for the check alone. The save below is given the caller's inputs, not the
  // generated document.
  auto generated =
      config_->generateFinalConfigurationWithUserConfig(device_uuid, template_uuids, variables, context, user_config);
  if (!generated) {
    log.Error("生成配置失敗", {F("device_uuid", device_uuid), F("error", generated.error())});
    out.Error = core::Wrap(generated.error(), "生成配置失敗");
    return out;
  }
  log.Info("最終配置生成成功，準備驗證",
           {F("device_uuid", device_uuid), F("config_size", static_cast<int64_t>(generated->size()))});
  if (active) {
    log.Info("開始調用能力驗證器", {F("device_uuid", device_uuid)});
    auto checked = validator_->ValidateConfiguration(device_uuid, *generated);
    // A validator that fails to run is logged and the save goes ahead with Result unset. Only a
    // completed check that finds the configuration invalid stops it.
    if (!checked) {
      log.Error("配置驗證執行失敗", {F("device_uuid", device_uuid), F("error", checked.error())});
    } else {
      log.Info("驗證器調用完成",
               {F("device_uuid", device_uuid), F("is_valid", checked->IsValid), F("error_count", Size(checked->Errors)),
                F("warning_count", Size(checked->Warnings))});
      if (!checked->IsValid) {
        const nlohmann::json errors = nlohmann::json::parse(orm::ToJson(*checked))["errors"];
        log.Warn("配置驗證失敗，拒絕保存", {F("device_uuid", device_uuid), F("errors", errors)});
        // The errors are counted before the result is moved out on the next line; swapping the two
        // would read a moved-from object.
        out.Error = core::Errorf("配置驗證失敗: {} 個錯誤", Size(checked->Errors));
        out.Result = std::move(*checked);
        return out;
      }
      out.Result = std::move(*checked);
    }
  } else {
    log.Warn("驗證未執行", {F("device_uuid", device_uuid), F("enable_validation", enabled_.load() && !skip_validation),
                            F("has_validator", validator_ != nullptr)});
  }
  // The context is the very text that was checked above, and an absent template list is passed on
  // as absent, not as empty.
  UpdateConfigRequest req;
  req.Config = user_config;
  req.Context = context_text;
  req.Variables = variables;
  req.TemplateUUIDs = template_uuids;
  auto saved = config_->UpdateDeviceConfiguration(device_uuid, req);
  if (!saved) {
    // Result may already hold a passed validation at this point, so a valid result does not mean
    // that the configuration was saved.
    out.Error = saved.error();
    return out;
  }
  // What is returned comes from the save, not from the document generated for the check.
  out.Config = std::move(*saved);
  return out;
}

}  // namespace qelvar::services
