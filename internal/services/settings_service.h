// SettingsService: the rules behind the settings pages, over the settings
// store. This first form seeds the built-in defaults at start, reads all
// system settings and keeps the references the composition root hands it:
// the settings cache, the e-mail service and the authentication service,
// each possibly absent and set once before the server serves.
#pragma once

#include <memory>
#include <vector>

#include "internal/models/settings.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"

namespace qelvar::repository {
class SettingsRepository;
}

namespace qelvar::services {

class AuthService;
class ConfigManager;
class EmailService;

class SettingsService {
 public:
  SettingsService(std::shared_ptr<repository::SettingsRepository> repo, const logger::Logger& log);
  SettingsService(const SettingsService&) = delete;
  SettingsService& operator=(const SettingsService&) = delete;

  // The missing default settings, then the missing retention policies; the
  // first error is returned and stops the second step.
  core::Status InitializeDefaults();
  // Live rows by category, then key.
  core::Result<std::vector<models::SystemSettings>> GetSystemSettings();

  void SetConfigManager(std::shared_ptr<ConfigManager> config_manager);
  void SetEmailService(std::shared_ptr<EmailService> email_service);
  void SetAuthService(std::shared_ptr<AuthService> auth_service);

 private:
  std::shared_ptr<repository::SettingsRepository> repo_;
  // Set while the system is built, before any request; read-only afterwards.
  std::shared_ptr<ConfigManager> config_manager_;
  std::shared_ptr<EmailService> email_service_;
  std::shared_ptr<AuthService> auth_service_;
  logger::Logger log_;  // module "settings_service"
};

// Module logger "settings_service", derived from `log`. Cannot fail.
std::shared_ptr<SettingsService> NewSettingsService(std::shared_ptr<repository::SettingsRepository> repo,
                                                    const logger::Logger& log);

}  // namespace qelvar::services
