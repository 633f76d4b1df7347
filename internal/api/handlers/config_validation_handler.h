// ConfigValidationHandler: checks configurations against what devices can do.
//
//   POST /api/v1/controller/device/:uuid/config/validate/
//   POST /api/v1/controller/config/batch-validate/
//   GET  /api/v1/controller/config/validation-rules/
//   POST /api/v1/controller/device/:uuid/config/preview-with-validation/
//   PUT  /api/v1/controller/device/:uuid/config/update-with-validation/
//   POST /api/v1/controller/template/:id/config/validate/
//
// It shares the one validating service with ConfigHandler and never changes
// its switch: "force_update" skips validation for that one call. Holds no
// mutable state; any number of requests use it at once.
#pragma once

#include <memory>

#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::services {
class ConfigServiceWithValidation;
}

namespace qelvar::handlers {

class ConfigValidationHandler {
 public:
  ConfigValidationHandler(std::shared_ptr<services::ConfigServiceWithValidation> service, const logger::Logger& logger);

  void ValidateDeviceConfig(http::Context& c);
  void BatchValidateConfigs(http::Context& c);
  void GetValidationRules(http::Context& c);
  void PreviewConfigWithValidation(http::Context& c);
  void UpdateConfigWithValidation(http::Context& c);
  void ValidateTemplateConfig(http::Context& c);

 private:
  std::shared_ptr<services::ConfigServiceWithValidation> service_;
  logger::Logger logger_;
};

// Module logger "config_validation_handler".
std::unique_ptr<ConfigValidationHandler> NewConfigValidationHandler(
    std::shared_ptr<services::ConfigServiceWithValidation> service, const logger::Logger& logger);

}  // namespace qelvar::handlers
