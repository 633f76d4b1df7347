/*
 * Logs operators in, renews their tokens, creates the first administrator, and handles password
 * resets and the first-login setup. Packaged() chooses between hand-written SQL and the mapper in
 * several methods; their results and errors differ in places, so a change has to consider both
 * branches. Three mutexes guard separate state: config_mu_ the lifetimes, token manager and
 * initial account, cache_mu_ the single cached user, guard_mu_ the wrong-code counts. None of them
 * is held across a database call. CreateDefaultAdminUser refuses an empty password, so
 * SetInitialAdminAccount belongs before it.
 */
#include "internal/services/auth/auth_service.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/models/settings.h"
#include "internal/repository/settings_repository.h"
#include "internal/services/auth/email_service.h"
#include "internal/utils/log_masking.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"
#include "platform/http/binding.h"

namespace qelvar::services {
namespace {

using core::Fail;
using core::Failf;
using logger::F;
using models::MillisSince;
using utils::maskEmail;
using utils::maskIP;
using utils::maskText;

using Steady = std::chrono::steady_clock;

// Five minutes. A change to a user row made without ClearUserCache or ForgetUser can stay unseen
// by GetUserByID for that long.
constexpr std::chrono::seconds kUserCacheLifetime{300};
constexpr std::string_view kAdminUsername = "admin";
// The system_settings key under which CompleteInitialSetup saves the address.
constexpr std::string_view kManagementIPKey = "network.management_ip";

// The columns every user read takes, in the record's order.
constexpr std::string_view kUserColumns =
    "id, created_at, updated_at, deleted_at, uuid, username, email, password, avatar, full_name, role, is_active, "
    "setup_completed, last_login";

// The logger UpdateConfig writes through: its own configuration, made once.
logger::Logger ConfigLogger(const logger::LoggerOptions& options) {
  return logger::NewModuleLogger({.module = "auth_service",
                                  .rate_interval = std::chrono::seconds(1),
                                  .rate_burst = 10,
                                  .sensitive = {"secret", "token", "password", "key"}},
                                 options);
}

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe. Services constructed without options.config_log share this one logger.
const logger::Logger& ProcessConfigLogger() {
  static const logger::Logger log = ConfigLogger({});
  return log;
}

// The cast drops the fraction: 1.9 seconds becomes 1.
int64_t Seconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction

AuthService::AuthService(orm::DB db, std::string secret, std::shared_ptr<EmailService> email,
                         std::optional<AuthConfig> config, const logger::Logger& log, AuthServiceOptions options)
    : db_(std::move(db)),
      secret_(std::move(secret)),
      email_(std::move(email)),
      log_(log.WithModule("auth_service")),
      config_log_(options.config_log ? ConfigLogger(*options.config_log) : ProcessConfigLogger()),
      options_(std::move(options)) {
  // A lifetime of zero counts as not set and becomes one hour for access tokens or 168 hours,
  // seven days, for refresh tokens. Each is filled on its own, so a caller may give just one.
  AuthConfig c = config.value_or(AuthConfig{});
  if (c.AccessTokenExpiry.count() == 0) c.AccessTokenExpiry = std::chrono::hours(1);
  if (c.RefreshTokenExpiry.count() == 0) c.RefreshTokenExpiry = std::chrono::hours(168);
  config_ = c;
  // Uses the member secret_, because the parameter of the constructor has already been moved from.
  tokens_ = jwt::NewTokenManager(secret_, c.AccessTokenExpiry, c.RefreshTokenExpiry, options_.token);
}

std::shared_ptr<AuthService> NewAuthService(orm::DB db, std::string secret, std::shared_ptr<EmailService> email,
                                            std::optional<AuthConfig> config, const logger::Logger& log,
                                            AuthServiceOptions options) {
  return std::make_shared<AuthService>(std::move(db), std::move(secret), std::move(email), config, log,
                                       std::move(options));
}

// An explicit option wins over the process-wide answer, which lets a caller run either path. It is
// evaluated on each call; the longer methods read it once at the start so that their own branches
// agree.
bool AuthService::Packaged() const { return options_.packaged.value_or(logger::IsPackaged()); }

// Supplies the times that are stored or compared with an expiry, and can be replaced through the
// options. Durations in the log use the steady clock instead, which changes to the system time do
// not affect.
core::TimePoint AuthService::Now() const { return options_.now ? options_.now() : core::Now(); }

// Returns a copy of the pointer taken under the lock. UpdateConfig may install another manager at
// once, yet the caller's stays alive until it is done with it.
std::shared_ptr<const jwt::TokenManager> AuthService::Tokens() const {
  std::shared_lock lock(config_mu_);
  return tokens_;
}

AuthConfig AuthService::Config() const {
  std::shared_lock lock(config_mu_);
  return config_;
}

// Only stores the values; no account is created or changed here. CreateDefaultAdminUser reads them
// later, and ignores them when a live user already exists.
void AuthService::SetInitialAdminAccount(std::string password, std::string email) {
  std::unique_lock lock(config_mu_);
  admin_password_ = std::move(password);
  admin_email_ = std::move(email);
}

// One reader for both storage paths: the rows and their reading are the same.
core::Result<models::User> AuthService::ReadUser(std::string_view where, sql::Args args) {
  // The where text is pasted into the statement, so it must be text fixed in the code, with
  // outside values bound through args. No row becomes kRecordNotFound, which lets callers tell a
  // missing user from a failed query.
  auto rows = db_.Raw<models::User>(fmt::format("SELECT {} FROM users WHERE {} LIMIT 1", kUserColumns, where), args);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(core::kRecordNotFound);
  return std::move(rows->front());
}

// ---------------------------------------------------------------------------
// Tokens and the user cache

core::Result<jwt::Claims> AuthService::ValidateToken(std::string_view token) const {
  // Accepts access tokens only, so a refresh token cannot stand in for one. The claims come from
  // the token itself; the users table is not read, and current account data has to be fetched
  // through GetUserByID.
  auto claims = Tokens()->ValidateToken(token, jwt::TokenType::kAccess);
  if (!claims) {
    log_.Warn("Token驗證失敗", {F("operation", "token_validation"), logger::Err(claims.error())});
    return claims;
  }
  // Success is logged only when trace is enabled, although the entry itself is written at debug
  // level. This keeps a line per validated token out of an ordinary debug log.
  if (log_.IsLevelEnabled(logger::Level::kTrace)) {
    log_.Debug("Token驗證成功", {F("user_id", claims->UserID), F("operation", "token_validation")});
  }
  return claims;
}

core::Result<std::shared_ptr<const models::User>> AuthService::GetUserByID(std::string_view uuid) {
  constexpr std::string_view kOp = "get_user_by_id";
  {
    // The lock covers only the look at the slot and is released before the query, so a slow
    // database does not block other readers. Two callers that miss together both query, and the
    // later one to finish fills the slot.
    std::lock_guard lock(cache_mu_);
    const auto now = Now();
    // The comparison is strict, so an entry is already a miss at exactly 300 seconds. There is one
    // slot: asking for another user replaces it, and alternating between two users misses each
    // time.
    if (cached_.user && cached_.user->UUID == uuid && now < cached_.expiry) {
      if (log_.IsLevelEnabled(logger::Level::kTrace)) {
        log_.Debug("用戶信息緩存命中", {F("user_id", uuid), F("cache_remaining_seconds", Seconds(cached_.expiry - now)),
                                        F("operation", kOp)});
      }
      return cached_.user;
    }
  }
  log_.Debug("查詢用戶信息", {F("user_id", uuid), F("operation", kOp)});
  const bool packaged = Packaged();
  if (packaged && !db_.Valid()) {
    core::Error err("database connection is not initialized");
    log_.Error("Failed to get database connection", logger::Err(err));
    return Fail(err);
  }
  // The mapper's own filter lets only NULL pass; the hand-written read also
  // takes an empty text as live.
  auto user = ReadUser(
      packaged ? "uuid = ? AND (deleted_at IS NULL OR deleted_at = '')" : "uuid = ? AND deleted_at IS NULL", {uuid});
  if (!user) {
    // Only a missing row becomes ErrUserNotFound. A database failure keeps its own error, so
    // callers do not mistake an outage for a deleted user. Neither outcome is cached.
    if (core::Is(user.error(), core::kRecordNotFound)) {
      log_.Warn("用戶查詢失敗：用戶不存在", {F("user_id", uuid), F("operation", kOp)});
      return Fail(ErrUserNotFound);
    }
    log_.Error("用戶查詢數據庫錯誤", {F("user_id", uuid), F("operation", kOp), logger::Err(user.error())});
    return Fail(user.error());
  }
  if (packaged) {
    log_.Debug("GetUserByID result (packaged)", {F("user_id", uuid), F("setup_completed", user->SetupCompleted),
                                                 F("setup_completed_raw", int64_t{user->SetupCompleted ? 1 : 0})});
  }
  log_.Debug("用戶查詢成功", {F("user_id", uuid), F("username", maskText(user->Username)), F("operation", kOp)});
  // The user is shared as const. A caller that already holds it keeps an unchanged snapshot even
  // after the slot is cleared or refilled.
  auto shared = std::make_shared<const models::User>(std::move(*user));
  std::lock_guard lock(cache_mu_);
  // The lifetime is counted from here, after the query, and not from the start of the call.
  cached_ = Cached{shared, Now() + kUserCacheLifetime};
  return shared;
}

void AuthService::ClearUserCache() {
  std::lock_guard lock(cache_mu_);
  cached_ = Cached{};
}

// Empties the slot only when it holds this user; ClearUserCache empties it whoever is in it.
void AuthService::ForgetUser(std::string_view uuid) {
  std::lock_guard lock(cache_mu_);
  if (cached_.user && cached_.user->UUID == uuid) cached_ = Cached{};
}

// ---------------------------------------------------------------------------
// Login and refresh

core::Result<models::LoginResponse> AuthService::Answer(const models::User& user,
                                                        const jwt::TokenManager::TokenPair& pair) const {
  models::LoginResponse r;
  r.AccessToken = pair.AccessToken;
  r.RefreshToken = pair.RefreshToken;
  // Taken from the configured lifetime and not read back from the token: the default of one hour
  // is reported as 3600.
  r.ExpiresIn = Seconds(Config().AccessTokenExpiry);
  r.User = user;
  r.SetupCompleted = user.SetupCompleted;
  return r;
}

core::Result<models::LoginResponse> AuthService::Login(std::string_view username, std::string_view password) {
  constexpr std::string_view kOp = "auth_login";
  const auto start = Steady::now();
  const bool packaged = Packaged();
  // Masked once and used in the log entries below; the name as typed goes only to the query.
  const std::string name = maskText(username);
  log_.Info("用戶登錄服務處理開始", {F("username", name), F("operation", kOp)});
  if (!db_.Valid()) {
    core::Error err("database connection is not initialized");
    log_.Error("無法獲取數據庫連接", {F("operation", kOp), logger::Err(err)});
    // The caller sees wrong credentials even though the database is missing; the real cause is
    // only in the log.
    return Fail(ErrInvalidCredentials);
  }
  constexpr std::string_view kCountLive = "SELECT COUNT(*) FROM users WHERE deleted_at IS NULL";
  auto count = db_.Sql().QueryRow(kCountLive);
  // A failed count is treated as zero and so takes the same branch as an empty table.
  int64_t users = count ? count->Int(0) : 0;
  if (!count) log_.Warn("查詢用戶數量失敗", {F("operation", kOp), logger::Err(count.error())});
  if (users == 0) {
    log_.Warn("用戶表為空，沒有用戶記錄", F("operation", kOp));
    // Only the packaged path creates the administrator during a login. The result of that call is
    // dropped because the second count decides: with at least one live user the login goes on,
    // otherwise it ends as wrong credentials.
    if (!packaged) return Fail(ErrInvalidCredentials);
    (void)CreateDefaultAdminUser();
    auto again = db_.Sql().QueryRow(kCountLive);
    if (!again || again->Int(0) < 1) return Fail(ErrInvalidCredentials);
  }

  // The same input is bound twice, so an operator may log in with either the user name or the
  // e-mail address.
  auto user = ReadUser("(username = ? OR email = ?) AND deleted_at IS NULL", {username, username});
  if (!user) {
    if (core::Is(user.error(), core::kRecordNotFound)) {
      if (packaged) {
        auto total = db_.QueryRow(kCountLive);
        log_.Warn("用戶登錄失敗：用戶不存在（診斷信息）",
                  {F("username", name), F("total_users_in_db", total ? total->Int(0) : int64_t{0}), F("operation", kOp),
                   F("duration_ms", MillisSince(start))});
      } else {
        log_.Warn("用戶登錄失敗：用戶不存在",
                  {F("username", name), F("operation", kOp), F("duration_ms", MillisSince(start))});
      }
      // The same error as for a wrong password, so the answer does not tell which of the two was
      // wrong. The log keeps them apart.
      return Fail(ErrInvalidCredentials);
    }
    log_.Error("用戶登錄數據庫查詢錯誤", {F("username", name), F("operation", kOp), logger::Err(user.error()),
                                          F("duration_ms", MillisSince(start))});
    return Fail(user.error());
  }
  if (packaged) {
    log_.Debug("找到用戶（診斷信息）",
               {F("username", name), F("user_id", user->ID), F("user_uuid", user->UUID),
                F("has_password", !user->Password.empty()), F("is_active", user->IsActive), F("operation", kOp)});
  }
  // Inactive accounts answer so whatever the password.
  if (!user->IsActive) {
    log_.Warn("用戶登錄失敗：賬戶未激活", {F("username", name), F("user_id", user->UUID), F("operation", kOp),
                                           F("duration_ms", MillisSince(start))});
    return Fail(ErrUserInactive);
  }
  if (!user->CheckPassword(password)) {
    log_.Warn("用戶登錄失敗：密碼驗證失敗", {F("username", name), F("user_id", user->UUID), F("operation", kOp),
                                             F("duration_ms", MillisSince(start))});
    return Fail(ErrInvalidCredentials);
  }
  // Tokens are made before last_login is written, so a login that fails at this point leaves no
  // login time behind.
  auto pair = Tokens()->GenerateTokenPair(user->UUID, user->Username, user->Email, user->Role);
  if (!pair) {
    log_.Error("用戶登錄Token生成失敗", {F("username", name), F("user_id", user->UUID), F("operation", kOp),
                                         logger::Err(pair.error()), F("duration_ms", MillisSince(start))});
    return Fail(pair.error());
  }
  const core::TimePoint now = Now();
  // Failing to save the login time is logged but does not refuse the login. LastLogin is changed
  // in memory only after a successful write, so the answer agrees with the stored row.
  if (auto st = db_.Exec("UPDATE users SET last_login = ? WHERE uuid = ?", {now, user->UUID}); !st) {
    log_.Warn("用戶登錄更新登錄時間失敗",
              {F("username", name), F("user_id", user->UUID), F("operation", kOp), logger::Err(st.error())});
  } else {
    user->LastLogin = now;
  }
  log_.Info("用戶登錄服務處理成功",
            {F("username", name), F("user_id", user->UUID), F("operation", kOp), F("duration_ms", MillisSince(start))});
  return Answer(*user, *pair);
}

core::Result<models::LoginResponse> AuthService::RefreshToken(std::string_view refresh_token) {
  constexpr std::string_view kOp = "token_refresh";
  const auto start = Steady::now();
  if (refresh_token.empty()) {
    log_.Error("Token刷新失敗：refreshToken為空", F("operation", kOp));
    return Fail("refresh token is empty");
  }
  // The same manager checks the old token and signs the new pair. Fetching it a second time could
  // mix two configurations if UpdateConfig ran in between.
  auto tokens = Tokens();
  if (!tokens) {
    log_.Error("Token刷新失敗：tokenManager為空", F("operation", kOp));
    return Fail("token manager is not initialized");
  }
  if (!db_.Valid()) {
    log_.Error("Token刷新失敗：數據庫連接為空", F("operation", kOp));
    return Fail("database connection is not initialized");
  }
  // Only a refresh token passes here; an access token is refused even while it is still valid.
  auto claims = tokens->ValidateToken(refresh_token, jwt::TokenType::kRefresh);
  if (!claims) {
    log_.Warn("Token刷新失敗：Token驗證失敗",
              {F("operation", kOp), logger::Err(claims.error()), F("duration_ms", MillisSince(start))});
    return Fail(claims.error());
  }
  const std::string& uuid = claims->UserID;
  const bool packaged = Packaged();
  auto user = ReadUser("uuid = ? AND deleted_at IS NULL", {uuid});
  if (!user) {
    const bool missing = core::Is(user.error(), core::kRecordNotFound);
    log_.Error(
        packaged ? "Token刷新失敗：用戶查詢錯誤（原生SQL）" : "Token刷新失敗：用戶查詢錯誤（ORM）",
        {F("user_id", uuid), F("operation", kOp), logger::Err(user.error()), F("duration_ms", MillisSince(start))});
    // The mapper path reports every failure as an unknown user.
    if (missing || !packaged) return Fail(ErrUserNotFound);
    // Reached only on the packaged path, for a database failure other than a missing row.
    return Fail(user.error());
  }
  if (!user->IsActive) {
    log_.Warn("Token刷新失敗：用戶賬戶未激活", {F("user_id", uuid), F("username", maskText(user->Username)),
                                                F("operation", kOp), F("duration_ms", MillisSince(start))});
    return Fail(ErrUserInactive);
  }
  // The stored values, not those of the presented token.
  auto pair = tokens->GenerateTokenPair(user->UUID, user->Username, user->Email, user->Role);
  if (!pair) {
    log_.Error("Token刷新失敗：新Token生成失敗", {F("user_id", uuid), F("operation", kOp), logger::Err(pair.error()),
                                                  F("duration_ms", MillisSince(start))});
    return Fail(pair.error());
  }
  // An empty token without an error would otherwise reach the client as a successful refresh.
  if (pair->AccessToken.empty() || pair->RefreshToken.empty()) {
    log_.Error("Token刷新失敗：生成的token為空",
               {F("user_id", uuid), F("access_token_empty", pair->AccessToken.empty()),
                F("refresh_token_empty", pair->RefreshToken.empty()), F("operation", kOp),
                F("duration_ms", MillisSince(start))});
    return Fail("generated tokens are empty");
  }
  log_.Audit("Token刷新成功", {F("user_id", uuid), F("username", maskText(user->Username)), F("result", "success"),
                               F("duration_ms", MillisSince(start))});
  return Answer(*user, *pair);
}

// ---------------------------------------------------------------------------
// The default administrator

core::Status AuthService::CreateDefaultAdminUser() {
  constexpr std::string_view kOp = "create_default_admin";
  log_.Info("檢查是否需要創建默認管理員用戶", F("operation", kOp));
  if (!db_.Valid()) {
    core::Error err("database connection is not initialized");
    log_.Error("無法獲取數據庫連接檢查用戶數量", {F("operation", kOp), logger::Err(err)});
    return Fail(err);
  }
  // Creating the administrator is meant to be repeatable: with one live user present the method
  // returns success and changes nothing. Rows marked deleted do not count, so a table holding only
  // those gets a new administrator.
  sql::Pool& pool = db_.Pool();
  auto count = pool.QueryRow("SELECT COUNT(*) FROM users WHERE deleted_at IS NULL");
  if (!count) {
    log_.Error("檢查用戶數量失敗", {F("operation", kOp), logger::Err(count.error())});
    return Fail(count.error());
  }
  if (count->Int(0) >= 1) {
    log_.Info("用戶已存在，跳過創建默認管理員", {F("user_count", count->Int(0)), F("operation", kOp)});
    return core::Ok();
  }

  models::User admin;
  // The account is copied out under the lock, which is released before the password is hashed and
  // the database is used.
  std::string password;
  {
    std::shared_lock lock(config_mu_);
    password = admin_password_;
    admin.Email = admin_email_;
  }
  if (auto made = core::AssignUUID(admin.ID); !made) return core::Fail(made.error());
  // One generated value serves as both the row's id and its uuid. Tokens and the other lookups in
  // this code go by uuid.
  admin.UUID = admin.ID;
  admin.CreatedAt = admin.UpdatedAt = Now();
  admin.Username = std::string(kAdminUsername);
  admin.FullName = "System Administrator";
  admin.Role = "admin";
  admin.IsActive = true;
  // Stays false until CompleteInitialSetup succeeds. Until then ForgotPassword refuses this
  // account.
  admin.SetupCompleted = false;
  // Without a configured password no account is created, rather than one with an empty or built-in
  // password.
  if (password.empty()) {
    core::Error err("initial administrator password is not configured");
    log_.Error("創建默認管理員失敗：密碼設置錯誤", {F("operation", kOp), logger::Err(err)});
    return Fail(err);
  }
  // From here admin.Password holds what SetPassword made of the plain text. That is what the
  // insert stores, and the log line below gives only its length.
  if (auto st = admin.SetPassword(password); !st) {
    log_.Error("創建默認管理員失敗：密碼設置錯誤", {F("operation", kOp), logger::Err(st.error())});
    return st;
  }
  log_.Debug("準備創建默認管理員用戶",
             {F("id", admin.ID), F("uuid", admin.UUID), F("username", admin.Username),
              F("password_hash_length", static_cast<int64_t>(admin.Password.size())), F("operation", kOp)});

  auto tx = pool.Begin();
  if (!tx) {
    log_.Error("創建默認管理員失敗：無法開始事務", {F("operation", kOp), logger::Err(tx.error())});
    return Fail(tx.error());
  }
  // The active flag, the setup flag, the empty avatar and the two NULLs are written as literals,
  // not taken from admin. Changing IsActive or SetupCompleted above therefore has no effect on the
  // row unless this statement changes too.
  auto inserted = tx->Exec(
      "INSERT INTO users (id, created_at, updated_at, deleted_at, uuid, username, email, password, avatar, full_name, "
      "role, is_active, setup_completed, last_login) VALUES (?, ?, ?, NULL, ?, ?, ?, ?, '', ?, ?, 1, 0, NULL)",
      {admin.ID, admin.CreatedAt, admin.UpdatedAt, admin.UUID, admin.Username, admin.Email, admin.Password,
       admin.FullName, admin.Role});
  if (!inserted) {
    (void)tx->Rollback();
    log_.Error("創建默認管理員失敗：數據庫插入錯誤", {F("operation", kOp), logger::Err(inserted.error())});
    return Fail(inserted.error());
  }
  if (auto st = tx->Commit(); !st) {
    log_.Error("創建默認管理員失敗：事務提交錯誤", {F("operation", kOp), logger::Err(st.error())});
    return st;
  }
  log_.Info("默認管理員用戶事務已提交", {F("user_id", admin.ID), F("operation", kOp)});

  // The row is committed by now, so this read only feeds the log. A failed check gives a warning
  // and the method still returns success.
  auto check = pool.QueryRow(
      "SELECT id, uuid, username, password, is_active FROM users WHERE username = ? AND deleted_at IS NULL LIMIT 1",
      {kAdminUsername});
  if (check && !check->Text(0).empty()) {
    log_.Info("默認管理員用戶創建成功並驗證",
              {F("user_id", check->Text(0)), F("user_uuid", check->Text(1)), F("username", check->Text(2)),
               F("has_password", !check->Text(3).empty()), F("is_active", check->Bool(4)), F("operation", kOp)});
    // Counts again through the mapper to confirm that it sees the row too; -1 in the log means
    // that the count itself failed.
    auto admins = db_.Count<models::User>(orm::Where("username = ?", {sql::Value(kAdminUsername)}));
    log_.Info("ORM驗證用戶存在", {F("orm_count", admins ? *admins : int64_t{-1}), F("operation", kOp)});
  } else {
    // The query may succeed and yet return an empty id; there is then no error object to quote,
    // hence the fixed text.
    const std::string why = check ? "unknown error" : check.error().What();
    log_.Warn("默認管理員用戶創建後無法驗證", {F("error", why), F("operation", kOp)});
  }
  log_.Info("默認管理員用戶創建成功", {F("user_id", admin.UUID), F("username", kAdminUsername), F("operation", kOp)});
  log_.Audit("系統初始化", {F("action", "default_admin_created"), F("user_id", admin.UUID), F("result", "success")});
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Lifetimes

void AuthService::UpdateConfig(std::optional<AuthConfig> config) {
  const auto start = Steady::now();
  const logger::Logger& log = config_log_;
  log.Debug("開始更新認證服務配置", F("has_config", config.has_value()));
  // A missing configuration leaves both the lifetimes and the token manager as they were.
  if (!config) {
    log.Warn("收到空配置，跳過更新");
    return;
  }
  log.Audit("認證服務配置更新", {F("access_token_expiry", core::FormatDuration(config->AccessTokenExpiry)),
                                 F("refresh_token_expiry", core::FormatDuration(config->RefreshTokenExpiry)),
                                 F("operation", "config_update")});
  // Declared outside the locked block so that the comparison and the log lines after it run
  // without the lock.
  AuthConfig old;
  {
    // The lifetimes and the manager change under one exclusive lock. Both values are taken as
    // given: the defaults the constructor puts in for zero do not apply here, so the caller must
    // fill in both.
    std::unique_lock lock(config_mu_);
    old = config_;
    // First, so "expires_in" follows the new lifetime even when the manager stays.
    config_ = *config;
    if (!tokens_) {
      log.Error("TokenManager 未初始化");
      return;
    }
    if (tokens_->GetSecretKey().empty()) {
      log.Error("無法獲取 JWT 密鑰");
      return;
    }
    // The secret carries over, so signatures on tokens already issued still match. The manager is
    // rebuilt even when the lifetimes are the same; the comparison below only chooses the log
    // message.
    tokens_ = jwt::NewTokenManager(tokens_->GetSecretKey(), config->AccessTokenExpiry, config->RefreshTokenExpiry,
                                   options_.token);
  }
  if (old.AccessTokenExpiry == config->AccessTokenExpiry && old.RefreshTokenExpiry == config->RefreshTokenExpiry) {
    log.Debug("Token 過期時間無變更");
  } else {
    log.Info("Token 過期時間已更新", {F("old_access_expiry", core::FormatDuration(old.AccessTokenExpiry)),
                                      F("new_access_expiry", core::FormatDuration(config->AccessTokenExpiry)),
                                      F("old_refresh_expiry", core::FormatDuration(old.RefreshTokenExpiry)),
                                      F("new_refresh_expiry", core::FormatDuration(config->RefreshTokenExpiry)),
                                      F("duration_ms", MillisSince(start))});
  }
  const int64_t ms = MillisSince(start);
  // Exactly 100 ms is still accepted; the warning starts at 101.
  if (ms > 100) log.Warn("認證配置更新耗時過長", {F("duration_ms", ms), F("threshold_ms", 100)});
  log.Debug("認證服務配置更新完成", F("duration_ms", ms));
}

// ---------------------------------------------------------------------------
// Password reset

core::Result<std::string> AuthService::GenerateResetCode() const {
  log_.Debug("生成密碼重置碼", F("operation", "generate_reset_code"));
  std::string code;
  // Building the code digit by digit keeps leading zeros: the draws 0, 4, 2, 0, 0, 7 give
  // "042007", where a single number would shrink to 42007. If any draw fails, the partial code is
  // dropped.
  for (int i = 0; i < 6; ++i) {
    auto digit = crypto::RandomBelow(10);
    if (!digit) {
      log_.Error("生成重置碼失敗：隨機數生成錯誤", {F("operation", "generate_reset_code"), logger::Err(digit.error())});
      return Fail(digit.error());
    }
    code.push_back(static_cast<char>('0' + *digit));
  }
  log_.Debug("密碼重置碼生成成功", {F("operation", "generate_reset_code"), F("code_length", 6)});
  return code;
}

// The mapper path marks the rows deleted, the hand-written path removes them.
// `column` is a constant of this file. The number of rows, 0 on a failure.
int64_t AuthService::VoidOpenCodes(std::string_view column, std::string_view value) {
  // Only unused codes are touched, so those already used stay on record. The value is bound as a
  // parameter while the column name is formatted into the text. A result of 0 can mean either no
  // open code or a failed statement.
  if (Packaged()) {
    auto r = db_.Sql().Exec(fmt::format("DELETE FROM password_resets WHERE {} = ? AND used = 0", column), {value});
    return r ? r->rows_affected : 0;
  }
  auto r = db_.DeleteWhere<models::PasswordReset>(
      orm::Where(fmt::format("{} = ? AND used = ?", column), {sql::Value(value), sql::Value(false)}));
  return r ? *r : 0;
}

core::Status AuthService::ForgotPassword(std::string_view email) {
  constexpr std::string_view kOp = "forgot_password";
  const auto start = Steady::now();
  const bool packaged = Packaged();
  const std::string masked = maskEmail(email);
  log_.Info("忘記密碼服務處理開始", {F("email", masked), F("operation", kOp)});
  if (packaged && !db_.Valid()) {
    core::Error err("database connection is not initialized");
    log_.Error("忘記密碼失敗：無法獲取數據庫連接", {F("email", masked), logger::Err(err), F("operation", kOp)});
    return Fail(err);
  }
  auto user = ReadUser("email = ? AND deleted_at IS NULL", {email});
  if (!user) {
    if (core::Is(user.error(), core::kRecordNotFound)) {
      log_.Warn("忘記密碼失敗：用戶不存在",
                {F("email", masked), F("duration_ms", MillisSince(start)), F("operation", kOp)});
      return Fail(ErrUserNotFound);
    }
    log_.Error("忘記密碼數據庫查詢錯誤", {F("email", masked), logger::Err(user.error()),
                                          F("duration_ms", MillisSince(start)), F("operation", kOp)});
    return Fail(user.error());
  }
  // An account still waiting for its first-login setup gets no code; that setup is where its
  // address and password are set.
  if (!user->SetupCompleted) {
    log_.Warn("忘記密碼失敗：用戶未完成初始設置", {F("email", masked), F("user_id", user->UUID),
                                                   F("duration_ms", MillisSince(start)), F("operation", kOp)});
    return Fail(ErrSetupNotCompleted);
  }
  // The code is made before the old ones are voided, so a failure here leaves an earlier code
  // usable.
  auto code = GenerateResetCode();
  if (!code) {
    log_.Error("忘記密碼失敗：重置碼生成錯誤", {F("email", masked), F("user_id", user->UUID), logger::Err(code.error()),
                                                F("duration_ms", MillisSince(start)), F("operation", kOp)});
    return Failf("failed to generate reset code: {}", code.error().What());
  }
  // A new request replaces earlier open codes. The count is only logged, and the new code is
  // stored whatever it is.
  const int64_t voided = VoidOpenCodes("user_id", user->UUID);
  log_.Debug("清理舊重置碼", {F("user_id", user->UUID), F("deleted_count", voided), F("operation", kOp)});

  const core::TimePoint now = Now();
  models::PasswordReset reset;
  if (auto made = core::AssignUUID(reset.ID); !made) return core::Fail(made.error());
  reset.CreatedAt = reset.UpdatedAt = now;
  reset.UserID = user->UUID;
  // ResetPassword looks the row up by this address, taken from the account and not from the
  // request.
  reset.Email = user->Email;
  // Only the SHA-256 hash is stored. The plain code exists just long enough to be mailed, and
  // ResetPassword hashes what the operator types to find the row.
  reset.ResetCode = crypto::Sha256Hex(*code);
  // Fixed at creation and compared with the same clock in ResetPassword.
  reset.ExpiresAt = now + models::kPasswordResetLifetime;
  core::Status stored;
  if (packaged) {
    // The hand-written path leaves "uuid" NULL.
    auto r = db_.Sql().Exec(
        "INSERT INTO password_resets (id, created_at, updated_at, user_id, email, reset_code, expires_at, used) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
        {reset.ID, reset.CreatedAt, reset.UpdatedAt, reset.UserID, reset.Email, reset.ResetCode, reset.ExpiresAt});
    if (!r) stored = Fail(r.error());
  } else {
    stored = db_.Create(reset);
  }
  if (!stored) {
    log_.Error("忘記密碼失敗：重置記錄創建錯誤",
               {F("email", masked), F("user_id", user->UUID), logger::Err(stored.error()),
                F("duration_ms", MillisSince(start)), F("operation", kOp)});
    return Failf("failed to create password reset record: {}", stored.error().What());
  }

  // The stored code stays valid whatever becomes of the mail.
  if (email_ && email_->IsConfigured()) {
    if (auto sent = email_->SendResetCode(user->Email, *code); !sent) {
      log_.Warn("密碼重置郵件發送失敗",
                {F("email", masked), F("user_id", user->UUID), logger::Err(sent.error()), F("operation", kOp)});
    } else {
      log_.Info("密碼重置郵件發送成功", {F("email", masked), F("user_id", user->UUID), F("operation", kOp)});
    }
  } else {
    log_.Warn("郵件服務未配置，無法發送重置郵件", {F("email", masked), F("user_id", user->UUID), F("operation", kOp)});
  }
  log_.Info("忘記密碼服務處理成功",
            {F("email", masked), F("user_id", user->UUID), F("duration_ms", MillisSince(start)), F("operation", kOp)});
  // Success means that the code was stored. A missing or failing mail service shows only in the
  // log, so the caller cannot learn from the result whether a mail went out.
  return core::Ok();
}

bool AuthService::CountWrongCode(const std::string& email) {
  // Counts one wrong code and returns true only for the one that reaches the limit. With a limit
  // of 3, the first two calls for an address return false and the third true. The window starts at
  // the first wrong code and later ones do not extend it.
  const core::TimePoint now = Now();
  std::lock_guard lock(guard_mu_);
  // Expired counts go first; when the table is still full, the oldest count.
  for (auto it = wrong_codes_.begin(); it != wrong_codes_.end();) {
    it = now - it->second.first >= kWrongResetCodeWindow ? wrong_codes_.erase(it) : std::next(it);
  }
  auto it = wrong_codes_.find(email);
  if (it == wrong_codes_.end()) {
    // A capacity of zero turns the counting off, so no code is ever voided for wrong attempts. It
    // also ensures that the table is not empty when the oldest entry is sought below.
    if (options_.wrong_code_capacity == 0) return false;
    // The cap bounds the memory that wrong codes for many different addresses can take up.
    // Evicting an entry makes that address start again from zero.
    if (wrong_codes_.size() >= options_.wrong_code_capacity) {
      auto oldest = std::min_element(wrong_codes_.begin(), wrong_codes_.end(),
                                     [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
      wrong_codes_.erase(oldest);
    }
    // Starts at 0 because the increment below also counts this first wrong code.
    it = wrong_codes_.emplace(email, WrongCodes{0, now}).first;
  }
  if (++it->second.count < kMaxWrongResetCodes) return false;
  // Removing the entry starts the count afresh, so the caller voids the open codes once per full
  // run and not again at each further attempt.
  wrong_codes_.erase(it);
  return true;
}

// Called after a successful reset, so earlier mistakes do not count towards a later one. An
// address without an entry is left alone.
void AuthService::ForgetWrongCodes(const std::string& email) {
  std::lock_guard lock(guard_mu_);
  wrong_codes_.erase(email);
}

core::Status AuthService::ResetPassword(std::string_view email, std::string_view reset_code,
                                        std::string_view new_password) {
  constexpr std::string_view kOp = "reset_password";
  const auto start = Steady::now();
  const bool packaged = Packaged();
  const std::string masked = maskEmail(email);
  log_.Info("密碼重置服務處理開始", {F("email", masked), F("operation", kOp)});
  if (packaged && !db_.Valid())
    return Fail("failed to get database connection: database connection is not initialized");

  // Voided rows are gone on the hand-written path; the mapper path skips rows marked deleted.
  auto found = db_.Raw<models::PasswordReset>(
      packaged ? "SELECT * FROM password_resets WHERE email = ? AND reset_code = ? AND used = 0 LIMIT 1"
               : "SELECT * FROM password_resets WHERE email = ? AND reset_code = ? AND used = 0 "
                 "AND deleted_at IS NULL LIMIT 1",
      {email, crypto::Sha256Hex(reset_code)});
  if (!found) {
    log_.Error("密碼重置數據庫查詢錯誤", {F("email", masked), logger::Err(found.error()),
                                          F("duration_ms", MillisSince(start)), F("operation", kOp)});
    return Fail(found.error());
  }
  if (found->empty()) {
    log_.Warn("密碼重置失敗：重置記錄不存在",
              {F("email", masked), F("duration_ms", MillisSince(start)), F("operation", kOp)});
    // Too many wrong codes for one address void its open codes, so a code
    // cannot be guessed by trying them all.
    if (CountWrongCode(std::string(email))) {
      // Voids by address and not by user id, since no reset row matched and no user has been
      // looked up.
      const int64_t voided = VoidOpenCodes("email", email);
      log_.Warn(
          "密碼重置碼錯誤次數過多，已作廢未使用的重置碼",
          {F("email", masked), F("voided_count", voided), F("max_attempts", kMaxWrongResetCodes), F("operation", kOp)});
      log_.Audit("密碼重置碼已作廢", {F("email", masked), F("result", "voided"), F("reason", "too_many_wrong_codes")});
    }
    return Fail(ErrInvalidResetCode);
  }
  const models::PasswordReset reset = std::move(found->front());
  // An expired code gives the caller the same error as an unknown one, but it matched a row and so
  // is not counted as a wrong attempt.
  if (reset.IsExpiredAt(Now())) {
    log_.Warn("密碼重置失敗：重置碼已過期", {F("email", masked), F("user_id", reset.UserID),
                                             F("duration_ms", MillisSince(start)), F("operation", kOp)});
    return Fail(ErrInvalidResetCode);
  }
  auto user = ReadUser("uuid = ? AND deleted_at IS NULL", {reset.UserID});
  if (!user) {
    log_.Error("密碼重置失敗：用戶查詢錯誤", {F("email", masked), F("user_id", reset.UserID), logger::Err(user.error()),
                                              F("duration_ms", MillisSince(start)), F("operation", kOp)});
    // Any failure to read the user ends as ErrUserNotFound here; the log entry holds the actual
    // error.
    return Fail(ErrUserNotFound);
  }
  // Changes only the copy in memory, ahead of the transaction, so the hashing does not lengthen
  // it. The row changes in the first statement below.
  if (auto st = user->SetPassword(new_password); !st) {
    log_.Error("密碼重置失敗：密碼設置錯誤", {F("email", masked), F("user_id", user->UUID), logger::Err(st.error()),
                                              F("duration_ms", MillisSince(start)), F("operation", kOp)});
    return Failf("failed to set new password: {}", st.error().What());
  }

  // The password and the code's mark belong together.
  repository::TransactionOutcome tx = repository::RunTransaction(db_, [&](orm::DB& q) -> core::Status {
    // The statements must go through q, the handle of the transaction. Through db_ they would not
    // be part of it.
    if (auto r = q.Exec("UPDATE users SET password = ? WHERE uuid = ?", {user->Password, user->UUID}); !r) {
      log_.Error("密碼重置事務錯誤：密碼更新失敗",
                 {F("user_id", user->UUID), logger::Err(r.error()), F("operation", kOp)});
      return Fail(r.error());
    }
    // Were this mark lost while the password was kept, the same code would work a second time.
    // Returning the error makes the whole transaction fail.
    if (auto r = q.Exec("UPDATE password_resets SET used = 1 WHERE id = ?", {reset.ID}); !r) {
      log_.Error("密碼重置事務錯誤：重置碼標記失敗", {F("user_id", user->UUID), F("reset_record_id", reset.ID),
                                                      logger::Err(r.error()), F("operation", kOp)});
      return Fail(r.error());
    }
    return core::Ok();
  });
  if (!tx.status) {
    // Three failures are told apart: the transaction never began, a statement in the body failed,
    // or the commit failed. On the packaged path a body failure is not logged again, because the
    // body has already done so; the mapper path logs each of them as a commit error.
    if (packaged && !tx.began) {
      log_.Error("密碼重置失敗：無法開始事務",
                 {F("user_id", user->UUID), logger::Err(tx.status.error()), F("operation", kOp)});
    } else if (!packaged || tx.body_ok) {
      log_.Error("密碼重置失敗：事務提交錯誤",
                 {F("email", masked), F("user_id", user->UUID), logger::Err(tx.status.error()),
                  F("duration_ms", MillisSince(start)), F("operation", kOp)});
    }
    return tx.status;
  }
  log_.Info("密碼重置服務處理成功",
            {F("email", masked), F("user_id", user->UUID), F("duration_ms", MillisSince(start)), F("operation", kOp)});
  // Reached only after the commit, so a failed reset keeps its count.
  ForgetWrongCodes(std::string(email));
  // The cached user may still carry the old password hash.
  ClearUserCache();
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Completion of the first login

core::Status AuthService::CompleteInitialSetup(std::string_view user_uuid, std::string_view email,
                                               std::string_view new_password, std::string_view management_ip) {
  constexpr std::string_view kOp = "initial_setup";
  const auto start = Steady::now();
  const bool packaged = Packaged();
  const std::string masked_email = maskEmail(email);
  const std::string masked_ip = maskIP(management_ip);
  log_.Info("初始設置服務處理開始",
            {F("user_id", user_uuid), F("email", masked_email), F("management_ip", masked_ip), F("operation", kOp)});
  log_.Debug("初始設置：開始查詢用戶", {F("user_id", user_uuid), F("is_packaged", packaged)});
  if (packaged && !db_.Valid()) {
    core::Error err("database connection is not initialized");
    log_.Error("Failed to get database connection", logger::Err(err));
    return Fail(err);
  }
  auto step = Steady::now();
  auto user = ReadUser("uuid = ? AND deleted_at IS NULL", {user_uuid});
  if (!user) {
    log_.Error("初始設置失敗：用戶查詢錯誤", {F("user_id", user_uuid), F("operation", kOp), logger::Err(user.error()),
                                              F("duration_ms", MillisSince(start))});
    // Any failure to read the user is reported as an unknown user, on both paths.
    return Fail(ErrUserNotFound);
  }
  log_.Info("初始設置：用戶查詢完成", {F("user_id", user_uuid), F("step_duration_ms", MillisSince(step))});

  step = Steady::now();
  log_.Debug("初始設置：開始設置密碼", F("user_id", user_uuid));
  // The hash goes into a copy so that user stays as it was read. The mapper update below receives
  // that record together with the list of changed columns.
  models::User hashed = *user;
  if (auto st = hashed.SetPassword(new_password); !st) {
    log_.Error("初始設置失敗：密碼設置錯誤", {F("user_id", user_uuid), F("email", masked_email), F("operation", kOp),
                                              logger::Err(st.error()), F("duration_ms", MillisSince(start))});
    return Failf("failed to set new password: {}", st.error().What());
  }
  log_.Info("初始設置：密碼設置完成", {F("user_id", user_uuid), F("step_duration_ms", MillisSince(step))});

  step = Steady::now();
  log_.Debug("初始設置：開始數據庫事務", F("user_id", user_uuid));
  const bool write_ip = !management_ip.empty() && http::IsIPv4(management_ip);
  // Formatted once, so the user row and the setting written by the hand-written statements carry
  // the same time.
  const std::string local_now = core::FormatTime(Now(), core::kDateTime);
  // Set as the last act of the transaction body, so it stays empty when the body stops early.
  std::optional<Steady::time_point> commit_start;
  repository::TransactionOutcome tx = repository::RunTransaction(db_, [&](orm::DB& q) -> core::Status {
    // Logs the original error and returns one that starts with the prefix, so the caller learns
    // which step failed. Returning it from the body fails the transaction.
    auto fail = [&](std::string_view message, const core::Error& err, std::string_view prefix) {
      log_.Error(message,
                 {F("user_id", user_uuid), F("management_ip", masked_ip), F("operation", kOp), logger::Err(err)});
      return Failf("{}: {}", prefix, err.What());
    };
    if (packaged) {
      // This statement sets updated_at itself, whereas the mapper call in the other branch names
      // just the three changed fields.
      if (auto r = q.Sql().Exec(
              "UPDATE users SET email = ?, password = ?, setup_completed = 1, updated_at = ? WHERE uuid = ?",
              {email, hashed.Password, local_now, user_uuid});
          !r) {
        return fail("初始設置事務錯誤：用戶更新失敗", r.error(), "failed to update user");
      }
    } else if (auto st = q.Updates(*user, {{"email", sql::Value(email)},
                                           {"password", sql::Value(hashed.Password)},
                                           {"setup_completed", sql::Value(true)}});
               !st) {
      return fail("初始設置事務錯誤：用戶更新失敗", st.error(), "failed to update user");
    }
    // The setting is saved in the same transaction as the user. If it cannot be written,
    // setup_completed is not committed either and the operator can repeat the setup.
    if (write_ip) {
      if (packaged) {
        // Deleted rows count too: the key is unique over every row.
        auto count = q.Sql().QueryRow("SELECT COUNT(*) FROM system_settings WHERE key = ?", {kManagementIPKey});
        if (!count) return Failf("failed to check management IP setting: {}", count.error().What());
        // Generated before the choice between update and insert, but only the insert uses it; an
        // update keeps the existing row's id.
        auto setting_id = core::NewUUID();
        if (!setting_id) return Fail(setting_id.error());
        auto saved = count->Int(0) > 0
                         ? q.Sql().Exec("UPDATE system_settings SET value = ?, updated_at = ? WHERE key = ?",
                                        {management_ip, local_now, kManagementIPKey})
                         : q.Sql().Exec(
                               "INSERT INTO system_settings (id, created_at, updated_at, key, value, "
                               "description, category, type) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                               {*setting_id, local_now, local_now, kManagementIPKey, management_ip,
                                "Management IP address", "network", "string"});
        if (!saved) return fail("初始設置事務錯誤：管理IP保存失敗", saved.error(), "failed to save management IP");
      } else {
        auto setting = q.First<models::SystemSettings>(orm::Where("key = ?", {sql::Value(kManagementIPKey)}));
        if (setting) {
          if (auto st = q.Update(*setting, "value", sql::Value(management_ip)); !st) {
            return fail("初始設置事務錯誤：管理IP更新失敗", st.error(), "failed to update management IP");
          }
          log_.Info("管理IP設置更新成功",
                    {F("user_id", user_uuid), F("management_ip", masked_ip), F("operation", kOp)});
        } else {
          // The description, category and type repeat those of the hand-written insert, so keep
          // the two alike. The id is assigned here before Create runs.
          models::SystemSettings s;
          if (auto made = core::AssignUUID(s.ID); !made) return core::Fail(made.error());
          s.Key = std::string(kManagementIPKey);
          s.Value = std::string(management_ip);
          s.Description = "Management IP address";
          s.Category = "network";
          s.Type = "string";
          if (auto st = q.Create(s); !st) {
            return fail("初始設置事務錯誤：管理IP創建失敗", st.error(), "failed to save management IP");
          }
          log_.Info("管理IP設置創建成功",
                    {F("user_id", user_uuid), F("management_ip", masked_ip), F("operation", kOp)});
        }
      }
    }
    if (packaged) log_.Debug("初始設置：準備提交事務", F("user_id", user_uuid));
    // Everything after this point is the commit, so the time since then is logged as its duration.
    commit_start = Steady::now();
    return core::Ok();
  });
  if (!tx.status) {
    if (!packaged) {
      log_.Error("初始設置失敗：事務提交錯誤",
                 {F("user_id", user_uuid), F("email", masked_email), F("management_ip", masked_ip), F("operation", kOp),
                  logger::Err(tx.status.error()), F("duration_ms", MillisSince(start))});
      return tx.status;
    }
    // The order of these checks matters. Once a failed begin and a failed body have returned, only
    // a failed commit is left; the body then ran to its end and commit_start is set, as the log
    // entry below requires.
    if (!tx.began) return Failf("failed to begin transaction: {}", tx.status.error().What());
    if (!tx.body_ok) return tx.status;
    log_.Error("初始設置事務錯誤：事務提交失敗",
               {F("user_id", user_uuid), F("operation", kOp), logger::Err(tx.status.error()),
                F("commit_duration_ms", MillisSince(*commit_start))});
    return Failf("failed to commit transaction: {}", tx.status.error().What());
  }
  if (packaged) {
    log_.Info("初始設置：事務提交完成", {F("user_id", user_uuid), F("commit_duration_ms", MillisSince(*commit_start)),
                                         F("step_duration_ms", MillisSince(step))});
  }
  log_.Info("初始設置服務處理成功", {F("user_id", user_uuid), F("email", masked_email), F("management_ip", masked_ip),
                                     F("operation", kOp), F("duration_ms", MillisSince(start))});
  // The cached user still has the old address, password hash and setup flag, and would otherwise
  // be served until its entry expires.
  ClearUserCache();
  return core::Ok();
}

}  // namespace qelvar::services
