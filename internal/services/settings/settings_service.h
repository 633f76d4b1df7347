// SettingsService: the rules behind the settings pages, over the settings
// store. It validates and applies saves of system settings and keeps the
// settings cache and the mail configuration in step; hands out an operator's
// preferences (made on first use) and changes e-mail, avatar and password;
// reads and edits the retention policies under the names the pages use;
// previews, fingerprints, records and deletes SSH keys; sends the SMTP test;
// and seeds the built-in defaults at start.
//
// The three references (cache, e-mail, authentication) are set once while the
// system is built, before any request; each may be absent, and what needs it
// is then skipped. After that the service holds no mutable state, so any
// number of request threads may call it at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

struct SSHKeyPair {
  std::string ID;
  std::string Name;
  std::string PublicKey;
  std::string PrivateKey;
  std::string Fingerprint;
  std::string KeyType;
};
// {"id", "name", "public_key", "private_key", "fingerprint", "key_type"}.
std::string EncodeSSHKeyPair(const SSHKeyPair& pair);

// The eight page names of the retention policies and their (category, sub-category).
struct RetentionName {
  std::string_view name;
  std::string_view category;
  std::string_view sub_category;
};
const std::vector<RetentionName>& RetentionPolicyNames();

// Shown in place of a secret value; a save that sends it back for a
// "password" setting leaves the stored value as it is.
inline constexpr std::string_view kMaskedValue = "****";

class SettingsService {
 public:
  SettingsService(std::shared_ptr<repository::SettingsRepository> repo, const logger::Logger& log);
  SettingsService(const SettingsService&) = delete;
  SettingsService& operator=(const SettingsService&) = delete;

  core::Status DeleteSSHKey(std::string_view id);
  core::Result<SSHKeyPair> GenerateSSHKey(std::string_view name, std::string_view key_type, int key_size,
                                          std::string_view comment);
  // All policies; an empty table is seeded with the defaults and read again.
  core::Result<std::vector<models::DataRetentionPolicy>> GetDataRetentionPolicies();
  core::Result<std::string> GetSSHKeyFingerprint(std::string_view public_key);
  core::Result<std::vector<models::SSHKey>> GetSSHKeys();
  // The 28 built-in rows in table order, without ids or times.
  core::Result<std::vector<models::SystemSettings>> GetSystemDefaults();
  // Live rows by category, then key.
  core::Result<std::vector<models::SystemSettings>> GetSystemSettings();
  // The rows of exactly this category (case included); none gives an empty list.
  core::Result<std::vector<models::SystemSettings>> GetSystemSettingsByCategory(std::string_view category);
  // The operator's preferences, created with the defaults on first use; the
  // e-mail address is the users row's.
  core::Result<models::UserSettings> GetUserSettings(std::string_view user_id);
  // The missing default settings, then the missing retention policies; the
  // first error is returned and stops the second step.
  core::Status InitializeDefaults();
  // "rsa" (0 means 2048 bits) or "ed25519"; nothing is stored.
  core::Result<SSHKeyPair> PreviewSSHKey(std::string_view key_type, int key_size);
  core::Result<SSHKeyPair> SaveSSHKey(std::string_view name, std::string_view key_type, int key_size,
                                      std::string_view comment, std::string_view public_key,
                                      std::string_view private_key);
  void SetAuthService(std::shared_ptr<AuthService> auth_service);
  void SetConfigManager(std::shared_ptr<ConfigManager> config_manager);
  void SetEmailService(std::shared_ptr<EmailService> email_service);
  core::Status TestSMTPConfig(std::string_view recipient);
  // Page names or "<category>.<sub_category>" to days; stops at the first failure.
  core::Status UpdateDataRetentionPolicies(const std::map<std::string, int64_t>& days);
  // Validates, stores in one transaction, then updates the cache (every
  // watcher hears every saved key) and reloads mail after an "smtp." key.
  core::Status UpdateSystemSettings(std::map<std::string, std::string> settings);
  // The three user updates drop the user's entry in the guards' cache.
  core::Status UpdateUserAvatar(std::string_view user_id, std::string_view avatar);
  core::Status UpdateUserPassword(std::string_view user_id, std::string_view current_password,
                                  std::string_view new_password);
  // `fields` is a JSON object; "email", "timezone", "language" and
  // "notification_prefs" are taken when they are texts.
  core::Status UpdateUserSettings(std::string_view user_id, const nlohmann::json& fields);

 private:
  // A write to a users row (even a failed one) drops that user from the
  // guards' cache, so the next request sees the row as it is now.
  void ForgetCachedUser(std::string_view user_id);

  std::shared_ptr<repository::SettingsRepository> repo_;
  std::shared_ptr<ConfigManager> config_manager_;
  std::shared_ptr<EmailService> email_service_;
  std::shared_ptr<AuthService> auth_service_;
  logger::Logger log_;  // module "settings_service"
};

// Module logger "settings_service", derived from `log`. Cannot fail.
std::shared_ptr<SettingsService> NewSettingsService(std::shared_ptr<repository::SettingsRepository> repo,
                                                    const logger::Logger& log);

// A line on stdout in one write (console notes of the settings pages).
void PrintConsoleLine(std::string_view text);

}  // namespace qelvar::services
