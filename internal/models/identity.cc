/*
 * Keeps the identity record valid and unique as it passes through the ORM. Schema() binds the
 * three hooks, so a create runs ValidateAndGenerate() and then the row count, an update logs what
 * differs from the stored row, and a delete is refused. RegenerateSecret() and ValidateSecret()
 * work on the record in memory; a new secret reaches the table when the caller saves the record,
 * which runs BeforeUpdate().
 */
#include "internal/models/identity.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "internal/models/loggers.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"

namespace qelvar::models {

using logger::F;

namespace {

const logger::Logger& IdentityLog() {
  static const logger::Logger& log = ModelLogger("models.system_identity");
  return log;
}

constexpr size_t kGeneratedSecretBytes = 64;
constexpr std::string_view kRedacted = "[REDACTED]";

// isxdigit() is undefined for negative values other than EOF, and a plain char above 0x7F may be
// negative; the cast keeps it in range.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Groups of 8-4-4-4-12 digits put the hyphens at 8, 8+5=13, 18 and 23. Hex digits of either case
// pass, and the version and variant digits are not looked at.
bool IsHyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

// The nested pairs make an object, not an array: Change(128, 40) gives {"from":128,"to":40}.
nlohmann::json Change(nlohmann::json from, nlohmann::json to) {
  return nlohmann::json{{"from", std::move(from)}, {"to", std::move(to)}};
}

}  // namespace

// The length selects the form. The wrapped forms are cut down to their 36-character core so that
// the check at the end serves them too; bare hex returns early because it has no hyphens.
core::Status ParseUUIDForm(std::string_view s) {
  switch (s.size()) {
    case 36:
      break;
    case 45: {
      std::string prefix(s.substr(0, 9));
      // Only the prefix is lowercased, and only in a copy, so "URN:UUID:" is accepted and the
      // error below quotes the text as given.
      for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (prefix != "urn:uuid:") return core::Failf("invalid urn prefix: \"{}\"", s.substr(0, 9));
      s.remove_prefix(9);
      break;
    }
    case 38:
      if (s.front() != '{' || s.back() != '}') return core::Fail("invalid UUID format");
      s = s.substr(1, 36);
      break;
    case 32:
      for (char c : s) {
        if (!IsHex(c)) return core::Fail("invalid UUID format");
      }
      return core::Ok();
    default:
      return core::Failf("invalid UUID length: {}", s.size());
  }
  if (!IsHyphenated(s)) return core::Fail("invalid UUID format");
  return core::Ok();
}

const orm::Table<SystemIdentity>& SystemIdentity::Schema() {
  static const orm::Table<SystemIdentity> table = [] {
    orm::Table<SystemIdentity> t("system_identity");
    // A hook runs only if it is bound here. NoJson() keeps the secret out of ToJson(), while the
    // column itself is still stored.
    t.Column("id", &SystemIdentity::ID, orm::PrimaryKey())
        .Column("system_uuid", &SystemIdentity::SystemUUID, orm::UniqueIndex(), orm::NotNull())
        .Column("system_secret", &SystemIdentity::SystemSecret, orm::NotNull(), orm::NoJson())
        .Column("created_at", &SystemIdentity::CreatedAt)
        .Column("last_updated_at", &SystemIdentity::LastUpdatedAt)
        .BeforeCreate(&SystemIdentity::BeforeCreate)
        .BeforeUpdate(&SystemIdentity::BeforeUpdate)
        .BeforeDelete(&SystemIdentity::BeforeDelete);
    return t;
  }();
  return table;
}

// Generated values go through the same checks as supplied ones. The UUID is judged first, so a
// record with both fields wrong reports the UUID. Fields filled before a failure stay filled: an
// empty UUID with a 31-character secret ends with a new UUID and the length error.
core::Status SystemIdentity::ValidateAndGenerate() {
  const auto& log = IdentityLog();
  if (SystemUUID.empty()) {
    if (auto made = core::FillUUID(SystemUUID); !made) return core::Fail(made.error());
    log.Debug("生成新的系統UUID", F("system_uuid", SystemUUID));
  }
  if (SystemSecret.empty()) {
    auto secret = crypto::RandomHex(kGeneratedSecretBytes);
    if (!secret) {
      log.Error("生成系統密鑰失敗", logger::Err(secret.error()));
      return core::Fail(core::Wrap(secret.error(), "生成系統密鑰失敗"));
    }
    SystemSecret = std::move(*secret);
    log.Debug("生成新的系統密鑰", F("secret_length", static_cast<int64_t>(SystemSecret.size())));
  }
  if (auto st = ParseUUIDForm(SystemUUID); !st) {
    log.Error("系統UUID格式無效", {F("system_uuid", SystemUUID), logger::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "系統UUID格式無效"));
  }
  if (SystemSecret.size() < kMinSystemSecretLength) {
    log.Error("系統密鑰長度不足", {F("secret_length", static_cast<int64_t>(SystemSecret.size())),
                                   F("required_min", static_cast<int>(kMinSystemSecretLength))});
    return core::Fail("系統密鑰長度必須至少32字符");
  }
  return core::Ok();
}

core::Status SystemIdentity::BeforeCreate(orm::HookContext& ctx) {
  const auto& log = IdentityLog();
  // Validation comes before the count, so a bad record gets its own error even when an identity
  // already exists.
  if (auto st = ValidateAndGenerate(); !st) {
    log.Error("系統身份創建驗證失敗", {logger::Err(st.error()), F("system_uuid", SystemUUID)});
    return st;
  }
  // Inside the insert's own write transaction, so two creates cannot both see none.
  auto count = ctx.Session().Count<SystemIdentity>();
  if (count && *count >= 1) {
    const std::string error = "系統身份已存在，每個系統只能有一個身份";
    log.Error("重複創建系統身份", {F("error", error), F("existing_count", *count)});
    return core::Fail(error);
  }
  log.Info("創建系統身份",
           {F("system_uuid", SystemUUID), F("secret_length", static_cast<int64_t>(SystemSecret.size()))});
  log.Audit("系統身份創建審計", {F("operation", "create_system_identity"), F("system_uuid", SystemUUID),
                                 F("masked_secret", log.MaskSensitive(SystemSecret))});
  return core::Ok();
}

core::Status SystemIdentity::BeforeUpdate(orm::HookContext& ctx) {
  const auto& log = IdentityLog();
  // Read before the update is written, so this is still the old row to compare with.
  auto stored = ctx.Session().First<SystemIdentity>(orm::Where("id = ?", {sql::Value(ID)}));
  if (stored) {
    nlohmann::json changes = nlohmann::json::object();
    if (stored->SystemUUID != SystemUUID) {
      changes["system_uuid"] = Change(stored->SystemUUID, SystemUUID);
      log.Warn("系統UUID被修改", {F("old_uuid", stored->SystemUUID), F("new_uuid", SystemUUID)});
    }
    if (stored->SystemSecret != SystemSecret) {
      // Both sides are the placeholder because this object is logged whole; the entry records that
      // the secret changed, and the lengths are logged apart.
      changes["system_secret"] = Change(kRedacted, kRedacted);
      const nlohmann::json lengths = Change(stored->SystemSecret.size(), SystemSecret.size());
      log.Info("系統密鑰被更新", F("secret_length_change", lengths));
    }
    if (!changes.empty()) {
      log.Warn("更新系統身份", {F("system_uuid", SystemUUID), F("changes_count", static_cast<int>(changes.size())),
                                F("changes", changes)});
      log.Audit("系統身份更新審計",
                {F("operation", "update_system_identity"), F("system_uuid", SystemUUID), F("field_changes", changes)});
    }
  }
  // Set even when neither field differs.
  LastUpdatedAt = core::Now();
  return core::Ok();
}

core::Status SystemIdentity::BeforeDelete(orm::HookContext&) {
  const auto& log = IdentityLog();
  log.Error("嘗試刪除系統身份", {F("system_uuid", SystemUUID), F("id", ID)});
  log.Audit("系統身份刪除審計", {F("operation", "delete_system_identity"), F("system_uuid", SystemUUID)});
  return core::Fail("禁止刪除系統身份");
}

core::Status SystemIdentity::RegenerateSecret() {
  const auto& log = IdentityLog();
  // Masked now, because the assignment below overwrites the old secret. When generation fails the
  // record keeps its old secret and time.
  const std::string old_hash = log.MaskSensitive(SystemSecret);
  auto secret = crypto::RandomHex(kGeneratedSecretBytes);
  if (!secret) {
    log.Error("重新生成系統密鑰失敗", logger::Err(secret.error()));
    return core::Fail(core::Wrap(secret.error(), "重新生成系統密鑰失敗"));
  }
  SystemSecret = std::move(*secret);
  LastUpdatedAt = core::Now();
  log.Info("系統密鑰已重新生成",
           {F("system_uuid", SystemUUID), F("new_secret_length", static_cast<int64_t>(SystemSecret.size()))});
  log.Audit("系統密鑰重新生成審計",
            {F("operation", "regenerate_system_secret"), F("system_uuid", SystemUUID), F("old_secret_hash", old_hash),
             F("new_secret_hash", log.MaskSensitive(SystemSecret))});
  return core::Ok();
}

bool SystemIdentity::ValidateSecret(std::string_view candidate) const {
  const auto& log = IdentityLog();
  // Rejected before the comparison, since an empty candidate would equal the secret of a record
  // that has not been given one.
  if (candidate.empty()) {
    log.Warn("嘗試使用空密鑰驗證系統身份", F("system_uuid", SystemUUID));
    return false;
  }
  if (crypto::ConstantTimeEquals(candidate, SystemSecret)) {
    log.Debug("系統身份驗證成功", F("system_uuid", SystemUUID));
    log.Audit("系統身份驗證成功",
              {F("operation", "validate_system_identity"), F("system_uuid", SystemUUID), F("result", "success")});
    return true;
  }
  log.Warn("系統身份驗證失敗", F("system_uuid", SystemUUID));
  log.Audit("系統身份驗證失敗", {F("operation", "validate_system_identity"), F("system_uuid", SystemUUID),
                                 F("result", "failure"), F("provided_secret_hash", log.MaskSensitive(candidate))});
  return false;
}

}  // namespace qelvar::models
