/*
 * Describes how four settings records map to their tables, attaches the hooks that check and log
 * changes to three of them, and builds the default rows for system settings and data retention.
 * Create hooks run their validation first, where the record has one, and log only what passed as
 * created; update hooks load the stored row by ID and compare it with the object to decide what to
 * log. Secret values are masked or replaced before they reach a log entry. The hooks share one
 * module logger, and the default lists are plain unsaved records that the caller has to store.
 */
#include "internal/models/settings.h"

#include <initializer_list>

#include <nlohmann/json.hpp>

#include "internal/models/loggers.h"
#include "platform/core/json_writer.h"

namespace qelvar::models {

using logger::F;

namespace {

// The logger is looked up on first use and the reference kept, so the hooks and validators below
// do not repeat the lookup.
const logger::Logger& SettingsLog() {
  static const logger::Logger& log = ModelLogger("models.settings");
  return log;
}

constexpr std::string_view kRedacted = "[REDACTED]";

// The value as a hook may log it.
std::string MaskedValue(const SystemSettings& s) {
  // Values of ordinary keys go to the log word for word, so a new secret has to be known to
  // IsSecretSettingKey before it is first saved.
  return IsSecretSettingKey(s.Key) ? SettingsLog().MaskSensitive(s.Value) : s.Value;
}

// The two pairs become a JSON object: Change(30, 90) gives {"from":30,"to":90}. The arguments are
// taken by value and moved in.
nlohmann::json Change(nlohmann::json from, nlohmann::json to) {
  return nlohmann::json{{"from", std::move(from)}, {"to", std::move(to)}};
}

}  // namespace

// The match is exact and case-sensitive, with no prefix rule: "smtp.password" is secret,
// "smtp.username" is not. Both the create and the update hook rely on this list, so a secret key
// left out of it would be logged in the clear.
bool IsSecretSettingKey(std::string_view key) {
  return key == "smtp.password" || key == "security.jwt_secret" || key == "api.token" || key == "backup.encryption_key";
}

// ---------------------------------------------------------------------------
// Descriptors

const orm::Table<SystemSettings>& SystemSettings::Schema() {
  // Built once, on the first call; C++ guarantees that concurrent first calls wait for the one
  // initialization. Defaults are SQL text, which is why 'string' carries its own quotes inside the
  // C++ string. The flag is called read_only in the table but "readonly" in JSON, the same name
  // the log entries use.
  static const orm::Table<SystemSettings> table = [] {
    orm::Table<SystemSettings> t("system_settings");
    // The base record's after-hooks stay; its before-hooks are replaced.
    t.Embed(BaseModel::Schema())
        .Column("key", &SystemSettings::Key, orm::UniqueIndex(), orm::NotNull())
        .Column("value", &SystemSettings::Value)
        .Column("type", &SystemSettings::Type, orm::Default("'string'"))
        .Column("category", &SystemSettings::Category)
        .Column("description", &SystemSettings::Description)
        .Column("default_value", &SystemSettings::DefaultValue)
        .Column("read_only", &SystemSettings::ReadOnly, orm::Default("false"), orm::Json("readonly"))
        .Column("options", &SystemSettings::Options, orm::Type("text"))
        .BeforeCreate(&SystemSettings::BeforeCreate)
        .BeforeUpdate(&SystemSettings::BeforeUpdate)
        .BeforeDelete(&SystemSettings::BeforeDelete);
    return t;
  }();
  return table;
}

const orm::Table<DataRetentionPolicy>& DataRetentionPolicy::Schema() {
  static const orm::Table<DataRetentionPolicy> table = [] {
    orm::Table<DataRetentionPolicy> t("data_retention_policies");
    // Both columns name the same index, so a category may repeat as long as its subcategory
    // differs. The default list depends on this, with two "alerts" rows and three "monitoring"
    // rows.
    t.Embed(BaseModel::Schema())
        .Column("category", &DataRetentionPolicy::Category, orm::NotNull(),
                orm::UniqueIndex("idx_category_subcategory"))
        .Column("sub_category", &DataRetentionPolicy::SubCategory, orm::UniqueIndex("idx_category_subcategory"))
        .Column("retention_days", &DataRetentionPolicy::RetentionDays)
        .Column("description", &DataRetentionPolicy::Description)
        .BeforeCreate(&DataRetentionPolicy::BeforeCreate)
        .BeforeUpdate(&DataRetentionPolicy::BeforeUpdate);
    return t;
  }();
  return table;
}

const orm::Table<SSHKey>& SSHKey::Schema() {
  static const orm::Table<SSHKey> table = [] {
    orm::Table<SSHKey> t("ssh_keys");
    // The fingerprint carries the unique index, so one key cannot be stored twice under different
    // names. The name itself may repeat.
    t.Embed(BaseModel::Schema())
        .Column("name", &SSHKey::Name, orm::NotNull())
        .Column("public_key", &SSHKey::PublicKey, orm::Type("text"), orm::NotNull())
        .Column("key_type", &SSHKey::KeyType, orm::NotNull())
        .Column("key_size", &SSHKey::KeySize)
        .Column("fingerprint", &SSHKey::Fingerprint, orm::UniqueIndex(), orm::NotNull())
        .Column("created_by", &SSHKey::CreatedBy)
        .Column("last_used", &SSHKey::LastUsed)
        .Column("comment", &SSHKey::Comment)
        .BeforeCreate(&SSHKey::BeforeCreate)
        .BeforeUpdate(&SSHKey::BeforeUpdate)
        .BeforeDelete(&SSHKey::BeforeDelete);
    return t;
  }();
  return table;
}

const orm::Table<UserSettings>& UserSettings::Schema() {
  static const orm::Table<UserSettings> table = [] {
    orm::Table<UserSettings> t("user_settings");
    // The unique index on user_id limits each user to one row. Notification preferences default to
    // the text {} so that a row without them still holds a valid JSON object. No hooks are added
    // here beyond those of the base record.
    t.Embed(BaseModel::Schema())
        .Column("user_id", &UserSettings::UserID, orm::UniqueIndex(), orm::NotNull())
        .Column("username", &UserSettings::Username, orm::NotNull())
        .Column("avatar", &UserSettings::Avatar)
        .Column("email", &UserSettings::Email)
        .Column("timezone", &UserSettings::Timezone, orm::Default("'UTC'"))
        .Column("language", &UserSettings::Language, orm::Default("'en'"))
        .Column("notification_prefs", &UserSettings::NotificationPrefs, orm::Type("text"), orm::Default("'{}'"));
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------
// SystemSettings hooks

core::Status SystemSettings::BeforeCreate(orm::HookContext&) {
  const auto& log = SettingsLog();
  log.Info("創建系統設置", {F("key", Key), F("category", Category), F("type", Type), F("readonly", ReadOnly)});
  // The audit entry includes the value, so it goes through MaskedValue; the info entry before it
  // leaves the value out.
  log.Audit("系統設置創建審計", {F("operation", "create_system_setting"), F("key", Key),
                                 F("masked_value", MaskedValue(*this)), F("category", Category)});
  return core::Ok();
}

core::Status SystemSettings::BeforeUpdate(orm::HookContext& ctx) {
  // Reads the row as it is before this write, the only source for the old values.
  auto stored = ctx.Session().First<SystemSettings>(orm::Where("id = ?", {sql::Value(ID)}));
  // Without a stored row there is nothing to compare, and a failed lookup is treated the same way:
  // logging must not block the update.
  if (!stored) return core::Ok();
  nlohmann::json changes = nlohmann::json::object();
  if (stored->Value != Value) {
    // For a secret key both sides are replaced by the fixed marker. The entry still shows that the
    // value changed, without giving away either the old or the new one.
    changes["value"] = IsSecretSettingKey(Key) ? Change(kRedacted, kRedacted) : Change(stored->Value, Value);
  }
  if (stored->Description != Description) changes["description"] = Change(stored->Description, Description);
  if (stored->ReadOnly != ReadOnly) changes["readonly"] = Change(stored->ReadOnly, ReadOnly);
  // Only value, description and the read-only flag are compared. If none of them differs, the
  // update goes ahead without a log entry.
  if (changes.empty()) return core::Ok();
  const auto& log = SettingsLog();
  // The count is the number of changed fields: a new value together with a new description gives
  // 2.
  log.Info("更新系統設置",
           {F("key", Key), F("changes_count", static_cast<int>(changes.size())), F("changes", changes)});
  log.Audit("系統設置更新審計", {F("operation", "update_system_setting"), F("key", Key), F("field_changes", changes)});
  return core::Ok();
}

core::Status SystemSettings::BeforeDelete(orm::HookContext&) {
  const auto& log = SettingsLog();
  // Deletion is logged as a warning, and the value is left out of both entries, so no masking is
  // needed.
  log.Warn("刪除系統設置", {F("key", Key), F("category", Category)});
  log.Audit("系統設置刪除審計", {F("operation", "delete_system_setting"), F("key", Key), F("category", Category)});
  return core::Ok();
}

// ---------------------------------------------------------------------------
// DataRetentionPolicy

core::Status DataRetentionPolicy::ValidateRetentionDays() const {
  // Zero does not mean "keep forever" here; it is refused like a negative number.
  if (RetentionDays <= 0) return core::Fail("保留天數必須大於0");
  // The message spells out 3650 days, so it has to change together with kMaxRetentionDays.
  if (RetentionDays > kMaxRetentionDays) return core::Fail("保留天數不能超過3650天");
  struct Recommendation {
    std::string_view category;
    int max_days;
    std::string_view warning;
  };
  // These limits are advice and not rules. Going over one logs a warning and the policy is still
  // accepted, as long as it stays under the hard maximum checked above.
  static constexpr Recommendation kRecommended[] = {
      {"alerts", 365, "告警數據保留期過長"},
      {"monitoring", 730, "監控數據保留期過長"},
      {"logs", 90, "日誌數據保留期過長"},
  };
  for (const auto& r : kRecommended) {
    // The limit itself is still fine: "logs" with 90 days passes silently, 91 days logs a warning.
    // Categories not in the list, such as "configs", have only the hard bounds.
    if (Category == r.category && RetentionDays > r.max_days) {
      SettingsLog().Warn(
          r.warning, {F("category", Category), F("retention_days", RetentionDays), F("recommended_max", r.max_days)});
    }
  }
  return core::Ok();
}

core::Status DataRetentionPolicy::BeforeCreate(orm::HookContext&) {
  const auto& log = SettingsLog();
  // Returning the failed status stops the create, so the entries below are written only for a
  // policy that passed.
  if (auto st = ValidateRetentionDays(); !st) {
    log.Error("數據保留策略驗證失敗", {logger::Err(st.error()), F("category", Category), F("sub_category", SubCategory),
                                       F("retention_days", RetentionDays)});
    return st;
  }
  log.Info("創建數據保留策略",
           {F("category", Category), F("sub_category", SubCategory), F("retention_days", RetentionDays)});
  log.Audit("數據保留策略創建審計", {F("operation", "create_retention_policy"), F("category", Category),
                                     F("sub_category", SubCategory), F("retention_days", RetentionDays)});
  return core::Ok();
}

core::Status DataRetentionPolicy::BeforeUpdate(orm::HookContext& ctx) {
  const auto& log = SettingsLog();
  // Checked again on update, before the stored row is read, so a bad period is refused even if it
  // is not what changed.
  if (auto st = ValidateRetentionDays(); !st) {
    log.Error("數據保留策略更新驗證失敗",
              {logger::Err(st.error()), F("category", Category), F("retention_days", RetentionDays)});
    return st;
  }
  auto stored = ctx.Session().First<DataRetentionPolicy>(orm::Where("id = ?", {sql::Value(ID)}));
  // Logs only a change of the retention period. A changed description, or a row that could not be
  // read, passes without an entry.
  if (stored && stored->RetentionDays != RetentionDays) {
    const nlohmann::json change = Change(stored->RetentionDays, RetentionDays);
    log.Info("更新數據保留策略",
             {F("category", Category), F("sub_category", SubCategory), F("old_retention_days", stored->RetentionDays),
              F("new_retention_days", RetentionDays)});
    log.Audit("數據保留策略更新審計", {F("operation", "update_retention_policy"), F("category", Category),
                                       F("sub_category", SubCategory), F("retention_days_change", change)});
  }
  return core::Ok();
}

// ---------------------------------------------------------------------------
// SSHKey

core::Status SSHKey::ValidateSSHKey() const {
  // The checks run in a fixed order and the first failure is the one returned, so a record with
  // several gaps names just one of them.
  if (Name.empty()) return core::Fail("金鑰名稱不能為空");
  if (PublicKey.empty()) return core::Fail("公鑰內容不能為空");
  if (Fingerprint.empty()) return core::Fail("指紋不能為空");
  // The comparison is case-sensitive and takes only these three lowercase names; "RSA" would be
  // refused as unsupported.
  if (KeyType != "rsa" && KeyType != "ed25519" && KeyType != "ecdsa") {
    return core::Fail("不支援的金鑰類型: " + KeyType);
  }
  // The size matters for RSA alone. For the other two types KeySize is not looked at, so 0 is
  // accepted there.
  if (KeyType == "rsa") {
    if (KeySize < 2048) {
      SettingsLog().Warn("RSA金鑰大小不安全", {F("key_size", KeySize), F("recommended_min", 2048)});
      return core::Fail("RSA金鑰大小必須至少2048位");
    }
    // A large key is only warned about: 2048 to 4096 bits pass silently, 8192 logs a warning and
    // is accepted, 1024 was already refused above.
    if (KeySize > 4096) SettingsLog().Warn("RSA金鑰大小過大", {F("key_size", KeySize), F("recommended_max", 4096)});
  }
  return core::Ok();
}

core::Status SSHKey::BeforeCreate(orm::HookContext&) {
  const auto& log = SettingsLog();
  // The error entry carries the fingerprint and size for tracing, but not the public key text.
  if (auto st = ValidateSSHKey(); !st) {
    log.Error("SSH金鑰驗證失敗", {logger::Err(st.error()), F("name", Name), F("key_type", KeyType),
                                  F("key_size", KeySize), F("fingerprint", Fingerprint)});
    return st;
  }
  log.Info("創建SSH金鑰", {F("name", Name), F("key_type", KeyType), F("key_size", KeySize),
                           F("fingerprint", Fingerprint), F("created_by", CreatedBy)});
  // The key text appears only in this audit entry, and there in masked form; the fingerprint
  // identifies the key in the others.
  log.Audit("SSH金鑰創建審計",
            {F("operation", "create_ssh_key"), F("name", Name), F("key_type", KeyType), F("fingerprint", Fingerprint),
             F("masked_public_key", log.MaskSensitive(PublicKey)), F("created_by", CreatedBy)});
  return core::Ok();
}

core::Status SSHKey::BeforeUpdate(orm::HookContext& ctx) {
  auto stored = ctx.Session().First<SSHKey>(orm::Where("id = ?", {sql::Value(ID)}));
  // Logs the first use, when the stored time is still null, and each later change of it. Setting
  // the time back to null logs nothing. The order of the tests matters, as both optionals are
  // dereferenced only once they are known to hold a value.
  if (stored && LastUsed && (!stored->LastUsed || *stored->LastUsed != *LastUsed)) {
    SettingsLog().Debug("SSH金鑰使用時間更新",
                        {F("name", Name), F("fingerprint", Fingerprint), F("last_used", *LastUsed)});
  }
  return core::Ok();
}

core::Status SSHKey::BeforeDelete(orm::HookContext&) {
  const auto& log = SettingsLog();
  log.Warn("刪除SSH金鑰", {F("name", Name), F("key_type", KeyType), F("fingerprint", Fingerprint)});
  log.Audit("SSH金鑰刪除審計",
            {F("operation", "delete_ssh_key"), F("name", Name), F("key_type", KeyType), F("fingerprint", Fingerprint)});
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Default lists

namespace {

// Holds views, not copies, so it must not outlive the texts it points to; the literals in the
// default list last for the whole program.
struct Choice {
  std::string_view value, label, description;
};

// Returns a JSON array with one object per choice, in the order given, since that is the order the
// options are listed in. The result is kept as text because the options column is a text column.
std::string OptionsJson(std::initializer_list<Choice> choices) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const Choice& c : choices) {
    w.BeginObject().Key("value").String(c.value).Key("label").String(c.label);
    w.Key("description").String(c.description).EndObject();
  }
  w.EndArray();
  return out;
}

SystemSettings Setting(std::string_view key, std::string_view type, std::string_view value,
                       std::string_view description, bool read_only = false, std::string options = {}) {
  SystemSettings s;
  s.Key = std::string(key);
  s.Type = std::string(type);
  // The category is the part of the key before the first dot: "smtp.from_email" gives "smtp".
  // Without a dot, find returns npos and the whole key becomes the category.
  s.Category = std::string(key.substr(0, key.find('.')));
  s.Value = std::string(value);
  // The same text fills the current and the default value, so the default remains known after the
  // value has been edited.
  s.DefaultValue = std::string(value);
  s.Description = std::string(description);
  s.ReadOnly = read_only;
  s.Options = std::move(options);
  return s;
}

}  // namespace

// Each call builds new records without IDs. The keys have to stay unique because of the index on
// that column.
std::vector<SystemSettings> GetDefaultSystemSettings() {
  const auto N = kSettingNumber;
  const auto S = kSettingString;
  const auto B = kSettingBoolean;
  // Values are text whatever their type: "30" for a number, "false" for a boolean. The default of
  // a select has to be among its own options, as "balanced" is. The two token lifetimes use
  // different units: "30" stands for 30 minutes, while "168" stands for hours, 168 / 24 = 7 days.
  // The three settings passed with true are the read-only ones.
  return {
      Setting("api.timeout", N, "30", "API request timeout in seconds"),
      Setting("api.concurrent_limit", N, "100", "Maximum concurrent API connections"),
      Setting("api.rate_limit", N, "1000", "API rate limit per minute"),
      Setting(
          "monitoring.profile", kSettingSelect, "balanced", "Monitoring configuration profile", false,
          OptionsJson({{"realtime", "Real-time Monitoring", "30s intervals - Best for critical devices"},
                       {"balanced", "Balanced Performance", "60s intervals - Recommended for most deployments"},
                       {"power_saving", "Power Saving", "120s intervals - Optimized for battery-powered devices"}})),
      Setting("monitoring.device_offline_timeout", N, "180", "Device offline timeout in seconds", true),
      Setting("monitoring.health_check_interval", N, "90", "Health check interval in seconds", true),
      Setting("monitoring.alert_threshold_cpu", N, "80", "CPU usage alert threshold percentage"),
      Setting("monitoring.alert_threshold_memory", N, "92", "Memory usage alert threshold percentage"),
      Setting("monitoring.device_report_interval", N, "60", "Device monitoring report interval in seconds", true),
      Setting("backup.enabled", B, "false", "Enable automatic backup"),
      Setting("backup.retention_count", N, "7", "Number of backups to retain"),
      Setting("backup.path", S, "./backups", "Backup storage path"),
      Setting("network.management_ip", S, "10.9.0.87", "Qelvar management IP address for AP discovery"),
      Setting("network.management_netmask", S, "255.255.255.0", "Qelvar management network subnet mask"),
      Setting("notification.enabled", B, "true", "Enable notifications"),
      Setting("notification.sound_enabled", B, "true", "Enable notification sounds"),
      Setting("smtp.enabled", B, "true", "Enable SMTP email service"),
      Setting("smtp.host", S, "", "SMTP server host"),
      Setting("smtp.port", N, "465", "SMTP server port"),
      Setting("smtp.username", S, "", "SMTP authentication username"),
      Setting("smtp.password", kSettingPassword, "", "SMTP authentication password"),
      Setting("smtp.from_email", S, "", "Email address for sending emails"),
      Setting("smtp.from_name", S, "Qelvar Team", "Display name for sending emails"),
      Setting("smtp.encryption", S, "ssl", "SMTP encryption method (tls/ssl/none)"),
      Setting("security.jwt_access_token_expiry", kSettingSelect, "30", "JWT access token expiry time", false,
              OptionsJson({{"15", "15 minutes", "High security, frequent refresh"},
                           {"30", "30 minutes", "Balanced security and usability"},
                           {"60", "1 hour", "Extended session, less secure"},
                           {"120", "2 hours", "Long session, lower security"}})),
      Setting("security.jwt_refresh_token_expiry", kSettingSelect, "168", "JWT refresh token expiry time", false,
              OptionsJson({{"24", "1 day", "Daily re-authentication required"},
                           {"72", "3 days", "High security environment"},
                           {"168", "7 days", "Standard security level"},
                           {"336", "14 days", "Extended access period"},
                           {"720", "30 days", "Long-term access"}})),
      Setting("security.session_timeout", N, "60", "Idle session timeout in minutes (0 to disable)"),
      Setting("security.password_min_length", N, "8", "Minimum password length"),
  };
}

std::vector<DataRetentionPolicy> GetDefaultDataRetentionPolicies() {
  struct Row {
    std::string_view category, sub_category;
    int days;
    std::string_view description;
  };
  // Each period stays within the recommended limits of ValidateRetentionDays, so storing these
  // rows logs no warning; "operation_logs" sits exactly on the 90-day limit. A new row needs a
  // category and subcategory pair not used here yet.
  static constexpr Row kRows[] = {
      {"alerts", "cleared_alerts", 30, "Retention period for cleared alerts"},
      {"alerts", "acknowledged_alerts", 90, "Retention period for acknowledged alerts"},
      {"monitoring", "wifi_sessions", 90, "Retention period for WiFi session data"},
      {"monitoring", "wifi_clients", 180, "Retention period for WiFi client history"},
      {"monitoring", "device_metrics", 30, "Retention period for device monitoring data"},
      {"logs", "operation_logs", 90, "Retention period for operation logs"},
      {"upgrade_operations", "", 365, "Retention period for firmware upgrade operations"},
      {"logs", "system_logs", 30, "Retention period for system logs"},
      {"configs", "device_configs", 180, "Retention period for device configuration history"},
      {"configs", "template_changes", 365, "Retention period for template change history"},
  };
  std::vector<DataRetentionPolicy> out;
  for (const Row& r : kRows) {
    // The rows hold views so that the table can be constexpr; the texts are copied into strings
    // here, and the finished record is moved into the list.
    DataRetentionPolicy p;
    p.Category = std::string(r.category);
    p.SubCategory = std::string(r.sub_category);
    p.RetentionDays = r.days;
    p.Description = std::string(r.description);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace qelvar::models
