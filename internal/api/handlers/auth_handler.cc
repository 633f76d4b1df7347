/*
 * Serves the account routes: login, token refresh, logout, current user, password recovery and
 * first setup. The routes that take a body bind it against declared field rules, pass the values
 * to the auth service and map known service errors to fixed client texts, keeping other causes in
 * the log. Names, emails and the management address are masked before they are logged, while the
 * service gets the real values. Logout and current user rely on the identity that the middleware
 * left in the request context and do not call the service.
 */
#include "internal/api/handlers/auth_handler.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/utils.h"
#include "internal/api/middleware/auth.h"
#include "internal/models/user.h"
#include "internal/utils/client_ip.h"
#include "internal/utils/log_masking.h"
#include "internal/utils/response.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"
#include "platform/http/binding.h"
#include "platform/orm/orm.h"

namespace qelvar::handlers {
namespace {

using logger::F;
using utils::maskEmail;
using utils::maskIP;
using utils::maskText;
using Steady = std::chrono::steady_clock;

// Whole milliseconds, rounded down, so 1999 microseconds count as 1. The steady clock keeps the
// figure right even if the system time is changed during a request.
int64_t Since(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// The rules are built on first use and then shared by reference; initialization of a
// function-local static is thread-safe, so concurrent first requests are fine. The other binders
// below work the same way.
const http::Binder<models::LoginRequest>& LoginBinder() {
  static const auto b = http::Binder<models::LoginRequest>()
                            .Field("username", &models::LoginRequest::Username, "required")
                            .Field("password", &models::LoginRequest::Password, "required");
  return b;
}
const http::Binder<models::RefreshTokenRequest>& RefreshBinder() {
  static const auto b = http::Binder<models::RefreshTokenRequest>().Field(
      "refresh_token", &models::RefreshTokenRequest::RefreshToken, "required");
  return b;
}
// The address must be present and look like an email, so a malformed one gets a 400 before the
// service is asked.
const http::Binder<models::ForgotPasswordRequest>& ForgotBinder() {
  static const auto b = http::Binder<models::ForgotPasswordRequest>().Field(
      "email", &models::ForgotPasswordRequest::Email, "required,email");
  return b;
}
// The code must be exactly six characters long and the new password at least six. A five-character
// code thus fails as an invalid request, not as a wrong code.
const http::Binder<models::ResetPasswordRequest>& ResetBinder() {
  static const auto b = http::Binder<models::ResetPasswordRequest>()
                            .Field("email", &models::ResetPasswordRequest::Email, "required,email")
                            .Field("reset_code", &models::ResetPasswordRequest::ResetCode, "required,len=6")
                            .Field("new_password", &models::ResetPasswordRequest::NewPassword, "required,min=6");
  return b;
}
// The management address may be left out or empty; if given it must be IPv4. The handler can
// therefore pass an empty string on to the service.
const http::Binder<models::InitialSetupRequest>& SetupBinder() {
  static const auto b = http::Binder<models::InitialSetupRequest>()
                            .Field("email", &models::InitialSetupRequest::Email, "required,email")
                            .Field("new_password", &models::InitialSetupRequest::NewPassword, "required,min=6")
                            .Field("management_ip", &models::InitialSetupRequest::ManagementIP, "omitempty,ipv4");
  return b;
}

// The success reply of the routes that have nothing but a text to return, always with status 200.
void Message(http::Context& c, std::string_view text) { c.JSON(200, nlohmann::json{{"message", text}}); }

// One line on stdout, flushed as it is written.
void PrintLine(const std::string& line) {
  // fputs adds no line break, so the caller's text has to end with its own.
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The twelve keys of "me", in this order; times RFC 3339 with fraction and offset.
std::string CurrentUserJson(const models::User& u) {
  std::string out;
  // Written key by key because the order is fixed; a default nlohmann::json object would sort the
  // keys by name.
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("id").String(u.ID);
  w.Key("uuid").String(u.UUID);
  w.Key("username").String(u.Username);
  w.Key("email").String(u.Email);
  w.Key("full_name").String(u.FullName);
  w.Key("role").String(u.Role);
  w.Key("avatar").String(u.Avatar);
  w.Key("is_active").Bool(u.IsActive);
  w.Key("setup_completed").Bool(u.SetupCompleted);
  w.Key("created_at").String(core::FormatTime(u.CreatedAt, core::kRFC3339Nano));
  w.Key("updated_at").String(core::FormatTime(u.UpdatedAt, core::kRFC3339Nano));
  // The key is present even for a user without a last login, with null as its value, so clients
  // can count on finding it.
  w.Key("last_login");
  if (u.LastLogin) {
    w.String(core::FormatTime(*u.LastLogin, core::kRFC3339Nano));
  } else {
    w.Null();
  }
  w.EndObject();
  return out;
}

}  // namespace

AuthHandler::AuthHandler(std::shared_ptr<services::AuthService> auth,
                         std::shared_ptr<services::InitializationService> init, const logger::Logger& log)
    : auth_(std::move(auth)), init_(std::move(init)), log_(log.WithModule("auth_handler")) {}

std::unique_ptr<AuthHandler> NewAuthHandler(std::shared_ptr<services::AuthService> auth,
                                            std::shared_ptr<services::InitializationService> init,
                                            const logger::Logger& log) {
  // The handlers use the auth service without testing it, so no handler is made without one. The
  // caller has to check for a null result before adding routes.
  if (!auth) return nullptr;
  return std::make_unique<AuthHandler>(std::move(auth), std::move(init), log);
}

// The request is bound, the attempt logged and the credentials handed to the service. A refusal by
// the service gives 401 and any other failure 500; success returns the service's result as JSON.
void AuthHandler::Login(http::Context& c) {
  const auto start = Steady::now();
  const std::string ip = utils::ClientIP(c);
  models::LoginRequest req;
  if (auto st = c.ShouldBindJSON(req, LoginBinder()); !st) {
    log_.Warn("登錄請求格式錯誤", {F("client_ip", ip), logger::Err(st.error()), F("operation", "login")});
    return Error(c, 400, "invalid request");
  }
  // The masked name is made once and used in every log and audit line below; the name as typed
  // goes only to the service.
  const std::string name = maskText(req.Username);
  log_.Info("用戶登錄嘗試", {F("username", name), F("client_ip", ip), F("operation", "login_attempt")});
  auto r = auth_->Login(req.Username, req.Password);
  // Taken right after the service call, so the time spent logging is left out and the lines that
  // follow report the same figure.
  const int64_t ms = Since(start);
  if (!r) {
    // The inactive flag picks the log text, the reason and the reply, so these three cannot
    // disagree. Both refusals are 401 and differ in their text.
    const bool inactive = core::Is(r.error(), services::ErrUserInactive);
    if (inactive || core::Is(r.error(), services::ErrInvalidCredentials)) {
      const char* reason = inactive ? "user_inactive" : "invalid_credentials";
      log_.Warn(inactive ? "用戶登錄失敗：賬戶未激活" : "用戶登錄失敗：憑證無效",
                {F("username", name), F("client_ip", ip), F("operation", "login"), F("reason", reason),
                 F("duration_ms", ms)});
      log_.Audit("登錄嘗試失敗", {F("username", name), F("result", "failed"), F("reason", reason), F("client_ip", ip)});
      return Error(c, 401, inactive ? "user account is inactive" : "invalid username or password");
    }
    // An unexpected error is logged with its cause but leaves no failed-login audit entry, and the
    // client learns only that the login failed.
    log_.Error("用戶登錄系統錯誤", {F("username", name), F("client_ip", ip), F("operation", "login"),
                                    logger::Err(r.error()), F("duration_ms", ms)});
    return Error(c, 500, "login failed");
  }
  log_.Info("用戶登錄成功", {F("username", name), F("client_ip", ip), F("operation", "login"),
                             F("setup_completed", r->SetupCompleted), F("duration_ms", ms)});
  log_.Audit("登錄成功", {F("username", name), F("result", "success"), F("setup_completed", r->SetupCompleted),
                          F("client_ip", ip)});
  // Goes to standard output directly and not through the logger. The line break is part of the
  // format string, as PrintLine adds none.
  PrintLine(fmt::format("[AUTH-HANDLER] Login response: setup_completed={}\n", r->SetupCompleted));
  c.JSONText(200, orm::ToJson(*r));
}

// Exchanges a refresh token for the service's new result. A body without the token is a 400; once
// the token has reached the service, every failure is a 401.
void AuthHandler::RefreshToken(http::Context& c) {
  const auto start = Steady::now();
  const std::string ip = utils::ClientIP(c);
  models::RefreshTokenRequest req;
  if (auto st = c.ShouldBindJSON(req, RefreshBinder()); !st) {
    log_.Warn("Token刷新請求格式錯誤", {F("client_ip", ip), logger::Err(st.error()), F("operation", "token_refresh")});
    return Error(c, 400, "invalid request");
  }
  auto r = auth_->RefreshToken(req.RefreshToken);
  if (!r) {
    // The cause (expired, unknown or inactive user, a failure) is not told apart.
    log_.Warn("Token刷新失敗", {F("client_ip", ip), F("operation", "token_refresh"), logger::Err(r.error()),
                                F("duration_ms", Since(start))});
    return Error(c, 401, "invalid or expired refresh token");
  }
  c.JSONText(200, orm::ToJson(*r));
}

// Records who logged out and replies; no service call is made, so there is no failure path.
void AuthHandler::Logout(http::Context& c) {
  // Nothing is revoked: tokens stay valid until they expire.
  const std::string ip = utils::ClientIP(c);
  const std::string user_id = c.GetString(middleware::kContextUserID);
  log_.Info("用戶登出", {F("user_id", user_id), F("client_ip", ip), F("operation", "logout")});
  log_.Audit("登出操作", {F("user_id", user_id), F("result", "success"), F("client_ip", ip)});
  Message(c, "logout successful");
}

void AuthHandler::GetCurrentUser(http::Context& c) {
  const std::string ip = utils::ClientIP(c);
  // The user comes from the request context, not from a fresh query here. Without one the reply is
  // a 401, and the pointer must not be used before this check.
  auto user = middleware::CurrentUser(c);
  if (!user) {
    log_.Warn("獲取當前用戶失敗：用戶不存在於上下文", {F("client_ip", ip), F("operation", "get_current_user")});
    return Error(c, 401, "user not found");
  }
  log_.Info("獲取當前用戶信息成功",
            {F("user_id", c.GetString(middleware::kContextUserID)), F("setup_completed", user->SetupCompleted),
             F("client_ip", ip), F("operation", "get_current_user")});
  // Uses the hand-written encoder, so a field added to the user model does not appear in the reply
  // until it is added there.
  c.JSONText(200, CurrentUserJson(*user));
}

// Asks the service to issue a reset code for an address. Two known refusals become a 400 with
// their own text, anything else a 500, and the reply to success never contains the code.
void AuthHandler::ForgotPassword(http::Context& c) {
  const auto start = Steady::now();
  const std::string ip = utils::ClientIP(c);
  models::ForgotPasswordRequest req;
  if (auto st = c.ShouldBindJSON(req, ForgotBinder()); !st) {
    log_.Warn("忘記密碼請求格式錯誤", {F("client_ip", ip), logger::Err(st.error()), F("operation", "forgot_password")});
    return Error(c, 400, "invalid request");
  }
  const std::string email = maskEmail(req.Email);
  log_.Info("忘記密碼請求", {F("email", email), F("client_ip", ip), F("operation", "forgot_password_attempt")});
  auto st = auth_->ForgotPassword(req.Email);
  const int64_t ms = Since(start);
  if (!st) {
    // An unfinished setup is a state of the installation that the caller can resolve, so it is a
    // 400 with a warning. It leaves no audit entry, unlike the unknown address below.
    if (core::Is(st.error(), services::ErrSetupNotCompleted)) {
      log_.Warn("忘記密碼失敗：初始設置未完成",
                {F("email", email), F("client_ip", ip), F("operation", "forgot_password"),
                 F("reason", "setup_not_completed"), F("duration_ms", ms)});
      return Error(c, 400, "please complete initial setup first");
    }
    if (core::Is(st.error(), services::ErrUserNotFound)) {
      log_.Warn("忘記密碼失敗：用戶不存在", {F("email", email), F("client_ip", ip), F("operation", "forgot_password"),
                                             F("reason", "user_not_found"), F("duration_ms", ms)});
      log_.Audit("密碼重置嘗試",
                 {F("email", email), F("result", "failed"), F("reason", "user_not_found"), F("client_ip", ip)});
      return Error(c, 400, "email not registered");
    }
    // Only errors that match neither known case get here. They are logged as errors with the cause
    // and the elapsed time, while the client gets a general text.
    log_.Error("忘記密碼系統錯誤", {F("email", email), F("client_ip", ip), F("operation", "forgot_password"),
                                    logger::Err(st.error()), F("duration_ms", ms)});
    return Error(c, 500, "failed to process request");
  }
  log_.Info("忘記密碼處理成功",
            {F("email", email), F("client_ip", ip), F("operation", "forgot_password"), F("duration_ms", ms)});
  log_.Audit("密碼重置碼發送", {F("email", email), F("result", "success"), F("client_ip", ip)});
  Message(c, "reset code has been sent");
}

// Sets a new password against an emailed code. The log fields name the masked email and the
// outcome; neither the code nor the new password is added to them.
void AuthHandler::ResetPassword(http::Context& c) {
  const auto start = Steady::now();
  const std::string ip = utils::ClientIP(c);
  models::ResetPasswordRequest req;
  if (auto st = c.ShouldBindJSON(req, ResetBinder()); !st) {
    log_.Warn("重置密碼請求格式錯誤", {F("client_ip", ip), logger::Err(st.error()), F("operation", "reset_password")});
    return Error(c, 400, "invalid request");
  }
  const std::string email = maskEmail(req.Email);
  log_.Info("密碼重置請求", {F("email", email), F("client_ip", ip), F("operation", "reset_password_attempt")});
  auto st = auth_->ResetPassword(req.Email, req.ResetCode, req.NewPassword);
  const int64_t ms = Since(start);
  if (!st) {
    // A wrong code and an expired one arrive as the same service error, so log, audit and reply
    // cannot tell them apart either.
    if (core::Is(st.error(), services::ErrInvalidResetCode)) {
      log_.Warn("密碼重置失敗：重置碼無效或過期",
                {F("email", email), F("client_ip", ip), F("operation", "reset_password"),
                 F("reason", "invalid_reset_code"), F("duration_ms", ms)});
      log_.Audit("密碼重置嘗試失敗",
                 {F("email", email), F("result", "failed"), F("reason", "invalid_reset_code"), F("client_ip", ip)});
      return Error(c, 400, "invalid or expired reset code");
    }
    log_.Error("密碼重置系統錯誤", {F("email", email), F("client_ip", ip), F("operation", "reset_password"),
                                    logger::Err(st.error()), F("duration_ms", ms)});
    return Error(c, 500, "failed to reset password");
  }
  log_.Info("密碼重置成功",
            {F("email", email), F("client_ip", ip), F("operation", "reset_password"), F("duration_ms", ms)});
  log_.Audit("密碼重置成功", {F("email", email), F("result", "success"), F("client_ip", ip)});
  Message(c, "password reset successfully");
}

// Stores the first email, password and optional management address for the logged-in user. A
// request with both a bad body and no user gets the 400, not the 401.
void AuthHandler::CompleteInitialSetup(http::Context& c) {
  const auto start = Steady::now();
  const std::string ip = utils::ClientIP(c);
  models::InitialSetupRequest req;
  // The body is checked before the operator.
  if (auto st = c.ShouldBindJSON(req, SetupBinder()); !st) {
    log_.Warn("初始設置請求格式錯誤", {F("client_ip", ip), logger::Err(st.error()), F("operation", "initial_setup")});
    return Error(c, 400, "invalid request");
  }
  // The ID comes from the request context and never from the body, so a caller cannot name another
  // account to set up.
  const std::string user_id = c.GetString(middleware::kContextUserID);
  if (user_id.empty()) {
    log_.Warn("初始設置失敗：用戶ID不存在於上下文", {F("client_ip", ip), F("operation", "initial_setup")});
    return Error(c, 401, "user not found");
  }
  const std::string email = maskEmail(req.Email);
  // Masked for the logs only; the service call below gets the address as sent.
  const std::string mip = maskIP(req.ManagementIP);
  log_.Info("初始設置請求", {F("user_id", user_id), F("email", email), F("management_ip", mip), F("client_ip", ip),
                             F("operation", "initial_setup_attempt")});
  auto st = auth_->CompleteInitialSetup(user_id, req.Email, req.NewPassword, req.ManagementIP);
  const int64_t ms = Since(start);
  // No service error is singled out here, so each failure is logged as an error and answered with
  // a 500.
  if (!st) {
    log_.Error("初始設置系統錯誤",
               {F("user_id", user_id), F("email", email), F("management_ip", mip), F("client_ip", ip),
                F("operation", "initial_setup"), logger::Err(st.error()), F("duration_ms", ms)});
    // Written out instead of using Error because this reply has a second key, "details", with the
    // reply text made from the service's error.
    return c.JSON(500,
                  nlohmann::json{{"error", "failed to complete setup"}, {"details", utils::ReplyText(st.error())}});
  }
  // The rest of the first-run preparation is the setup wizard's; this route does not start it.
  log_.Info("系統初始化將通過初始化頁面完成", {F("user_id", user_id), F("operation", "initial_setup")});
  log_.Info("初始設置完成成功", {F("user_id", user_id), F("email", email), F("management_ip", mip), F("client_ip", ip),
                                 F("operation", "initial_setup"), F("duration_ms", ms)});
  // The audit entry is written only once the service has succeeded; the failure path above leaves
  // none.
  log_.Audit("初始設置完成", {F("user_id", user_id), F("email", email), F("result", "success"), F("client_ip", ip)});
  Message(c, "initial setup completed successfully");
}

}  // namespace qelvar::handlers
