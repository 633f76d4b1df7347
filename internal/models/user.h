// Operator accounts: `User` with its password operations, the password-reset
// record `PasswordReset`, and the JSON bodies of the authentication API.
// User entries go through "models.user", reset entries through
// "models.password_reset". Neither the password, its hash nor a reset code
// ever reaches a log line or a JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/models/base_model.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::models {

inline constexpr int kPasswordCost = 8;
inline constexpr std::string_view kDefaultRole = "user";

// Table "users". Lookups by the services use UUID, not the base key.
struct User : BaseModel {
  std::string UUID;
  std::string Username;
  std::string Email;
  std::string Password;  // the bcrypt hash; never in JSON
  std::string Avatar;
  std::string FullName;
  std::string Role;
  bool IsActive = false;  // column default true: a create always stores true
  bool SetupCompleted = false;
  std::optional<core::TimePoint> LastLogin;

  static const orm::Table<User>& Schema();
  static std::string_view TableName() { return "users"; }

  // Hashes `plain` at cost 8 into Password. More than 72 bytes is refused
  // ("bcrypt: password length exceeds 72 bytes") and Password stays as it was.
  core::Status SetPassword(std::string_view plain);
  // Ok when `plain` matches the stored hash. A stored value that is not a
  // bcrypt hash never matches.
  core::Status CheckPassword(std::string_view plain) const;

  // Runs the base hook, fills UUID and role, and hashes a password that is
  // not already a bcrypt hash.
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
  void AfterUpdate(orm::HookContext& ctx);
  void AfterDelete(orm::HookContext& ctx);
};

// Table "password_resets": one e-mailed reset code with its expiry.
struct PasswordReset : BaseModel {
  std::string UUID;
  std::string UserID;
  std::string Email;
  std::string ResetCode;  // never in JSON
  core::TimePoint ExpiresAt{};
  bool Used = false;

  static const orm::Table<PasswordReset>& Schema();

  // Fills its own key, UUID and expiry (now + 15 min); the base create hook does not run.
  core::Status BeforeCreate(orm::HookContext& ctx);
  // True once the current time is strictly after ExpiresAt.
  bool IsExpired() const;
  bool IsExpiredAt(core::TimePoint now) const { return now > ExpiresAt; }
  void LogPasswordResetAttempt(bool success, std::string_view reason) const;
};

inline constexpr std::chrono::minutes kPasswordResetLifetime{15};

// ---------------------------------------------------------------------------
// JSON bodies of the authentication API (no table). The handlers bind them with
// the HTTP layer's binder; the rules beside each field are its rule texts.

struct LoginRequest {
  std::string Username;  // "username": required
  std::string Password;  // "password": required
};

// The answer of a login; "user" is written in its own JSON form (no password).
struct LoginResponse {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
  models::User User;
  bool SetupCompleted = false;

  static const orm::Table<LoginResponse>& Schema();
};

struct RefreshTokenRequest {
  std::string RefreshToken;  // "refresh_token": required
};

struct ForgotPasswordRequest {
  std::string Email;  // "email": required,email
};

struct ResetPasswordRequest {
  std::string Email;        // "email": required,email
  std::string ResetCode;    // "reset_code": required,len=6
  std::string NewPassword;  // "new_password": required,min=6
};

struct PasswordChangeRequest {
  std::string CurrentPassword;  // "current_password": required
  std::string NewPassword;      // "new_password": required,min=6
  std::string ConfirmPassword;  // "confirm_password": required,eqfield=new_password
};

struct InitialSetupRequest {
  std::string Email;         // "email": required,email
  std::string NewPassword;   // "new_password": required,min=6
  std::string ManagementIP;  // "management_ip": omitempty,ipv4
};

}  // namespace qelvar::models
