// SettingsRepository: the settings store. System settings ("system_settings"),
// operators' preferences ("user_settings") and three columns of their own
// "users" row, the data-retention policies and the kept SSH public keys, plus
// the seeding of the built-in settings and policies into a new database.
//
// Every operation reads the storage path when it runs: hand-written SQL on
// the shared pool in packaged mode, the mapper otherwise, one implementation
// that switches only where a caller can tell the two apart. A single-column
// update (avatar, e-mail, password, a setting's value or read-only flag,
// retention days) changes only that column and ignores soft deletion on the
// mapper path; the hand-written path also sets "updated_at" and touches live
// rows only. The store keeps no state and takes no lock: any number of
// instances and callers may work at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/settings.h"
#include "internal/models/user.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {

class SettingsRepository {
 public:
  virtual ~SettingsRepository() = default;

  // Sets "value" of every given key in one transaction; a key without a row
  // changes nothing. The first failing statement rolls everything back.
  virtual core::Status BulkUpdateSystemSettings(const std::map<std::string, std::string>& settings) = 0;
  // Gives the key a new UUID when its id is empty (written back) and inserts it;
  // the mapper path runs the record's checks first.
  virtual core::Status CreateSSHKey(models::SSHKey& key) = 0;
  virtual core::Status CreateUserSettings(models::UserSettings& settings) = 0;
  // Soft delete; an id without a live key is no error.
  virtual core::Status DeleteSSHKey(std::string_view id) = 0;
  // Live policies by category, then sub-category.
  virtual core::Result<std::vector<models::DataRetentionPolicy>> GetDataRetentionPolicies() = 0;
  // The first live policy of the category (and of the sub-category when it is not empty).
  virtual core::Result<std::optional<models::DataRetentionPolicy>> GetDataRetentionPolicy(
      std::string_view category, std::string_view sub_category) = 0;
  // "SSH key not found" (kind kRecordNotFound) when there is no live key.
  virtual core::Result<models::SSHKey> GetSSHKey(std::string_view id) = 0;
  // Newest first.
  virtual core::Result<std::vector<models::SSHKey>> GetSSHKeys() = 0;
  // The live row with exactly this key; none without an error when there is no such row.
  virtual core::Result<std::optional<models::SystemSettings>> GetSystemSettingByKey(std::string_view key) = 0;
  // Live rows by category, then key. In packaged mode an empty table is
  // seeded with the defaults and read again.
  virtual core::Result<std::vector<models::SystemSettings>> GetSystemSettings() = 0;
  // "user not found" (kind kRecordNotFound) when there is no live user.
  virtual core::Result<models::User> GetUserByID(std::string_view uuid) = 0;
  virtual core::Result<std::optional<models::UserSettings>> GetUserSettings(std::string_view user_uuid) = 0;
  // Seed what is missing; single rows that fail are counted and logged, never returned.
  virtual core::Status InitializeDefaultRetentionPolicies() = 0;
  virtual core::Status InitializeDefaultSettings() = 0;
  virtual core::Status UpdateDataRetentionPolicy(std::string_view category, std::string_view sub_category,
                                                 int days) = 0;
  virtual core::Status UpdateSSHKeyLastUsed(std::string_view id) = 0;
  virtual core::Status UpdateSystemSetting(std::string_view key, std::string_view value) = 0;
  virtual core::Status UpdateSystemSettingReadOnly(std::string_view key, bool read_only) = 0;
  virtual core::Status UpdateUserAvatar(std::string_view user_uuid, std::string_view avatar) = 0;
  // "email already in use" when another live user has the address.
  virtual core::Status UpdateUserEmail(std::string_view user_uuid, std::string_view email) = 0;
  // Checks the current password, then stores the hash of the new one.
  virtual core::Status UpdateUserPassword(std::string_view user_uuid, std::string_view current_password,
                                          std::string_view new_password) = 0;
  virtual core::Status UpdateUserSettings(models::UserSettings& settings) = 0;
};

struct SettingsRepositoryOptions {
  // The storage path; default: the process mode. Tests run both in one process.
  std::optional<bool> packaged;
  // Where the packaged read of all settings prints its "[ERROR]"/"[WARNING]" lines.
  int stdout_fd = 1;
};

// Module logger "settings_repository", derived from `log`. Cannot fail.
std::shared_ptr<SettingsRepository> NewSettingsRepository(orm::DB db, const logger::Logger& log,
                                                          SettingsRepositoryOptions options = {});

// A write transaction whose outcome tells where it failed, so callers can
// log the step: `began` once the body ran, `body_ok` when it succeeded (a
// failure after that is the commit's).
struct TransactionOutcome {
  core::Status status;
  bool began = false;
  bool body_ok = false;
};
TransactionOutcome RunTransaction(orm::DB& db, const std::function<core::Status(orm::DB&)>& body);

}  // namespace qelvar::repository
