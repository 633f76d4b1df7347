/*
 * Carries out what the settings pages ask for: it checks the input, writes it through the
 * repository and then brings the running parts up to date. A save of system settings goes first to
 * the store, then to the ConfigManager and its watchers, then to the mail service if an smtp. key
 * was saved. Changes to a user drop that user's entry from the auth service afterwards. The
 * ConfigManager, mail and auth services are attached through setters, and the steps that follow a
 * save are skipped for one that is not set. SSH keys are generated or parsed by the crypto
 * library, and a private key is handed back to the caller without being put in the stored record.
 */
#include "internal/services/settings/settings_service.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/repository/settings_repository.h"
#include "internal/services/auth/auth.h"
#include "internal/services/settings/config_manager.h"
#include "platform/core/fd.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"
#include "platform/crypto/crypto.h"

namespace qelvar::services {
namespace {

using core::MillisSince;

// substr clamps the length, so a text shorter than the prefix compares unequal and does not throw.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, and a plain char above 0x7F can be
  // negative, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Decides whether a field's value is masked in the audit entry. It matches fragments of the name
// in any case, so it errs towards hiding: "public_key" is masked as well, because it contains
// "key".
bool SecretName(std::string_view key) {
  const std::string k = Lower(key);
  return Contains(k, "password") || Contains(k, "secret") || Contains(k, "key") || Contains(k, "token");
}

// A hex escape takes in every hex digit that follows it, so text starting with a letter from a to
// f or a digit must not directly follow the last byte; the blanks end it here.
constexpr std::string_view kWarn = "\xE2\x9A\xA0\xEF\xB8\x8F  ";  // U+26A0 U+FE0F and two blanks
constexpr std::string_view kCross = "\xE2\x9D\x8C ";              // U+274C and a blank

std::string DefaultNotificationPrefs() {
  return R"({"device_offline":true,"device_online":true,"config_changed":true,"firmware_upgrade":true,"alert_triggered":true})";
}

}  // namespace

// The newline is added to a copy first, so text and line end go out in one call rather than two
// that another thread's output could split.
void PrintConsoleLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  core::WriteAll(1, line);
}

// The result holds the private key in clear text, so it belongs in the reply to the caller and not
// in a log entry.
std::string EncodeSSHKeyPair(const SSHKeyPair& p) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("id").String(p.ID);
  w.Key("name").String(p.Name);
  w.Key("public_key").String(p.PublicKey);
  w.Key("private_key").String(p.PrivateKey);
  w.Key("fingerprint").String(p.Fingerprint);
  w.Key("key_type").String(p.KeyType);
  w.EndObject();
  return out;
}

// Maps the names used by the settings page to the category and sub-category of the stored policy.
// The two can differ: alert_history stands for alerts / cleared_alerts. An empty sub-category is a
// real value here, as for upgrade_operations. The list is built once on first use and shared by
// reference afterwards.
const std::vector<RetentionName>& RetentionPolicyNames() {
  static const std::vector<RetentionName> names = {
      {"monitoring_data", "monitoring", "device_metrics"}, {"wifi_sessions", "monitoring", "wifi_sessions"},
      {"wifi_clients", "monitoring", "wifi_clients"},      {"config_history", "configs", "device_configs"},
      {"alert_history", "alerts", "cleared_alerts"},       {"acknowledged_alerts", "alerts", "acknowledged_alerts"},
      {"firmware_logs", "logs", "operation_logs"},         {"upgrade_operations", "upgrade_operations", ""},
  };
  return names;
}

SettingsService::SettingsService(std::shared_ptr<repository::SettingsRepository> repo, const logger::Logger& log)
    : repo_(std::move(repo)), log_(log.WithModule("settings_service")) {}

std::shared_ptr<SettingsService> NewSettingsService(std::shared_ptr<repository::SettingsRepository> repo,
                                                    const logger::Logger& log) {
  return std::make_shared<SettingsService>(std::move(repo), log);
}

// Settings come first; if seeding them fails, the retention policies are not attempted and the
// caller gets that first error.
core::Status SettingsService::InitializeDefaults() {
  if (auto st = repo_->InitializeDefaultSettings(); !st) return st;
  return repo_->InitializeDefaultRetentionPolicies();
}

core::Result<std::vector<models::SystemSettings>> SettingsService::GetSystemSettings() {
  return repo_->GetSystemSettings();
}

// Reads all settings and filters them here. The match is exact and case-sensitive, and an unknown
// category gives an empty list, not an error.
core::Result<std::vector<models::SystemSettings>> SettingsService::GetSystemSettingsByCategory(
    std::string_view category) {
  auto all = repo_->GetSystemSettings();
  if (!all) return core::Fail(all.error());
  std::vector<models::SystemSettings> out;
  for (auto& s : *all) {
    if (s.Category == category) out.push_back(std::move(s));
  }
  return out;
}

// Gives the built-in defaults without reading the store, so saved values play no part in the
// result.
core::Result<std::vector<models::SystemSettings>> SettingsService::GetSystemDefaults() {
  return models::GetDefaultSystemSettings();
}

void SettingsService::SetConfigManager(std::shared_ptr<ConfigManager> config_manager) {
  config_manager_ = std::move(config_manager);
}

void SettingsService::SetEmailService(std::shared_ptr<EmailService> email_service) {
  email_service_ = std::move(email_service);
}

void SettingsService::SetAuthService(std::shared_ptr<AuthService> auth_service) {
  auth_service_ = std::move(auth_service);
}

// The map is taken by value because it shrinks on the way: entries that must not be written are
// erased, and every later step (store, cache, mail reload, audit) works on what is left. All
// entries are checked before the first write, so an unknown key or a bad boolean refuses the whole
// save. Once the store has accepted the values the method returns success; a failure in a
// follow-up step is reported on the console but does not undo the save.
core::Status SettingsService::UpdateSystemSettings(std::map<std::string, std::string> settings) {
  const auto start = std::chrono::steady_clock::now();
  const std::string op = "update_system_settings";
  {
    nlohmann::json keys = nlohmann::json::array();
    // Just the names are logged at this point, since the values may hold secrets.
    for (const auto& [k, v] : settings) keys.push_back(k);
    log_.Info("開始更新系統設置", {{"operation", op}, {"settings_count", settings.size()}, {"setting_keys", keys}});
  }
  // Taken out before the loop below, which looks up every remaining key in the store and would
  // fail the whole save if this one had no row.
  if (auto it = settings.find("monitoring.profile"); it != settings.end()) {
    log_.Warn("監控配置已廢棄", {{"operation", op}, {"deprecated_profile", it->second}});
    PrintConsoleLine(std::string(kWarn) + "Monitoring profile (" + it->second +
                     ") is deprecated. Health monitoring now uses fixed OpenWISP best practices.");
    settings.erase(it);
  }
  // There is no increment in the loop header: erase returns the next entry, and stepping on after
  // it would skip one.
  for (auto it = settings.begin(); it != settings.end();) {
    auto row = repo_->GetSystemSettingByKey(it->first);
    if (!row) return core::Fail(row.error());
    // The outer result tells whether the lookup worked, the inner one whether the row exists; both
    // end the save, but with different errors.
    if (!*row) return core::Failf("unknown setting key: {}", it->first);
    const models::SystemSettings& s = **row;
    // Tested before the value is, so a read-only setting is skipped whatever it contains and never
    // fails the save. The name is printed before the erase, which invalidates the entry.
    if (s.ReadOnly) {
      PrintConsoleLine(std::string(kWarn) + "Skipping readonly setting: " + it->first);
      it = settings.erase(it);
      continue;
    }
    // Stricter than ConfigManager::GetBool, which also reads "1" or "T": just the two lower-case
    // words get into the store this way.
    if (s.Type == models::kSettingBoolean && it->second != "true" && it->second != "false") {
      return core::Failf("invalid value for {}: {}", it->first, "must be true or false");
    }
    // The lists show a secret as "****"; sending that back keeps the secret.
    if (s.Type == models::kSettingPassword && it->second == kMaskedValue) {
      it = settings.erase(it);
      continue;
    }
    ++it;
  }
  // Has to come before the cache is touched: if the store refuses, the running process keeps its
  // old values and no watcher acts on a setting that was not saved.
  if (auto st = repo_->BulkUpdateSystemSettings(settings); !st) {
    log_.Error("批量更新系統設定失敗",
               {{"operation", op}, logger::Err(st.error()), {"duration_ms", MillisSince(start)}});
    return st;
  }
  // Computed from what is left in the map, so a save whose only smtp. entry was the unchanged
  // "****" password doesn't reload the mail configuration.
  bool smtp = false;
  bool jwt = false;
  for (const auto& [k, v] : settings) {
    smtp = smtp || StartsWith(k, "smtp.");
    jwt = jwt || StartsWith(k, "security.jwt_");
  }
  // One save, one step for the watchers: each sees every key of it.
  if (config_manager_ && !settings.empty()) {
    if (auto st = config_manager_->UpdateConfigs(settings); !st) {
      // The call covers the whole save and gives one error, so that error is reported once for
      // each key.
      for (const auto& [k, v] : settings) {
        log_.Warn("配置管理器更新失敗", {{"operation", op}, {"setting_key", k}, logger::Err(st.error())});
        PrintConsoleLine(std::string(kCross) + "Failed to update config manager for key " + k + ": " +
                         st.error().What());
      }
    }
  }
  if (smtp && email_service_) {
    // Runs after the store and the cache were updated, so the reload comes too late to pick up the
    // values from before this save.
    if (auto st = email_service_->LoadConfigFromSettings(); !st) {
      PrintConsoleLine(std::string(kCross) + "Failed to reload email configuration: " + st.error().What());
    }
  }
  if (jwt && auth_service_) {
    log_.Info("JWT設定已更新", {{"operation", op}});
    PrintConsoleLine(std::string(kWarn) + "JWT settings changes will take effect after server restart");
  }
  nlohmann::json masked = nlohmann::json::object();
  for (const auto& [k, v] : settings) {
    const std::string lk = Lower(k);
    const bool secret =
        Contains(lk, "password") || Contains(lk, "secret") || Contains(lk, "key") || Contains(lk, "token");
    // An empty secret stays empty in the entry, so clearing a password can be told from setting
    // one.
    masked[k] = (secret && !v.empty()) ? std::string(kMaskedValue) : v;
  }
  log_.Audit("系統設定已更新", {{"operation", op},
                                {"settings_count", settings.size()},
                                {"masked_settings", masked},
                                {"duration_ms", MillisSince(start)}});
  log_.Info("系統設定更新完成", {{"operation", op}, {"duration_ms", MillisSince(start)}});
  return core::Ok();
}

// Creates the row on the first read, so a user without settings gets stored defaults (English,
// UTC, every notification on) instead of an error. The address shown is the one in the user record
// whenever that can be read; if it can't, the call still succeeds with the address the settings
// already hold.
core::Result<models::UserSettings> SettingsService::GetUserSettings(std::string_view user_id) {
  auto found = repo_->GetUserSettings(user_id);
  if (!found) return core::Fail(found.error());
  models::UserSettings s;
  if (*found) {
    s = std::move(**found);
  } else {
    s.UserID = std::string(user_id);
    s.Username = "admin";
    s.Language = "en";
    s.Timezone = "UTC";
    s.NotificationPrefs = DefaultNotificationPrefs();
    if (auto st = repo_->CreateUserSettings(s); !st) return core::Fail(st.error());
  }
  if (auto user = repo_->GetUserByID(user_id)) s.Email = user->Email;
  return s;
}

// Applies the string fields email, timezone, language and notification_prefs; other names and
// values that are not strings change nothing. It starts from GetUserSettings, so the row exists
// before it is updated and fields not sent keep their values.
core::Status SettingsService::UpdateUserSettings(std::string_view user_id, const nlohmann::json& fields) {
  const auto start = std::chrono::steady_clock::now();
  const std::string op = "update_user_settings";
  const std::string uid(user_id);
  log_.Info("開始更新用戶設置", {{"operation", op}, {"user_id", uid}, {"updates_count", fields.size()}});
  auto got = GetUserSettings(user_id);
  if (!got) {
    log_.Error("獲取用戶設置失敗", {{"operation", op}, {"user_id", uid}, logger::Err(got.error())});
    return core::Fail(got.error());
  }
  models::UserSettings s = std::move(*got);
  // Gives a pointer into fields, or null when the field is absent or not a string, which lets an
  // empty string count as a value to store. The pointer is good as long as fields is left
  // unchanged. The is_object test comes first because find has nothing to look through in other
  // kinds of JSON.
  auto text = [&](const char* name) -> const std::string* {
    if (!fields.is_object()) return nullptr;
    auto it = fields.find(name);
    if (it == fields.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  // Must be filled before the assignments below overwrite s, or the audit entry would show the new
  // values as the old ones.
  nlohmann::json old_values = nlohmann::json::object();
  if (text("email")) old_values["email"] = s.Email;
  if (text("timezone")) old_values["timezone"] = s.Timezone;
  if (text("language")) old_values["language"] = s.Language;
  if (const std::string* email = text("email")) {
    auto st = repo_->UpdateUserEmail(user_id, *email);
    // Comes before the result is looked at, so the cached user is dropped on the error path too
    // and is not kept on the strength of a failed call.
    ForgetCachedUser(user_id);
    if (!st) {
      log_.Error("更新用戶郵箱失敗", {{"operation", op}, {"user_id", uid}, logger::Err(st.error())});
      return core::Fail(core::Wrap(st.error(), "failed to update user email"));
    }
    s.Email = *email;
  }
  if (const std::string* v = text("timezone")) s.Timezone = *v;
  if (const std::string* v = text("language")) s.Language = *v;
  if (const std::string* v = text("notification_prefs")) s.NotificationPrefs = *v;
  if (auto st = repo_->UpdateUserSettings(s); !st) {
    log_.Error("更新用戶設置失敗",
               {{"operation", op}, {"user_id", uid}, logger::Err(st.error()), {"duration_ms", MillisSince(start)}});
    return st;
  }
  nlohmann::json new_values = nlohmann::json::object();
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      // Records the fields as they were sent, including those not applied above, with values
      // masked by the field's name.
      new_values[it.key()] = SecretName(it.key()) ? nlohmann::json(kMaskedValue) : it.value();
    }
  }
  log_.Audit("用戶設置已更新", {{"operation", op},
                                {"user_id", uid},
                                {"old_values", old_values},
                                {"new_values", new_values},
                                {"duration_ms", MillisSince(start)}});
  return core::Ok();
}

// The avatar is kept in two places, the settings row and the user record. The settings row is
// written first, and if that fails the user record and the cached user are left alone.
core::Status SettingsService::UpdateUserAvatar(std::string_view user_id, std::string_view avatar) {
  auto got = GetUserSettings(user_id);
  if (!got) return core::Fail(got.error());
  got->Avatar = std::string(avatar);
  if (auto st = repo_->UpdateUserSettings(*got); !st) return st;
  auto st = repo_->UpdateUserAvatar(user_id, avatar);
  ForgetCachedUser(user_id);
  return st;
}

// The repository receives both passwords and its answer is returned unchanged; the cached user is
// dropped whether or not the change succeeded.
core::Status SettingsService::UpdateUserPassword(std::string_view user_id, std::string_view current_password,
                                                 std::string_view new_password) {
  auto st = repo_->UpdateUserPassword(user_id, current_password, new_password);
  ForgetCachedUser(user_id);
  return st;
}

// Call it after the write: if the entry were dropped earlier, a request in between could cache the
// old user again. Without an auth service it does nothing.
void SettingsService::ForgetCachedUser(std::string_view user_id) {
  if (auth_service_) auth_service_->ForgetUser(user_id);
}

// An empty table is seeded on the first read, and the list is then read again so that the caller
// gets the rows as stored.
core::Result<std::vector<models::DataRetentionPolicy>> SettingsService::GetDataRetentionPolicies() {
  auto list = repo_->GetDataRetentionPolicies();
  if (!list) return list;
  if (!list->empty()) return list;
  if (auto st = repo_->InitializeDefaultRetentionPolicies(); !st) return core::Fail(st.error());
  return repo_->GetDataRetentionPolicies();
}

core::Status SettingsService::UpdateDataRetentionPolicies(const std::map<std::string, int64_t>& days) {
  for (const auto& [name, n] : days) {
    if (n < 1) return core::Fail("retention days must be at least 1");
    // The limit is applied while the number is still 64 bits wide, because a value such as
    // 5000000000 doesn't fit an int; it becomes 1000000.
    const int d = n > 1000000 ? 1000000 : static_cast<int>(n);
    bool named = false;
    for (const RetentionName& r : RetentionPolicyNames()) {
      if (r.name != name) continue;
      named = true;
      if (auto st = repo_->UpdateDataRetentionPolicy(r.category, r.sub_category, d); !st) return st;
      break;
    }
    if (named) continue;
    // A name not in the list must be "category.sub_category" with exactly one dot.
    // "logs.operation_logs" splits into logs and operation_logs, while "logs" and "a.b.c" are
    // refused.
    const size_t dot = name.find('.');
    if (dot == std::string::npos || name.find('.', dot + 1) != std::string::npos) {
      return core::Failf("invalid policy key format: {}", name);
    }
    if (auto st = repo_->UpdateDataRetentionPolicy(std::string_view(name).substr(0, dot),
                                                   std::string_view(name).substr(dot + 1), d);
        !st) {
      return st;
    }
  }
  return core::Ok();
}

// Makes a key pair and stores nothing, so ID and Name stay empty in the result. The size counts
// for RSA alone, where 0 means 2048 bits; for ed25519 it is ignored.
core::Result<SSHKeyPair> SettingsService::PreviewSSHKey(std::string_view key_type, int key_size) {
  // A Result needs a value or an error from the start; this placeholder is replaced in both
  // supported branches and the third returns an error of its own.
  core::Result<crypto::SshKeyPair> made = core::Fail("unsupported");
  if (key_type == "rsa") {
    made = crypto::GenerateRsaKey(key_size == 0 ? 2048 : key_size);
    if (!made) return core::Fail(core::Wrap(made.error(), "failed to generate RSA key"));
  } else if (key_type == "ed25519") {
    made = crypto::GenerateEd25519Key();
    if (!made) return core::Fail(core::Wrap(made.error(), "failed to generate ED25519 key"));
  } else {
    return core::Failf("unsupported key type: {}", key_type);
  }
  SSHKeyPair pair;
  pair.PublicKey = crypto::AuthorizedKeyLine(made->type, made->public_blob);
  pair.PrivateKey = made->private_pem;
  pair.Fingerprint = crypto::SshFingerprint(made->public_blob);
  pair.KeyType = std::string(key_type);
  return pair;
}

core::Result<std::string> SettingsService::GetSSHKeyFingerprint(std::string_view public_key) {
  auto parsed = crypto::ParseAuthorizedKey(public_key);
  if (!parsed) {
    // The caller's text is no public key: its mistake, not the server's.
    return core::Fail(
        core::Wrap(core::Error(core::kInvalidArgument, parsed.error().What()), "failed to parse public key"));
  }
  return crypto::SshFingerprint(parsed->blob);
}

// The fingerprint is computed from the public key rather than taken from the caller, which also
// refuses unreadable key text before a row is created. key_type and key_size are recorded as given
// and not compared with the key.
core::Result<SSHKeyPair> SettingsService::SaveSSHKey(std::string_view name, std::string_view key_type, int key_size,
                                                     std::string_view comment, std::string_view public_key,
                                                     std::string_view private_key) {
  auto fingerprint = GetSSHKeyFingerprint(public_key);
  if (!fingerprint) return core::Fail(fingerprint.error());
  models::SSHKey key;
  key.Name = std::string(name);
  key.PublicKey = std::string(public_key);
  key.KeyType = std::string(key_type);
  key.KeySize = key_size;
  key.Fingerprint = *fingerprint;
  key.CreatedBy = "admin";
  key.Comment = std::string(comment);
  if (auto st = repo_->CreateSSHKey(key); !st) return core::Fail(st.error());
  SSHKeyPair pair;
  // The id is read from the record after CreateSSHKey, as this method sets none itself.
  pair.ID = key.ID;
  pair.Name = key.Name;
  pair.PublicKey = key.PublicKey;
  // Passed through from the argument: it was not copied into the record above, so this reply is
  // where the caller gets it.
  pair.PrivateKey = std::string(private_key);
  pair.Fingerprint = key.Fingerprint;
  pair.KeyType = key.KeyType;
  return pair;
}

// Preview and save in one step. The comment is added after a blank, as the last field of an
// authorized-key line; the fingerprint covers the key blob alone, so it is the same with or
// without a comment.
core::Result<SSHKeyPair> SettingsService::GenerateSSHKey(std::string_view name, std::string_view key_type, int key_size,
                                                         std::string_view comment) {
  auto preview = PreviewSSHKey(key_type, key_size);
  if (!preview) return preview;
  std::string public_key = preview->PublicKey;
  if (!comment.empty()) public_key += " " + std::string(comment);
  return SaveSSHKey(name, key_type, key_size, comment, public_key, preview->PrivateKey);
}

core::Status SettingsService::DeleteSSHKey(std::string_view id) { return repo_->DeleteSSHKey(id); }

core::Result<std::vector<models::SSHKey>> SettingsService::GetSSHKeys() { return repo_->GetSSHKeys(); }

// Reloads the configuration first, so the test uses the settings as saved and not what the mail
// service held before. Host, user and password must be non-empty and the port above 0, otherwise
// it stops before a message is sent.
core::Status SettingsService::TestSMTPConfig(std::string_view recipient) {
  if (!email_service_) return core::Fail("email service not initialized");
  if (auto st = email_service_->LoadConfigFromSettings(); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to load SMTP config"));
  }
  const EmailConfig cfg = email_service_->GetConfig();
  if (cfg.SMTPHost.empty() || cfg.SMTPPort <= 0 || cfg.SMTPUser.empty() || cfg.SMTPPassword.empty()) {
    return core::Fail("SMTP configuration is incomplete");
  }
  return email_service_->SendTestEmail(recipient);
}

}  // namespace qelvar::services
