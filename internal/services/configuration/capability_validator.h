// CapabilityValidator: checks a device's NetJSON configuration against the
// capability document the device reported, by an ordered rule set: the rules
// file "validation_rules.yaml" when one is found, else eight built-in rules.
// A device without a capability record gets the fixed default checks. It also
// tells whether a device can take on what a group's configurations demand.
//
// One validator may serve concurrent runs: the rule set and its loaded flag
// are guarded by mu_ and installed together; a run takes the current list at
// its start and keeps it to the end, so a reload never changes a run. An
// installed list is never modified.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/models/capability.h"
#include "internal/repository/capability_repository.h"
#include "internal/repository/device_repository.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"

namespace qelvar::services {

struct RuleSet;  // the parsed rules, immutable once installed

struct CapabilityValidatorOptions {
  // The files searched, in order; default: RuleFileCandidates() of this process.
  std::optional<std::vector<std::filesystem::path>> candidates;
};

// The places searched for the rules file. Normally the executable's
// "configs" folder, "configs/", "backend/configs/" and "/etc/qelvar/"; in
// packaged mode with the executable's directory known, the "configs" folder
// of that directory, its parent and its grandparent.
std::vector<std::filesystem::path> RuleFileCandidates(const std::filesystem::path& exe_path, bool packaged);

class CapabilityValidator {
 public:
  CapabilityValidator(std::shared_ptr<repository::DeviceCapabilityRepository> capability_repo,
                      std::shared_ptr<repository::DeviceRepository> device_repo,
                      CapabilityValidatorOptions options = {});
  ~CapabilityValidator();

  // Finds, reads and installs the rule set. No file: the built-ins. Errors:
  // "讀取驗證規則文件失敗: ..." (a directory too), "解析驗證規則失敗: ...";
  // then the previous set and flag stay.
  core::Status LoadValidationRules();
  // A result, or "載入驗證規則失敗: ...", "獲取設備信息失敗: ...", "解析配置失敗: ...".
  core::Result<models::ValidationResult> ValidateConfiguration(std::string_view device_uuid,
                                                               std::string_view config_json);
  // Whether the group's configuration (absent: none) and its templates'
  // configurations ask for a 6 GHz band or 320 MHz and more that the device lacks.
  core::Result<models::ValidationResult> ValidateDeviceCanJoinGroup(std::string_view device_uuid,
                                                                    const std::optional<std::string>& group_config,
                                                                    const std::vector<std::string>& template_configs);

  // The rules in force (for tests and the reload endpoint).
  size_t RuleCount() const;
  bool RulesLoaded() const;

 private:
  void Install(std::shared_ptr<const RuleSet> rules);

  logger::Logger log_;
  std::shared_ptr<repository::DeviceCapabilityRepository> capability_repo_;
  std::shared_ptr<repository::DeviceRepository> device_repo_;
  CapabilityValidatorOptions options_;
  mutable std::mutex mu_;
  std::shared_ptr<const RuleSet> rules_;  // guarded by mu_
  bool rules_loaded_ = false;             // guarded by mu_
};

std::shared_ptr<CapabilityValidator> NewCapabilityValidator(
    std::shared_ptr<repository::DeviceCapabilityRepository> capability_repo,
    std::shared_ptr<repository::DeviceRepository> device_repo);

// The fixed checks of a configuration's radios (width at most 160 MHz, power
// at most 30 dBm, a known channel); the messages in order, empty when fine.
std::vector<std::string> ValidateAgainstDefaultCapabilities(const nlohmann::json& config);
bool IsValidChannel(int channel);

}  // namespace qelvar::services
