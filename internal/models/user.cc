/*
 * Maps users, password resets and the login answer to their tables and JSON forms, hashes and
 * checks passwords, and validates records in hooks that the mapper runs around a write. On a
 * create, User::BeforeCreate completes and checks the record and sends a plain password through
 * SetPassword, so the insert sees a hash. An error from a Before hook refuses the write; the After
 * hooks return nothing and only log. PasswordReset has its own create hook, which does by itself
 * what it needs from the base one. The logger helpers keep user entries and reset entries in
 * separate logs.
 */
#include "internal/models/user.h"

#include <chrono>

#include "internal/models/loggers.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"

namespace qelvar::models {

using logger::F;

namespace {

// The reference is bound on the first call, so the lookup by name runs once and not during static
// initialization, when the logging setup might not be ready.
const logger::Logger& UserLog() {
  static const logger::Logger& log = ModelLogger("models.user");
  return log;
}

const logger::Logger& ResetLog() {
  static const logger::Logger& log = ModelLogger("models.password_reset");
  return log;
}

// Looks for an '@' and nothing more: "a@" passes, "admin" does not. Callers only warn on the
// result, so a user with such an address is still written.
bool HasAt(const std::string& email) { return email.find('@') != std::string::npos; }

}  // namespace

// ---------------------------------------------------------------------------
// Descriptors

const orm::Table<User>& User::Schema() {
  // Built on the first call and shared from then on; the language makes this initialization
  // thread-safe. The hooks named here take the place of those that Embed brings in, which is why
  // User's BeforeCreate and BeforeUpdate call the base versions themselves.
  static const orm::Table<User> table = [] {
    orm::Table<User> t("users");
    t.Embed(BaseModel::Schema())
        .Column("uuid", &User::UUID, orm::Type("varchar(36)"), orm::UniqueIndex())
        .Column("username", &User::Username, orm::UniqueIndex(), orm::NotNull())
        .Column("email", &User::Email, orm::UniqueIndex())
        .Column("password", &User::Password, orm::NotNull(), orm::NoJson())
        .Column("avatar", &User::Avatar)
        .Column("full_name", &User::FullName)
        .Column("role", &User::Role, orm::Default("'user'"))
        .Column("is_active", &User::IsActive, orm::Default("true"))
        .Column("setup_completed", &User::SetupCompleted, orm::Default("false"))
        .Column("last_login", &User::LastLogin)
        .BeforeCreate(&User::BeforeCreate)
        .BeforeUpdate(&User::BeforeUpdate)
        .AfterCreate(&User::AfterCreate)
        .AfterUpdate(&User::AfterUpdate)
        .AfterDelete(&User::AfterDelete);
    return t;
  }();
  return table;
}

const orm::Table<PasswordReset>& PasswordReset::Schema() {
  static const orm::Table<PasswordReset> table = [] {
    orm::Table<PasswordReset> t("password_resets");
    // The base hooks but its own creation hook.
    t.Embed(BaseModel::Schema())
        .Column("uuid", &PasswordReset::UUID, orm::Type("varchar(36)"), orm::UniqueIndex())
        .Column("user_id", &PasswordReset::UserID, orm::NotNull(), orm::Index())
        .Column("email", &PasswordReset::Email, orm::NotNull())
        .Column("reset_code", &PasswordReset::ResetCode, orm::NotNull(), orm::NoJson())
        .Column("expires_at", &PasswordReset::ExpiresAt, orm::NotNull())
        .Column("used", &PasswordReset::Used, orm::Default("false"))
        .BeforeCreate(&PasswordReset::BeforeCreate);
    return t;
  }();
  return table;
}

const orm::Table<LoginResponse>& LoginResponse::Schema() {
  static const orm::Table<LoginResponse> table = [] {
    // The empty table name goes with a record that has only a JSON form and is never stored.
    orm::Table<LoginResponse> t("");
    t.JsonField("access_token", &LoginResponse::AccessToken)
        .JsonField("refresh_token", &LoginResponse::RefreshToken)
        .JsonField("expires_in", &LoginResponse::ExpiresIn)
        .JsonCustom([](core::JsonWriter& w, const LoginResponse& r) {
          w.Key("user");
          // The user is written through its own descriptor, where the password column is marked
          // NoJson, so the hash stays out of the login answer too.
          orm::WriteJson(w, r.User);
        })
        .JsonField("setup_completed", &LoginResponse::SetupCompleted);
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------
// Passwords

core::Status User::SetPassword(std::string_view plain) {
  // The steady clock does not jump when the system time is set, so the logged durations cannot
  // turn negative.
  const auto start = std::chrono::steady_clock::now();
  const auto& log = UserLog();
  log.Debug("Setting user password",
            {F("user_uuid", UUID), F("username", Username), F("password_length", static_cast<int64_t>(plain.size()))});
  // The hash goes into a local first. On failure the function returns before Password is touched,
  // so the earlier value survives.
  auto hash = crypto::BcryptHash(plain, kPasswordCost);
  if (!hash) {
    log.Error("Failed to hash user password", {F("user_uuid", UUID), F("username", Username), logger::Err(hash.error()),
                                               F("duration_ms", MillisSince(start))});
    return core::Fail(hash.error());
  }
  // `plain` may be a view of Password itself, as it is when BeforeCreate calls this. Assigning
  // here ends that view, so `plain` must not be read after this line.
  Password = std::move(*hash);
  log.Debug("User password hashed successfully",
            {F("user_uuid", UUID), F("username", Username), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

core::Status User::CheckPassword(std::string_view plain) const {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = UserLog();
  // BcryptCompare checks the stored form first (crypt would fall back to DES
  // on anything else) and compares in constant time.
  auto st = crypto::BcryptCompare(Password, plain);
  if (!st) {
    // Every failure is logged as "invalid password", including a stored value that is not a bcrypt
    // hash; the returned status carries the actual error.
    log.Warn("User password check failed", {F("user_uuid", UUID), F("username", Username),
                                            F("error", "invalid password"), F("duration_ms", MillisSince(start))});
    return st;
  }
  // Taken once so that the debug and audit entries show the same duration.
  const int64_t ms = MillisSince(start);
  log.Debug("User password check successful", {F("user_uuid", UUID), F("username", Username), F("duration_ms", ms)});
  log.Audit("User authentication successful",
            {F("user_uuid", UUID), F("username", Username), F("operation", "authentication"), F("duration_ms", ms)});
  return core::Ok();
}

// ---------------------------------------------------------------------------
// User hooks

core::Status User::BeforeCreate(orm::HookContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = UserLog();
  // The base hook runs first because this hook replaces it in the descriptor; without this call
  // its work on the embedded fields would be skipped.
  if (auto st = BaseModel::BeforeCreate(ctx); !st) {
    log.Error("BaseModel BeforeCreate failed", {F("username", Username), logger::Err(st.error())});
    return st;
  }
  // A UUID set by the caller is kept. It is filled before the checks below, so their log entries
  // can name the record, and a refused user still leaves here with a UUID.
  if (UUID.empty()) {
    if (auto made = core::FillUUID(UUID); !made) return core::Fail(made.error());
    log.Debug("Generated UUID for new user", {F("user_uuid", UUID), F("username", Username)});
  }
  if (Username.empty()) {
    log.Error("User creation failed: username is required",
              {F("user_uuid", UUID), F("error", "username field is required")});
    return core::Fail("username is required");
  }
  // Must come before the hashing step: an empty text is not a bcrypt hash, so it would otherwise
  // be hashed and stored as a usable empty password.
  if (Password.empty()) {
    log.Error("User creation failed: password is required",
              {F("user_uuid", UUID), F("username", Username), F("error", "password field is required")});
    return core::Fail("password is required");
  }
  // Only a value in the full bcrypt form is taken as a hash already made; any
  // other value, however long, is a plain password and is hashed, so no plain
  // text is ever stored.
  if (!crypto::IsBcryptHash(Password)) {
    log.Debug("Encrypting user password", {F("user_uuid", UUID), F("username", Username)});
    // SetPassword replaces Password in place. A password of 73 bytes, for example, is over the
    // bcrypt limit, so the error is returned and the user is not created.
    if (auto st = SetPassword(Password); !st) {
      log.Error("Failed to encrypt user password",
                {F("user_uuid", UUID), F("username", Username), logger::Err(st.error())});
      return st;
    }
  }
  if (Role.empty()) {
    Role = std::string(kDefaultRole);
    log.Debug("Set default role for user", {F("user_uuid", UUID), F("username", Username), F("role", Role)});
  }
  if (!Email.empty() && !HasAt(Email)) {
    log.Warn("User created with invalid email format",
             {F("user_uuid", UUID), F("username", Username), F("warning", "invalid email format")});
  }
  // Written before the insert. If the insert then fails, for instance on a username already taken,
  // this entry stands without the "created successfully" one from AfterCreate.
  log.Audit("User creation initiated",
            {F("user_uuid", UUID), F("username", Username), F("role", Role), F("is_active", IsActive),
             F("setup_completed", SetupCompleted), F("operation", "create"), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

core::Status User::BeforeUpdate(orm::HookContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = UserLog();
  if (auto st = BaseModel::BeforeUpdate(ctx); !st) {
    log.Error("BaseModel BeforeUpdate failed", {F("username", Username), logger::Err(st.error())});
    return st;
  }
  const std::string changed = ctx.ChangedList();
  log.Debug("User update validation", {F("user_uuid", UUID), F("username", Username), F("changed_fields", changed)});
  // Checked on every update, even when username is not among the changed columns, so a record
  // passed in without its username is refused.
  if (Username.empty()) {
    log.Error("User update failed: username cannot be empty",
              {F("user_uuid", UUID), F("error", "username field cannot be empty")});
    return core::Fail("username cannot be empty");
  }
  // One entry per changed column of interest; other columns appear only in the changed_fields
  // list. Role, password and active status go to the audit log, an email change to the info level.
  // The password entry tells that it changed and nothing of its value.
  for (const std::string& column : ctx.ChangedColumns()) {
    if (column == "role") {
      log.Audit("User role updated",
                {F("user_uuid", UUID), F("username", Username), F("new_role", Role), F("operation", "role_change")});
    } else if (column == "email") {
      log.Info("User email updated", {F("user_uuid", UUID), F("username", Username), F("operation", "email_change")});
    } else if (column == "password") {
      log.Audit("User password updated",
                {F("user_uuid", UUID), F("username", Username), F("operation", "password_change")});
    } else if (column == "is_active") {
      log.Audit("User active status updated", {F("user_uuid", UUID), F("username", Username), F("is_active", IsActive),
                                               F("operation", "status_change")});
    }
  }
  // Limited to updates that change the email, so an old address without '@' does not warn again on
  // each unrelated update.
  if (ctx.Changed("email") && !Email.empty() && !HasAt(Email)) {
    log.Warn("User updated with invalid email format",
             {F("user_uuid", UUID), F("username", Username), F("warning", "invalid email format")});
  }
  log.Audit("User update initiated", {F("user_uuid", UUID), F("username", Username), F("changed_fields", changed),
                                      F("operation", "update"), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

void User::AfterCreate(orm::HookContext&) {
  UserLog().Info("User created successfully", {F("user_uuid", UUID), F("username", Username), F("role", Role),
                                               F("is_active", IsActive), F("operation", "create_success")});
}

void User::AfterUpdate(orm::HookContext&) {
  UserLog().Info("User updated successfully",
                 {F("user_uuid", UUID), F("username", Username), F("operation", "update_success")});
}

void User::AfterDelete(orm::HookContext&) {
  UserLog().Audit("User deleted",
                  {F("user_uuid", UUID), F("username", Username), F("role", Role), F("operation", "delete")});
}

// ---------------------------------------------------------------------------
// PasswordReset

core::Status PasswordReset::BeforeCreate(orm::HookContext&) {
  const auto& log = ResetLog();
  log.Debug("Creating password reset request", {F("operation", "before_create"), F("user_id", UserID)});
  // The base create hook does not run for this record, so the key must be filled here. As with the
  // UUID and the expiry below, a value already set by the caller is kept.
  if (ID.empty()) {
    if (auto made = core::FillUUID(ID); !made) return core::Fail(made.error());
    log.Debug("Generated new ID", F("id", ID));
  }
  if (UUID.empty()) {
    if (auto made = core::FillUUID(UUID); !made) return core::Fail(made.error());
    log.Debug("Generated new UUID", F("uuid", UUID));
  }
  // A count of zero is the default TimePoint and means "not set". A request made at 12:00 then
  // expires at 12:15; at exactly 12:15 IsExpiredAt is still false, since it needs a strictly later
  // time.
  if (ExpiresAt.time_since_epoch().count() == 0) {
    ExpiresAt = core::Now() + kPasswordResetLifetime;
    log.Debug("Set expiration time", F("expires_at", ExpiresAt));
  }
  // The required fields are checked after the filling steps, so a refused request still carries
  // its new ID, UUID and expiry in memory.
  if (UserID.empty()) {
    log.Error("Validation failed: user ID is required");
    return core::Fail("user ID is required");
  }
  if (Email.empty()) {
    log.Error("Validation failed: email is required");
    return core::Fail("email is required");
  }
  log.Audit("Password reset request created",
            {F("user_id", UserID), F("reset_uuid", UUID), F("expires_at", ExpiresAt)});
  return core::Ok();
}

bool PasswordReset::IsExpired() const { return IsExpiredAt(core::Now()); }

// Only logs: it neither marks the request as used nor stores anything. Each outcome gives an
// ordinary entry and an audit entry. `reason` is ignored on success, and on failure it goes into
// both entries, so it must not contain the reset code or a password.
void PasswordReset::LogPasswordResetAttempt(bool success, std::string_view reason) const {
  const auto& log = ResetLog();
  if (success) {
    log.Info("Password reset successful",
             {F("operation", "password_reset_attempt"), F("user_id", UserID), F("success", true)});
    log.Audit("Password reset completed", {F("user_id", UserID), F("reset_uuid", UUID)});
    return;
  }
  log.Warn("Password reset failed",
           {F("operation", "password_reset_attempt"), F("user_id", UserID), F("success", false), F("reason", reason)});
  log.Audit("Password reset failed", {F("user_id", UserID), F("reason", reason)});
}

}  // namespace qelvar::models
