/*
 * Forwards seeding and reading of the system settings to the shared repository, whose errors pass
 * through unchanged, and keeps the collaborators handed in after construction.
 */
#include "internal/services/settings_service.h"

#include "internal/repository/settings_repository.h"

namespace qelvar::services {

SettingsService::SettingsService(std::shared_ptr<repository::SettingsRepository> repo, const logger::Logger& log)
    : repo_(std::move(repo)), log_(log.WithModule("settings_service")) {}

std::shared_ptr<SettingsService> NewSettingsService(std::shared_ptr<repository::SettingsRepository> repo,
                                                    const logger::Logger& log) {
  return std::make_shared<SettingsService>(std::move(repo), log);
}

core::Status SettingsService::InitializeDefaults() {
  if (auto st = repo_->InitializeDefaultSettings(); !st) return st;
  // Nothing here undoes the first step if this one fails; the settings already seeded stay.
  return repo_->InitializeDefaultRetentionPolicies();
}

core::Result<std::vector<models::SystemSettings>> SettingsService::GetSystemSettings() {
  return repo_->GetSystemSettings();
}

// A plain assignment without a lock, as in the two setters below: calling it while another thread
// reads the pointer would be a data race.
void SettingsService::SetConfigManager(std::shared_ptr<ConfigManager> config_manager) {
  config_manager_ = std::move(config_manager);
}

void SettingsService::SetEmailService(std::shared_ptr<EmailService> email_service) {
  email_service_ = std::move(email_service);
}

void SettingsService::SetAuthService(std::shared_ptr<AuthService> auth_service) {
  auth_service_ = std::move(auth_service);
}

}  // namespace qelvar::services
