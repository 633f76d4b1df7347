// AuthService: the operators' side of authentication. It logs a user in with
// user name or e-mail and password, exchanges a refresh token for a new pair,
// validates access tokens for the guards and the WebSocket endpoints, looks up
// the user of a token through a one-user cache, creates the default
// administrator on a fresh installation, resets forgotten passwords with
// e-mailed codes and completes the first login.
//
// One instance serves the process (the start-up check makes a second,
// short-lived one). Every method is safe from any thread. The only state that
// changes is the cached user (cache_mu_), the token manager and lifetimes
// (config_mu_, replaced by UpdateConfig while the system is built) and the
// wrong-reset-code counts (guard_mu_). Storage goes through the shared
// database handle: hand-written SQL in packaged mode, the mapper otherwise,
// one implementation wherever the two give the same result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/models/user.h"
#include "pkg/jwt/jwt.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::services {

class EmailService;

// The service's error values, told apart with core::Is through wrapping.
inline constexpr core::ErrorKind ErrInvalidCredentials{"invalid username or password"};
inline constexpr core::ErrorKind ErrUserInactive{"user account is inactive"};
inline constexpr core::ErrorKind ErrUserNotFound{"user not found"};
inline constexpr core::ErrorKind ErrSetupNotCompleted{"initial setup not completed"};
inline constexpr core::ErrorKind ErrInvalidResetCode{"invalid or expired reset code"};

// Token lifetimes; zero means "not given".
struct AuthConfig {
  std::chrono::nanoseconds AccessTokenExpiry{0};
  std::chrono::nanoseconds RefreshTokenExpiry{0};
};

// Wrong reset codes for one address before its open codes are voided, and how
// long such a count is kept.
inline constexpr int kMaxWrongResetCodes = 5;
inline constexpr std::chrono::minutes kWrongResetCodeWindow{15};

// For tests; the defaults are the real process.
struct AuthServiceOptions {
  std::optional<bool> packaged;                     // default: IS_PACKAGED == "true"
  std::function<core::TimePoint()> now;             // default core::Now
  jwt::TokenManagerOptions token;                   // for every token manager the service builds
  std::optional<logger::LoggerOptions> config_log;  // the UpdateConfig logger; default the process one
  size_t wrong_code_capacity = 10000;               // addresses whose wrong codes are counted
};

class AuthService {
 public:
  AuthService(orm::DB db, std::string secret, std::shared_ptr<EmailService> email, std::optional<AuthConfig> config,
              const logger::Logger& log, AuthServiceOptions options = {});
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // The claims of a valid access token: what every guard (HTTP, WebSocket,
  // complete-setup) asks. A refresh or untyped token is refused. No user is
  // looked up.
  core::Result<jwt::Claims> ValidateToken(std::string_view token) const;

  // The live user with this UUID, from the one-user cache when it holds that
  // user and has not passed its 300 s; otherwise read and cached. Every change
  // of a user made through this server drops the entry (ForgetUser); one made
  // behind its back may be served until the entry expires.
  // ErrUserNotFound when there is no such user.
  core::Result<std::shared_ptr<const models::User>> GetUserByID(std::string_view uuid);
  // Empties the cache, whichever user it held.
  void ClearUserCache();
  // Drops the cached entry when it holds this user: the next guard reads the row.
  void ForgetUser(std::string_view uuid);

  // Login by user name or e-mail. ErrInvalidCredentials or ErrUserInactive
  // for the answers of status 401; any other error is a failure of the system.
  core::Result<models::LoginResponse> Login(std::string_view username, std::string_view password);
  // A new pair for a valid refresh token of an active user; an access token
  // is refused.
  core::Result<models::LoginResponse> RefreshToken(std::string_view refresh_token);

  // On a table without live users, inserts the administrator "admin" with the
  // initial password and e-mail of SetInitialAdminAccount, setup not completed.
  core::Status CreateDefaultAdminUser();
  // The deployment's initial administrator password and e-mail address
  // (configuration keys auth.initial_admin_password and auth.initial_admin_email).
  // Never logged. Without a password CreateDefaultAdminUser refuses to run.
  void SetInitialAdminAccount(std::string password, std::string email);

  // Takes the lifetimes and rebuilds the token manager with the same secret.
  // No configuration changes nothing.
  void UpdateConfig(std::optional<AuthConfig> config);
  AuthConfig Config() const;

  // Six decimal digits from the secure random source.
  core::Result<std::string> GenerateResetCode() const;
  // Issues a code for the live user with exactly this e-mail address and mails
  // it when e-mail is configured. ErrUserNotFound, ErrSetupNotCompleted.
  core::Status ForgotPassword(std::string_view email);
  // Redeems a code and sets the new password in one transaction.
  // ErrInvalidResetCode for a wrong, used, voided or expired code; after
  // kMaxWrongResetCodes wrong codes for one address its open codes are voided.
  core::Status ResetPassword(std::string_view email, std::string_view reset_code, std::string_view new_password);
  // Sets e-mail, password and setup_completed of the user and, when given as
  // IPv4, the setting "network.management_ip", all in one transaction.
  core::Status CompleteInitialSetup(std::string_view user_uuid, std::string_view email, std::string_view new_password,
                                    std::string_view management_ip);

 private:
  struct Cached {
    std::shared_ptr<const models::User> user;
    core::TimePoint expiry{};
  };
  struct WrongCodes {
    int count = 0;
    core::TimePoint first{};
  };

  bool Packaged() const;
  core::TimePoint Now() const;
  std::shared_ptr<const jwt::TokenManager> Tokens() const;
  core::Result<models::User> ReadUser(std::string_view where, sql::Args args);
  core::Result<models::LoginResponse> Answer(const models::User& user, const jwt::TokenManager::TokenPair& pair) const;
  // The wrong-code count of one address; true when the address reached the limit.
  bool CountWrongCode(const std::string& email);
  void ForgetWrongCodes(const std::string& email);
  int64_t VoidOpenCodes(std::string_view column, std::string_view value);

  orm::DB db_;
  const std::string secret_;
  std::shared_ptr<EmailService> email_;
  logger::Logger log_;         // module "auth_service"
  logger::Logger config_log_;  // UpdateConfig's own
  AuthServiceOptions options_;

  mutable std::shared_mutex config_mu_;  // guards tokens_, config_, admin_password_, admin_email_
  std::shared_ptr<const jwt::TokenManager> tokens_;
  AuthConfig config_;
  std::string admin_password_;
  std::string admin_email_;

  std::mutex cache_mu_;  // guards cached_
  Cached cached_;

  std::mutex guard_mu_;  // guards wrong_codes_
  std::map<std::string, WrongCodes, std::less<>> wrong_codes_;
};

// A missing configuration counts as both lifetimes zero; zero becomes 1 h
// (access) and 168 h (refresh). Logs nothing and cannot fail.
std::shared_ptr<AuthService> NewAuthService(orm::DB db, std::string secret, std::shared_ptr<EmailService> email,
                                            std::optional<AuthConfig> config, const logger::Logger& log,
                                            AuthServiceOptions options = {});

}  // namespace qelvar::services
