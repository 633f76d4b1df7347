// Records of the settings store: one system setting `SystemSettings`, a data
// retention policy `DataRetentionPolicy`, a kept SSH public key `SSHKey` and an
// operator's preferences `UserSettings`, with the built-in default lists.
// The hooks of the first three log through "models.settings" and show the
// values of the secret settings only masked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/base_model.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::models {

// Type words of a setting.
inline constexpr std::string_view kSettingNumber = "number";
inline constexpr std::string_view kSettingSelect = "select";
inline constexpr std::string_view kSettingBoolean = "boolean";
inline constexpr std::string_view kSettingString = "string";
inline constexpr std::string_view kSettingPassword = "password";

// "smtp.password", "security.jwt_secret", "api.token", "backup.encryption_key".
bool IsSecretSettingKey(std::string_view key);

// One key-value system setting. Its own creation hook does not fill the key:
// whoever creates one sets a UUID in ID.
struct SystemSettings : BaseModel {
  std::string Key;
  std::string Value;
  std::string Type;
  std::string Category;
  std::string Description;
  std::string DefaultValue;
  bool ReadOnly = false;  // JSON "readonly"
  std::string Options;    // for "select": a compact JSON array of {value, label, description}

  static const orm::Table<SystemSettings>& Schema();
  core::Status BeforeCreate(orm::HookContext& ctx);
  // Logs the change against the stored row (read on the statement's connection).
  core::Status BeforeUpdate(orm::HookContext& ctx);
  core::Status BeforeDelete(orm::HookContext& ctx);
};

// How long one kind of data stays stored, 1 to 3650 days.
struct DataRetentionPolicy : BaseModel {
  std::string Category;
  std::string SubCategory;
  int RetentionDays = 0;
  std::string Description;

  static const orm::Table<DataRetentionPolicy>& Schema();
  // "保留天數必須大於0" for 0 or less, "保留天數不能超過3650天" above 3650; days
  // above a category's recommendation only warn.
  core::Status ValidateRetentionDays() const;
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
};

inline constexpr int kMaxRetentionDays = 3650;

// An SSH public key kept by the settings.
struct SSHKey : BaseModel {
  std::string Name;
  std::string PublicKey;
  std::string KeyType;  // "rsa", "ed25519" or "ecdsa"
  int KeySize = 0;      // bits; at least 2048 for "rsa"
  std::string Fingerprint;
  std::string CreatedBy;
  std::optional<core::TimePoint> LastUsed;
  std::string Comment;

  static const orm::Table<SSHKey>& Schema();
  // The first failing check's text; an RSA key above 4096 bits only warns.
  core::Status ValidateSSHKey() const;
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
  core::Status BeforeDelete(orm::HookContext& ctx);
};

// An operator's preferences; all hooks are the base record's.
struct UserSettings : BaseModel {
  std::string UserID;
  std::string Username;
  std::string Avatar;
  std::string Email;
  std::string Timezone;
  std::string Language;
  std::string NotificationPrefs;  // a JSON object as text, "{}" by default

  static const orm::Table<UserSettings>& Schema();
};

// The 28 default settings, each with Value equal to DefaultValue and no key
// or times. The SMTP server, account and sender ship empty: a fresh install
// sends no mail until an operator sets them.
std::vector<SystemSettings> GetDefaultSystemSettings();
// The 10 default retention policies, without key or times.
std::vector<DataRetentionPolicy> GetDefaultDataRetentionPolicies();

}  // namespace qelvar::models
