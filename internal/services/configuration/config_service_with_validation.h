// ConfigServiceWithValidation: the device configuration service with
// capability validation around it. It generates or previews a device's
// configuration through ConfigService and checks the result against what the
// device reported (CapabilityValidator); it refuses to generate for a device
// whose group's templates ask for more than the device can do. Every other
// outcome of validation is returned beside the configuration.
//
// One instance serves all request threads: it keeps no per-request state, and
// the switch is an atomic read at the start of each call.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/capability.h"
#include "internal/repository/capability_repository.h"
#include "internal/services/configuration/capability_validator.h"
#include "internal/services/configuration/config_service.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::services {

// The preview with its validation; "validation_result" follows the preview's
// keys, and is left out when there is none.
struct PreviewConfigDetailedResponseWithValidation {
  PreviewConfigDetailedResponse Preview;
  std::optional<models::ValidationResult> ValidationResult;
  std::string MarshalJSON() const;
};

// A configuration, the validation that came with it, and an error that may
// come together with a result (the group check's refusal).
struct ValidatedConfiguration {
  std::optional<std::string> Config;
  std::optional<models::ValidationResult> Result;
  std::optional<core::Error> Error;
};

// A validated save: the stored record, the validation that came with it, and
// the error. A refusal by validation carries the invalid result and the error
// "配置驗證失敗: %d 個錯誤"; nothing is stored then.
struct ValidatedUpdate {
  std::optional<DeviceConfiguration> Config;
  std::optional<models::ValidationResult> Result;
  std::optional<core::Error> Error;
};

class ConfigServiceWithValidation {
 public:
  ConfigServiceWithValidation(std::shared_ptr<ConfigService> config, std::shared_ptr<CapabilityValidator> validator);

  ConfigService& Config() const { return *config_; }
  const std::shared_ptr<CapabilityValidator>& Validator() const { return validator_; }
  void SetValidationEnabled(bool on) { enabled_.store(on); }

  Result<models::ValidationResult> ValidateDeviceConfiguration(std::string_view device_uuid,
                                                               std::string_view config_json);
  // Refused before generation ("設備不支持群組配置要求") when the device's group
  // asks for what it lacks; generation failures are "生成配置失敗: ...".
  ValidatedConfiguration GenerateFinalConfigurationWithValidation(std::string_view device_uuid,
                                                                  const orm::JSON& variables, const orm::JSON& context);
  Result<PreviewConfigDetailedResponseWithValidation> PreviewConfigurationDetailedWithValidation(
      const PreviewConfigDetailedRequest& req);
  ValidatedConfiguration GenerateFinalConfigurationWithUserConfigAndTemplates(
      std::string_view device_uuid, const std::optional<std::vector<std::string>>& template_uuids,
      const orm::JSON& variables, const orm::JSON& context, const std::optional<std::string>& user_config);
  Result<models::ValidationResult> ValidateExistingConfiguration(std::string_view device_uuid);
  std::map<std::string, models::ValidationResult> BatchValidateConfigurations(const std::vector<std::string>& uuids);
  // Generates from the inputs, validates (unless off, or `skip_validation`
  // for this one call), then saves through UpdateDeviceConfiguration, which
  // generates again from the same inputs. A validator that fails to run does
  // not block the save.
  ValidatedUpdate UpdateDeviceConfigurationWithValidation(std::string_view device_uuid,
                                                          const std::optional<std::vector<std::string>>& template_uuids,
                                                          const orm::JSON& variables, const orm::JSON& context,
                                                          const std::optional<std::string>& user_config,
                                                          bool skip_validation = false);

 private:
  bool Active() const { return enabled_.load() && validator_ != nullptr; }

  std::shared_ptr<ConfigService> config_;
  std::shared_ptr<CapabilityValidator> validator_;
  std::atomic<bool> enabled_{true};
};

std::shared_ptr<ConfigServiceWithValidation> NewConfigServiceWithValidation(
    std::shared_ptr<ConfigService> config, std::shared_ptr<repository::DeviceCapabilityRepository> capability_repo,
    std::shared_ptr<repository::DeviceRepository> device_repo);

// is_valid true for the device and every other field empty (lists null).
models::ValidationResult PlainValidResult(std::string_view device_uuid);

}  // namespace qelvar::services
