/*
 * Builds the module loggers of the record areas from one table and hands them out by name. Specs()
 * feeds Loggers(), which builds the whole map on first use; Get() looks a name up, and the public
 * accessors go through it. The map is not changed after that, so the references given out stay
 * valid while the process runs.
 */
#include "internal/models/loggers.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qelvar::models {
namespace {

using logger::ModuleLoggerSpec;
using logger::NewModuleLogger;
using std::chrono::seconds;

// One row per record area; the output level is the global level.
const std::vector<ModuleLoggerSpec>& Specs() {
  // Values are matched to ModuleLoggerSpec by position. The first is the name that callers ask
  // for, so renaming it here without its callers leaves them with the silent logger.
  static const std::vector<ModuleLoggerSpec> specs = {
      {"models.base", "INFO", "", "console", 0, seconds(0), 0, {}},
      {"models.access_credential", "DEBUG", "", "json", 0, seconds(1), 50, {"private_key", "password", "secret"}},
      {"models.config", "DEBUG", "DEBUG", "json", 150, seconds(1), 8, {"config", "context", "rendered_config"}},
      {"models.device",
       "DEBUG",
       "DEBUG",
       "json",
       100,
       seconds(1),
       10,
       {"key", "shared_secret", "certificate", "password"}},
      {"models.device_config_template", "DEBUG", "", "json", 0, seconds(1), 50, {"applied_by"}},
      {"models.device_group",
       "DEBUG",
       "DEBUG",
       "json",
       100,
       seconds(1),
       5,
       {"config", "context", "variables", "metadata"}},
      {"models.device_monitoring", "DEBUG", "", "json", 0, seconds(1), 200, {}},
      {"models.firmware", "DEBUG", "DEBUG", "json", 100, seconds(1), 8, {"upgrade_options", "details", "log"}},
      {"models.monitoring", "DEBUG", "", "json", 0, seconds(1), 300, {}},
      {"models.monitoring_aggregated", "DEBUG", "", "json", 0, seconds(1), 50, {}},
      {"models.notification", "DEBUG", "", "json", 0, seconds(1), 100, {}},
      {"models.openwrt_monitoring", "DEBUG", "", "json", 0, seconds(1), 100, {}},
      {"models.password_reset", "DEBUG", "", "json", 0, seconds(1), 10, {"reset_code", "email"}},
      {"models.settings", "INFO", "", "console", 0, seconds(0), 0, {}},
      {"models.system_identity",
       "INFO",
       "DEBUG",
       "json",
       0,
       seconds(60),
       20,
       {"system_secret", "secret", "password", "token"}},
      {"models.template", "DEBUG", "DEBUG", "json", 100, seconds(1), 5, {"config", "default_values"}},
      {"models.template_validation",
       "INFO",
       "DEBUG",
       "json",
       0,
       seconds(60),
       100,
       {"config", "default_values", "validation_errors"}},
      {"models.user", "DEBUG", "DEBUG", "json", 100, seconds(1), 5, {"password", "email"}},
      {"models.wifi_session",
       "INFO",
       "DEBUG",
       "json",
       0,
       seconds(60),
       200,
       {"mac_address", "client_mac", "wifi_client_mac"}},
  };
  return specs;
}

// std::less<> lets Get() search with a string_view without building a std::string.
const std::map<std::string, logger::Logger, std::less<>>& Loggers() {
  static const std::map<std::string, logger::Logger, std::less<>> loggers = [] {
    std::map<std::string, logger::Logger, std::less<>> m;
    // emplace() keeps the first entry of a repeated name, so a second row with the same name would
    // have no effect.
    for (const auto& spec : Specs()) m.emplace(std::string(spec.module), NewModuleLogger(spec));
    return m;
  }();
  return loggers;
}

const logger::Logger& Get(std::string_view module) {
  // Static because it is returned by reference for names that have no row.
  static const logger::Logger silent;
  const auto& all = Loggers();
  auto it = all.find(module);
  return it == all.end() ? silent : it->second;
}

}  // namespace

// Calling this at start moves the cost of building out of the first log call.
void InitModelLoggers() { (void)Loggers(); }

const logger::Logger& ModelLogger(std::string_view module) { return Get(module); }

// This and the accessors below search the map on their first call and keep the reference;
// ModelLogger() searches on each call.
const logger::Logger& BaseLog() {
  static const logger::Logger& log = Get("models.base");
  return log;
}
const logger::Logger& DeviceLog() {
  static const logger::Logger& log = Get("models.device");
  return log;
}
const logger::Logger& ConfigLog() {
  static const logger::Logger& log = Get("models.config");
  return log;
}
const logger::Logger& DeviceConfigTemplateLog() {
  static const logger::Logger& log = Get("models.device_config_template");
  return log;
}

}  // namespace qelvar::models
