// Setup: the construction sequence of the server, step by step. Steps whose
// services do not exist yet are marked CALL POINT where they belong, so the
// order stays the one the server needs.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/handlers/alert_handler.h"
#include "internal/api/handlers/auth_handler.h"
#include "internal/api/handlers/config_handler.h"
#include "internal/api/handlers/config_validation_handler.h"
#include "internal/api/handlers/credential_handler.h"
#include "internal/api/handlers/device_common.h"
#include "internal/api/handlers/device_group_handler.h"
#include "internal/api/handlers/device_handler.h"
#include "internal/api/handlers/firmware_handler.h"
#include "internal/api/handlers/firmware_upgrade_handler.h"
#include "internal/api/handlers/health.h"
#include "internal/api/handlers/initialization_handler.h"
#include "internal/api/handlers/log_stream_handler.h"
#include "internal/api/handlers/metrics.h"
#include "internal/api/handlers/monitor_handler.h"
#include "internal/api/handlers/notification_handler.h"
#include "internal/api/handlers/register_handler.h"
#include "internal/api/handlers/settings_handler.h"
#include "internal/api/handlers/sidebar_stats_handler.h"
#include "internal/api/handlers/ssh_handler.h"
#include "internal/api/handlers/template_handler.h"
#include "internal/api/handlers/websocket_handler.h"
#include "internal/api/handlers/wifi_session_handler.h"
#include "internal/api/middleware/auth.h"
#include "internal/api/middleware/cors.h"
#include "internal/api/middleware/rate_limit_middleware.h"
#include "internal/api/middleware/rate_limiter.h"
#include "internal/api/middleware/recovery.h"
#include "internal/api/middleware/request_id.h"
#include "internal/api/middleware/request_logger.h"
#include "internal/api/middleware/storage_full.h"
#include "internal/api/routes/discovery_setup.h"
#include "internal/api/routes/route_table.h"
#include "internal/api/routes/routes.h"
#include "internal/api/routes/slots.h"
#include "internal/database/database.h"
#include "internal/repository/alert_repository.h"
#include "internal/repository/capability_repository.h"
#include "internal/repository/config_repository.h"
#include "internal/repository/credential_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/repository/settings_repository.h"
#include "internal/repository/template_repository.h"
#include "internal/services/admin/admin.h"
#include "internal/services/alerts/alerts.h"
#include "internal/services/auth/auth.h"
#include "internal/services/common/common.h"
#include "internal/services/configuration/configuration.h"
#include "internal/services/credentials/credentials.h"
#include "internal/services/devices/devices.h"
#include "internal/services/firmware/firmware.h"
#include "internal/services/monitoring/monitoring.h"
#include "internal/services/settings/settings.h"
#include "internal/services/templates/templates.h"
#include "internal/services/wifi/wifi.h"
#include "internal/utils/client_ip.h"
#include "pkg/jwt/jwt.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/exception_text.h"
#include "platform/core/fd.h"
#include "platform/orm/orm.h"

namespace qelvar::routes {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// The body limit of the public authentication routes.
constexpr size_t kSmallPublicBody = 64 * 1024;

// What Setup builds; lives until the process ends.
struct Components {
  std::unique_ptr<services::LogStreamService> log_stream;          // step 3
  std::unique_ptr<handlers::LogStreamHandler> log_stream_handler;  // step 12
  // Made in step 5, since the global chain of step 6 takes its middleware from this object; the
  // metrics and health status routes use the same one, so they report what that middleware
  // counted.
  std::unique_ptr<handlers::MetricsHandler> metrics;
  std::shared_ptr<jwt::TokenManager> tokens;
  std::shared_ptr<services::ConfigManager> config_manager;
  std::shared_ptr<middleware::RateLimiter> rate_limiter;
  // Filled in step 8, before the first guarded row is added. Both route tables of Setup hold a
  // reference to this member, so it has to stay at its address while they are in use.
  Guards guards;
  std::shared_ptr<services::EmailService> email;
  // Kept because AuthService::UpdateConfig takes both lifetimes together: when step 29 changes
  // one, the other is sent along as it stood.
  services::AuthConfig auth_config;  // the token lifetimes of step 8, changed in step 29
  std::shared_ptr<services::AuthService> auth;
  std::shared_ptr<repository::SettingsRepository> settings_repo;
  std::shared_ptr<services::SettingsService> settings;
  std::unique_ptr<handlers::AuthHandler> auth_handler;
  std::shared_ptr<services::InitializationService> initialization;  // step 39
  std::unique_ptr<handlers::InitializationHandler> initialization_handler;
  // A handler function, not an object with methods, so it goes to the table without Bind. It holds
  // the configuration service and can be made only after step 21.
  http::HandlerFunc register_device;                              // over the registration secret in effect
  std::shared_ptr<services::DeviceService> devices;               // step 13, on the first device repository
  // Other services and callbacks hold the plain pointer of this object, also published as
  // GlobalWifiSessionService. This member is the owner and must not be reset while they are in
  // use.
  std::unique_ptr<services::WifiSessionV3Service> wifi_sessions;  // only when it started
  std::unique_ptr<handlers::WifiSessionHandler> wifi_session_handler;
  std::shared_ptr<services::MonitorService> monitor;  // with the write scheduler and the metrics store
  std::unique_ptr<handlers::MonitorHandler> monitor_handler;
  // Owned here; the monitor service, the alert service's grace check and GlobalHealthMonitor work
  // with the plain pointer. It is null until step 33, which the agent callback made in step 23 has
  // to allow for.
  std::unique_ptr<services::HealthMonitorService> health_monitor;
  std::shared_ptr<services::PingService> ping;              // step 17
  std::unique_ptr<handlers::SidebarStatsHandler> sidebar;   // step 44
  std::shared_ptr<services::MonitoringService> monitoring;  // step 35, for the alert service
  // Step 18: the second device repository and the configuration stores.
  std::shared_ptr<repository::DeviceRepository> device_repo;
  std::shared_ptr<repository::TemplateRepository> template_repo;
  std::shared_ptr<repository::ConfigRepository> config_repo;
  std::shared_ptr<repository::DeviceCapabilityRepository> capability_repo;
  // Built before the configuration service, which it also needs; that link, the device
  // repositories and the statistics cache are set on it later in Setup.
  std::shared_ptr<services::TemplateService> template_service;                   // step 20
  std::unique_ptr<handlers::TemplateHandler> template_handler;                   // step 23
  std::shared_ptr<services::ConfigService> config_service;                       // step 21
  std::shared_ptr<services::ConfigServiceWithValidation> config_validation;      // step 22
  std::unique_ptr<handlers::ConfigHandler> config_handler;                       // step 23
  std::unique_ptr<handlers::SettingsHandler> settings_handler;                   // step 25
  std::unique_ptr<handlers::ConfigValidationHandler> config_validation_handler;  // step 31
  std::shared_ptr<services::SSHService> ssh;                                     // step 11
  std::unique_ptr<handlers::SSHHandler> ssh_handler;
  std::shared_ptr<repository::CredentialRepository> credential_repo;  // step 24
  std::shared_ptr<services::CredentialService> credentials;
  std::unique_ptr<handlers::CredentialHandler> credential_handler;
  // Step 38.
  std::shared_ptr<services::FirmwareService> firmware;
  std::unique_ptr<handlers::FirmwareHandler> firmware_handler;
  // GlobalFirmwareUpgradeService and the upgrade handler use the plain pointer of this object.
  std::unique_ptr<services::FirmwareUpgradeService> firmware_upgrades;
  std::unique_ptr<handlers::FirmwareUpgradeHandler> firmware_upgrade_handler;
  std::shared_ptr<services::NotificationService> notifications;  // step 34
  std::unique_ptr<handlers::NotificationHandler> notification_handler;
  std::shared_ptr<services::AlertService> alerts;  // step 35; owns the shared statistics cache
  std::unique_ptr<handlers::AlertHandler> alert_handler;
  std::shared_ptr<services::BackupService> backup;                 // step 36
  std::unique_ptr<services::DataRetentionService> data_retention;  // step 37
};

// The one Components object, made on the first call and returned by each later one. Since it sits
// on the heap and stays there, the callbacks made in Setup may hold a reference to it after Setup
// has returned.
Components& Built() {
  // Never destroyed: background tasks may use these until the process ends.
  static Components* c = new Components();
  return *c;
}

// Ends Setup with an exception. Inside one of the try blocks with catch (...) it would be caught,
// logged and passed over, so the fatal checks have to stand outside them, as those of steps 32 and
// 34 do.
[[noreturn]] void Fatal(const std::string& text) { throw std::runtime_error(text); }

// Measured on the steady clock, so a change of the system time during the start does not distort
// it. Fractions are cut off: 1999.8 ms gives 1999.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Steps 14 and 16: the Wi-Fi session engine, or none when it cannot start
// (then no slot, no callback, no handler and no Wi-Fi routes).
void BuildWifiSessions(Components& built, orm::DB& db, const std::shared_ptr<services::DeviceService>& devices) {
  // Needs the device service and the monitor service, so it runs after steps 13 and 15. A failure
  // returns before anything is published: `wifi_sessions`, `wifi_session_handler` and the global
  // stay null, and later steps test those pointers to decide what to do without Wi-Fi sessions.
  const logger::Logger& log = RoutesLogger();
  debugLog("Starting WiFi Session services initialization...");
  log.Debug("Starting WiFi Session services initialization");
  const std::string path = DataPath() + "/monitoring/wifi_sessions_tstorage";
  debugLog("WiFi Session data path: {}", path);

  debugLog("Initializing WiFi Session V3 service...");
  // A Result must start as something. Either the assignment in the try or the one in the catch
  // replaces this text, so it does not reach the log.
  core::Result<std::unique_ptr<services::WifiSessionV3Service>> engine = core::Fail("not built");
  try {
    // An exception is turned into a failed Result, so the check below handles a thrown error and a
    // returned one in the same way: one warning, and the server starts without the engine.
    engine = services::NewWifiSessionV3Service(db, path, devices);
  } catch (...) {
    const std::string what = core::ExceptionText(std::current_exception());
    log.Error("Panic during WiFi Session V3 initialization", {{"panic", what}});
    engine = core::Fail("panic during initialization: " + what);
  }
  if (!engine) {
    RoutesFailureLogger().Warn("Failed to initialize WiFi Session V3 service, continuing without it",
                               logger::Err(engine.error()));
    return;
  }
  debugLog("WiFi Session V3 service initialized successfully");
  // Taken before the unique_ptr is moved into `built` at the end. The move changes the owner but
  // not the address, so the pointers handed out here stay valid.
  services::WifiSessionV3Service* wifi = engine->get();
  if (built.monitor) built.monitor->SetWifiSessionService(wifi);
  if (devices) {
    // Holds the plain pointer, not ownership. That works because the engine ends up in Components,
    // which is never destroyed.
    devices->SetWiFiSessionClearCallback([wifi](std::string_view uuid) { return wifi->ClearDeviceSessions(uuid); });
  }
  // Set only after the engine was built. The retention job, the configuration hooks and the
  // sidebar step take null here to mean that there is no Wi-Fi session engine.
  GlobalWifiSessionService = wifi;
  log.Info("使用WiFi Session V3服務（tsdb時序存儲）", {{"data_path", wifi->StorePath()}});
  log.Info("設備服務已連接WiFi會話內存清理功能");
  // This pointer later decides about the Wi-Fi rows: RegisterRouteTable adds them when it is set
  // and logs a warning when it is not.
  built.wifi_session_handler = handlers::NewWifiSessionHandler(wifi, log);
  // Last, because `*engine` is empty afterwards; all uses above go through `wifi`.
  built.wifi_sessions = std::move(*engine);
}

// Step 11: the terminal's limits; a zero setting keeps its default.
void SetLimit(std::chrono::nanoseconds set, std::chrono::milliseconds& field) {
  // Negative settings keep the default too. The cast cuts to whole milliseconds, so a setting of
  // 2.5 ms is stored as 2 ms.
  if (set > std::chrono::nanoseconds::zero()) field = std::chrono::duration_cast<std::chrono::milliseconds>(set);
}

// Starts from the defaults of SSHServiceOptions and replaces those the configuration sets to
// something positive, so an SSH section left at zero gives the service's own limits.
services::SSHServiceOptions TerminalOptions(const config::Config& cfg) {
  services::SSHServiceOptions o;
  SetLimit(cfg.SSH.ConnectTimeout, o.dial_timeout);
  SetLimit(cfg.SSH.HandshakeTimeout, o.handshake_timeout);
  SetLimit(cfg.SSH.TerminalConnectFrameTimeout, o.connect_frame_timeout);
  // Tested before the cast: a negative number turned into size_t would become a huge session
  // limit.
  if (cfg.SSH.TerminalMaxSessions > 0) o.max_sessions = static_cast<size_t>(cfg.SSH.TerminalMaxSessions);
  // The same file as the one step 13 gives the device commands, so the terminal and the commands
  // work with one list of known hosts.
  o.known_hosts = DataPath() + "/ssh_known_hosts";
  return o;
}

// Step 8: a lifetime of the jwt section, or its default with a warning.
nanoseconds Lifetime(const std::string& text, nanoseconds fallback, std::string_view warning) {
  // A missing or malformed value does not stop the server. For example "15" has no unit, so the
  // access token falls back to one hour with a warning, while "0" parses and is returned as zero,
  // not replaced by the default.
  auto parsed = ParseTokenLifetime(text);
  if (parsed) return *parsed;
  RoutesFailureLogger().Warn(warning, {{"config_value", text}, logger::Err(parsed.error())});
  return fallback;
}

// Step 8: the configured secret, else the one kept in the data directory.
std::string SigningSecret(const config::Config& cfg) {
  // A configured secret wins, and then no file is read or created. Without one, failing to read or
  // create the file is fatal: going on would leave the authentication service without a key to
  // sign with.
  if (!cfg.JWT.Secret.empty()) return cfg.JWT.Secret;
  auto secret = LoadOrCreateJWTSecret(DataPath());
  if (!secret) Fatal("Failed to prepare the JWT secret: " + secret.error().What());
  return std::move(*secret);
}

// Step 43: the route table from the rate limiter on, in its order. Each later
// feature adds its rows here, one line each, at its place in the table.
void RegisterRouteTable(RouteTable& t, Components& built) {
  // Copes with missing handlers in two ways. Bind turns a null object into an empty handler, which
  // Add leaves out; groups under an `if` are skipped as a whole. A route whose handler was not
  // built is thus absent, and the server still starts.
  const logger::Logger& log = RoutesLogger();
  handlers::MetricsHandler* metrics = built.metrics.get();

  // Agent registration.
  t.Add("POST", "/controller/register/", Guard::kRegistrationSecret, built.register_device);

  // Agent protocol (rows 8 to 11).
  handlers::ConfigHandler* agent = built.config_handler.get();
  // A poll that the kept checksum answers never leaves the I/O thread.
  const http::RouteOptions poll{.io_thread_check = [agent](http::Context& c) { return agent->ChecksumFromMemory(c); }};
  // The `poll` options capture `agent` even when it is null. The check is not registered in that
  // case, because Bind then gives an empty handler and Add drops the row together with its
  // options.
  t.Add("GET", "/controller/checksum/:uuid/", Guard::kDeviceKey,
        Bind(agent, &handlers::ConfigHandler::GetConfigChecksumInternal), poll);
  // The guard adds no middleware here. The handler decides between device key and operator token,
  // using the `validate_token` callback that Setup gives the configuration handler in step 23.
  t.Add("GET", "/controller/download-config/:uuid/", Guard::kDeviceKeyOrOperator,
        Bind(agent, &handlers::ConfigHandler::DownloadConfigInternal));
  t.Add("POST", "/controller/report-status/:uuid/", Guard::kDeviceKey,
        Bind(agent, &handlers::ConfigHandler::ReportStatusInternal));
  t.Add("POST", "/controller/update-info/:uuid/", Guard::kDeviceKey,
        Bind(agent, &handlers::ConfigHandler::UpdateInfoInternal));

  // Authentication.
  handlers::AuthHandler* auth = built.auth_handler.get();
  // Open to anyone and taking a few fields each: small bodies only.
  const http::RouteOptions small{.body_limit = kSmallPublicBody};
  // Callers of these five rows have no valid access token yet or may have lost it, so no guard
  // stands in front. The small body limit keeps an unknown caller from sending a large body.
  t.Add("POST", "/api/v1/auth/login", Guard::kPublic, Bind(auth, &handlers::AuthHandler::Login), small);
  t.Add("POST", "/api/v1/auth/refresh", Guard::kPublic, Bind(auth, &handlers::AuthHandler::RefreshToken), small);
  t.Add("POST", "/api/v1/auth/logout", Guard::kPublic, Bind(auth, &handlers::AuthHandler::Logout), small);
  t.Add("POST", "/api/v1/auth/forgot-password", Guard::kPublic, Bind(auth, &handlers::AuthHandler::ForgotPassword),
        small);
  t.Add("POST", "/api/v1/auth/reset-password", Guard::kPublic, Bind(auth, &handlers::AuthHandler::ResetPassword),
        small);
  t.Add("GET", "/api/v1/auth/me", Guard::kOperator, Bind(auth, &handlers::AuthHandler::GetCurrentUser));
  // The one row here behind the setup guard, which accepts an operator for completing the
  // first-run setup. With the ordinary guard it would be checked by the middleware of the other
  // operator rows.
  t.Add("POST", "/api/v1/auth/complete-setup", Guard::kOperatorSetup,
        Bind(auth, &handlers::AuthHandler::CompleteInitialSetup));

  // First-run initialization (rows 19 to 21); the WebSocket route decides access itself.
  if (handlers::InitializationHandler* init = built.initialization_handler.get()) {
    using handlers::InitializationHandler;
    // Each of the three rows has a different guard: open, checked by the handler, and operator.
    // Open, because the check has to answer before anybody can log in.
    t.Add("GET", "/api/v1/initialization/check", Guard::kPublic,
          Bind(init, &InitializationHandler::CheckInitialization));
    // No middleware runs before this handler, so Initialize has to decide about access itself
    // before it does any work.
    t.Add("GET", "/api/v1/initialization/initialize", Guard::kHandlerChecksToken,
          Bind(init, &InitializationHandler::Initialize));
    t.Add("POST", "/api/v1/initialization/custom-step", Guard::kOperator,
          Bind(init, &InitializationHandler::AddCustomStep));
    debugLog("Initialization routes registered");
  }

  // Agent checksum under the API prefix (row 22).
  t.Add("GET", "/api/v1/controller/checksum/:uuid/", Guard::kDeviceKey,
        Bind(agent, &handlers::ConfigHandler::GetConfigChecksumOpenWISP), poll);

  // Devices (rows 23 to 36, 51 and 52); the device's configuration and
  // credential rows (37 to 50) join between them with their handlers.
  t.Add("GET", "/api/v1/controller/device/", Guard::kOperator, handlers::ListDevices);
  // These handlers are free functions, so they need no Bind and are never empty. What they work
  // with is set beforehand through calls such as SetMonitorService and SetDeviceServiceHooks, so
  // those belong before the server starts to serve.
  t.Add("GET", "/api/v1/controller/device/stats/", Guard::kOperator, handlers::GetDeviceStats);
  t.Add("POST", "/api/v1/controller/device/bulk-delete", Guard::kOperator, handlers::BulkDeleteDevices);
  t.Add("POST", "/api/v1/controller/device/bulk-reboot", Guard::kOperator, handlers::BulkRebootDevices);
  t.Add("POST", "/api/v1/controller/device/bulk-factory-reset", Guard::kOperator, handlers::BulkFactoryResetDevices);
  t.Add("POST", "/api/v1/controller/device/bulk-unmanage", Guard::kOperator, handlers::BulkUnmanageDevices);
  t.Add("POST", "/api/v1/controller/device/validate-bulk-assign", Guard::kOperator,
        handlers::ValidateBulkAssignToGroup);
  t.Add("GET", "/api/v1/controller/device/:uuid/", Guard::kOperator, handlers::GetDevice);
  t.Add("PUT", "/api/v1/controller/device/:uuid/", Guard::kOperator, handlers::UpdateDevice);
  // PATCH and PUT share one handler.
  t.Add("PATCH", "/api/v1/controller/device/:uuid/", Guard::kOperator, handlers::UpdateDevice);
  t.Add("DELETE", "/api/v1/controller/device/:uuid/", Guard::kOperator, handlers::DeleteDevice);
  t.Add("POST", "/api/v1/controller/device/:uuid/unmanage", Guard::kOperator, handlers::UnmanageDevice);
  t.Add("GET", "/api/v1/controller/device/:uuid/capabilities/", Guard::kOperator, handlers::GetDeviceCapabilities);
  t.Add("DELETE", "/api/v1/controller/device/cleanup", Guard::kOperator, handlers::CleanupDevice);
  // Rows 37 to 49: the device's configuration (row 44 by the validation handler when there is one).
  if (agent != nullptr) {
    using handlers::ConfigHandler;
    // `agent` is null when step 23 threw before the handler was made. The whole block is then
    // skipped, including the validation row, even if the validation handler itself exists.
    t.Add("GET", "/api/v1/controller/device/:uuid/config/", Guard::kOperator,
          Bind(agent, &ConfigHandler::GetDeviceConfig));
    t.Add("PUT", "/api/v1/controller/device/:uuid/config/", Guard::kOperator,
          Bind(agent, &ConfigHandler::UpdateDeviceConfig));
    t.Add("POST", "/api/v1/controller/device/:uuid/config/apply/", Guard::kOperator,
          Bind(agent, &ConfigHandler::ApplyConfig));
    t.Add("GET", "/api/v1/controller/device/:uuid/config/history/", Guard::kOperator,
          Bind(agent, &ConfigHandler::GetConfigHistory));
    t.Add("DELETE", "/api/v1/controller/device/:uuid/config/history/:id/", Guard::kOperator,
          Bind(agent, &ConfigHandler::DeleteConfigHistory));
    t.Add("POST", "/api/v1/controller/device/:uuid/config/history/batch-delete/", Guard::kOperator,
          Bind(agent, &ConfigHandler::BatchDeleteConfigHistory));
    t.Add("POST", "/api/v1/controller/device/:uuid/config/preview/", Guard::kOperator,
          Bind(agent, &ConfigHandler::PreviewConfig));
    // One of the two branches runs, so the path is registered once. The validation handler goes
    // first because its service also knows the device capabilities; the plain handler keeps the
    // route available without it.
    if (handlers::ConfigValidationHandler* v = built.config_validation_handler.get()) {
      t.Add("POST", "/api/v1/controller/device/:uuid/config/validate/", Guard::kOperator,
            Bind(v, &handlers::ConfigValidationHandler::ValidateDeviceConfig));
    } else {
      t.Add("POST", "/api/v1/controller/device/:uuid/config/validate/", Guard::kOperator,
            Bind(agent, &ConfigHandler::ValidateConfig));
    }
    t.Add("POST", "/api/v1/controller/device/:uuid/config/rollback/", Guard::kOperator,
          Bind(agent, &ConfigHandler::RollbackConfig));
    t.Add("POST", "/api/v1/controller/device/:uuid/apply-template/", Guard::kOperator,
          Bind(agent, &ConfigHandler::ApplyTemplate));
    t.Add("PUT", "/api/v1/controller/device/:uuid/config/template-order/", Guard::kOperator,
          Bind(agent, &ConfigHandler::UpdateTemplateOrder));
    t.Add("GET", "/api/v1/controller/device/:uuid/config/conflicts/", Guard::kOperator,
          Bind(agent, &ConfigHandler::GetTemplateConflicts));
    t.Add("POST", "/api/v1/controller/device/:uuid/config/preview-detailed/", Guard::kOperator,
          Bind(agent, &ConfigHandler::PreviewConfigDetailed));
  }
  handlers::CredentialHandler* creds = built.credential_handler.get();
  // Answered by the credential handler although the path belongs to the device; the list of stored
  // credentials is further down with the same handler.
  t.Add("GET", "/api/v1/controller/device/:uuid/credentials/", Guard::kOperator,
        Bind(creds, &handlers::CredentialHandler::GetDeviceCredentials));
  t.Add("POST", "/api/v1/controller/device/:uuid/reboot/", Guard::kOperator, handlers::RebootDevice);
  t.Add("POST", "/api/v1/controller/device/:uuid/factory-reset/", Guard::kOperator, handlers::FactoryResetDevice);

  // Templates (rows 53 to 64); the two import routes take files of up to 32 MiB.
  const http::RouteOptions import_limit{.body_limit = handlers::kImportBodyLimit,
                                        .too_large_body = R"({"error":"import file too large"})"};
  // Tested apart from `agent`: step 23 makes the template handler first, so it can exist when the
  // configuration handler does not.
  if (handlers::TemplateHandler* tpl = built.template_handler.get()) {
    using handlers::TemplateHandler;
    t.Add("GET", "/api/v1/controller/template/", Guard::kOperator, Bind(tpl, &TemplateHandler::ListTemplates));
    t.Add("GET", "/api/v1/controller/template/tags/", Guard::kOperator, Bind(tpl, &TemplateHandler::GetTemplateTags));
    // A download started from a plain link cannot carry an Authorization header, so this row also
    // accepts the token in the query. The group export, the firmware image and the log download
    // use the same guard.
    t.Add("GET", "/api/v1/controller/template/export/", Guard::kOperatorQueryToken,
          Bind(tpl, &TemplateHandler::ExportTemplates));
    // Takes the raised limit and the JSON answer for files over it. The group import below uses
    // the same options object, so a change to it affects both.
    t.Add("POST", "/api/v1/controller/template/import/", Guard::kOperator, Bind(tpl, &TemplateHandler::ImportTemplates),
          import_limit);
    t.Add("POST", "/api/v1/controller/template/", Guard::kOperator, Bind(tpl, &TemplateHandler::CreateTemplate));
    t.Add("POST", "/api/v1/controller/template/convert-uci", Guard::kOperator,
          Bind(tpl, &TemplateHandler::ConvertToUCI));
    t.Add("GET", "/api/v1/controller/template/:id/", Guard::kOperator, Bind(tpl, &TemplateHandler::GetTemplate));
    t.Add("PUT", "/api/v1/controller/template/:id/", Guard::kOperator, Bind(tpl, &TemplateHandler::UpdateTemplate));
    t.Add("DELETE", "/api/v1/controller/template/:id/", Guard::kOperator, Bind(tpl, &TemplateHandler::DeleteTemplate));
    t.Add("POST", "/api/v1/controller/template/:id/clone/", Guard::kOperator,
          Bind(tpl, &TemplateHandler::CloneTemplate));
    t.Add("POST", "/api/v1/controller/template/:id/preview/", Guard::kOperator,
          Bind(tpl, &TemplateHandler::PreviewTemplate));
  }

  // Template configuration validation (row 64).
  if (handlers::ConfigValidationHandler* v = built.config_validation_handler.get()) {
    // The validation handler's rows are spread over three places of the table, each with its own
    // test of the same pointer: this one, the device validation row above and the batch rows
    // below.
    t.Add("POST", "/api/v1/controller/template/:id/config/validate/", Guard::kOperator,
          Bind(v, &handlers::ConfigValidationHandler::ValidateTemplateConfig));
  }

  // Device groups (rows 65 to 75).
  t.Add("GET", "/api/v1/controller/group/", Guard::kOperator, handlers::ListDeviceGroups);
  t.Add("POST", "/api/v1/controller/group/", Guard::kOperator, handlers::CreateDeviceGroup);
  t.Add("GET", "/api/v1/controller/group/export/", Guard::kOperatorQueryToken, handlers::ExportGroups);
  // Shares `import_limit` with the template import, including its error text.
  t.Add("POST", "/api/v1/controller/group/import/", Guard::kOperator, handlers::ImportGroups, import_limit);
  t.Add("GET", "/api/v1/controller/group/:uuid/", Guard::kOperator, handlers::GetDeviceGroup);
  t.Add("PUT", "/api/v1/controller/group/:uuid/", Guard::kOperator, handlers::UpdateDeviceGroup);
  t.Add("DELETE", "/api/v1/controller/group/:uuid/", Guard::kOperator, handlers::DeleteDeviceGroup);
  t.Add("POST", "/api/v1/controller/group/:uuid/devices/", Guard::kOperator, handlers::AddDevicesToGroup);
  t.Add("DELETE", "/api/v1/controller/group/:uuid/devices/", Guard::kOperator, handlers::RemoveDevicesFromGroup);
  t.Add("GET", "/api/v1/controller/group/:uuid/devices/", Guard::kOperator, handlers::GetGroupDevices);
  t.Add("POST", "/api/v1/controller/group/:uuid/apply-templates/", Guard::kOperator, handlers::ApplyGroupTemplates);

  // Access credentials (rows 76 to 82).
  using handlers::CredentialHandler;
  // Step 24 makes Setup return without an engine when this handler is missing, so in a running
  // server the rows are there; Bind still covers a null pointer.
  t.Add("GET", "/api/v1/controller/credential/", Guard::kOperator, Bind(creds, &CredentialHandler::ListCredentials));
  t.Add("POST", "/api/v1/controller/credential/", Guard::kOperator, Bind(creds, &CredentialHandler::CreateCredential));
  t.Add("GET", "/api/v1/controller/credential/:uuid/", Guard::kOperator,
        Bind(creds, &CredentialHandler::GetCredential));
  t.Add("PUT", "/api/v1/controller/credential/:uuid/", Guard::kOperator,
        Bind(creds, &CredentialHandler::UpdateCredential));
  t.Add("DELETE", "/api/v1/controller/credential/:uuid/", Guard::kOperator,
        Bind(creds, &CredentialHandler::DeleteCredential));
  t.Add("POST", "/api/v1/controller/credential/:uuid/apply/", Guard::kOperator,
        Bind(creds, &CredentialHandler::ApplyCredential));
  t.Add("GET", "/api/v1/controller/credential/:uuid/devices/", Guard::kOperator,
        Bind(creds, &CredentialHandler::GetCredentialDevices));

  // Configuration status and batch operations (rows 83 to 89).
  t.Add("POST", "/api/v1/config/report-status/", Guard::kDeviceKey,
        Bind(agent, &handlers::ConfigHandler::ReportConfigStatus));
  // The status report above stands outside this test because Bind already drops it for a null
  // `agent`. The batch rows are for operators, while the report comes from a device and is checked
  // by its key in the handler.
  if (agent != nullptr) {
    t.Add("POST", "/api/v1/controller/config/batch/apply/", Guard::kOperator,
          Bind(agent, &handlers::ConfigHandler::BatchApplyConfig));
    t.Add("POST", "/api/v1/controller/config/batch/validate/", Guard::kOperator,
          Bind(agent, &handlers::ConfigHandler::BatchValidateConfig));
  }
  if (handlers::ConfigValidationHandler* v = built.config_validation_handler.get()) {
    using handlers::ConfigValidationHandler;
    // A path of its own, "batch-validate/", beside "batch/validate/" above: the two are separate
    // routes answered by different handlers.
    t.Add("POST", "/api/v1/controller/config/batch-validate/", Guard::kOperator,
          Bind(v, &ConfigValidationHandler::BatchValidateConfigs));
    t.Add("GET", "/api/v1/controller/config/validation-rules/", Guard::kOperator,
          Bind(v, &ConfigValidationHandler::GetValidationRules));
    t.Add("POST", "/api/v1/controller/device/:uuid/config/preview-with-validation/", Guard::kOperator,
          Bind(v, &ConfigValidationHandler::PreviewConfigWithValidation));
    t.Add("PUT", "/api/v1/controller/device/:uuid/config/update-with-validation/", Guard::kOperator,
          Bind(v, &ConfigValidationHandler::UpdateConfigWithValidation));
  }

  // Agent protocol, authentication, first-run initialization, devices,
  // templates, groups, credentials, configuration, monitoring: CALL POINTS
  // (rows 7 to 95) with their services.
  //   After the three initialization rows: debugLog("Initialization routes registered").
  // Monitoring (rows 90 to 95): the operator's reads and the agents' metric
  // post, guarded by the device key.
  {
    using handlers::MonitorHandler;
    // The braces keep the short names of this group from clashing with those of other groups. A
    // null `mon` needs no test here: Bind gives an empty handler for each row and Add leaves it
    // out.
    MonitorHandler* mon = built.monitor_handler.get();
    t.Add("GET", "/api/v1/monitoring/dashboard/", Guard::kOperator, Bind(mon, &MonitorHandler::GetDashboard));
    t.Add("GET", "/api/v1/monitoring/device/", Guard::kOperator, Bind(mon, &MonitorHandler::ListDeviceMonitoring));
    t.Add("GET", "/api/v1/monitoring/device/:uuid/", Guard::kOperator, Bind(mon, &MonitorHandler::GetDeviceMonitoring));
    // The same path as the read above, but called by devices. The guard adds no middleware, so the
    // handler itself has to compare the device key before it stores anything.
    t.Add("POST", "/api/v1/monitoring/device/:uuid/", Guard::kDeviceKey,
          Bind(mon, &MonitorHandler::CollectDeviceMetrics),
          http::RouteOptions{.body_limit = handlers::kMonitoringBodyLimit,
                             .too_large_body = R"({"error":"Monitoring data too large"})"});
    t.Add("GET", "/api/v1/monitoring/device/:uuid/charts/", Guard::kOperator,
          Bind(mon, &MonitorHandler::GetDeviceCharts));
    t.Add("GET", "/api/v1/monitoring/device/:uuid/interfaces/", Guard::kOperator,
          Bind(mon, &MonitorHandler::GetDeviceInterfaces));
  }
  // Wi-Fi sessions (rows 96 to 104), only with the Wi-Fi session service.
  if (handlers::WifiSessionHandler* wifi = built.wifi_session_handler.get()) {
    using handlers::WifiSessionHandler;
    // Sessions and clients are two views served by one handler: "wifi-session" rows address a
    // session by id, "wifi-clients" rows address a client by its MAC, and the device rows narrow
    // the sessions to one device.
    t.Add("GET", "/api/v1/monitoring/wifi-session/", Guard::kOperator,
          Bind(wifi, &WifiSessionHandler::GetWifiSessions));
    t.Add("GET", "/api/v1/monitoring/wifi-session/:id/trends", Guard::kOperator,
          Bind(wifi, &WifiSessionHandler::GetSessionTrends));
    t.Add("GET", "/api/v1/monitoring/device/:uuid/wifi-session/active/", Guard::kOperator,
          Bind(wifi, &WifiSessionHandler::GetDeviceWifiSessions));
    t.Add("GET", "/api/v1/monitoring/device/:uuid/wifi-session/stats/", Guard::kOperator,
          Bind(wifi, &WifiSessionHandler::GetDeviceWifiSessionStats));
    t.Add("DELETE", "/api/v1/monitoring/wifi-session/:id/", Guard::kOperator,
          Bind(wifi, &WifiSessionHandler::DeleteWifiSession));
    t.Add("GET", "/api/v1/monitoring/wifi-clients/", Guard::kOperator, Bind(wifi, &WifiSessionHandler::GetWifiClients));
    t.Add("GET", "/api/v1/monitoring/wifi-clients/:mac/", Guard::kOperator,
          Bind(wifi, &WifiSessionHandler::GetWifiClient));
    t.Add("GET", "/api/v1/monitoring/wifi-clients/:mac/trends", Guard::kOperator,
          Bind(wifi, &WifiSessionHandler::GetClientHistoryTrends));
    t.Add("DELETE", "/api/v1/monitoring/wifi-clients/:mac/", Guard::kOperator,
          Bind(wifi, &WifiSessionHandler::DeleteWifiClient));
  } else {
    // Uses the logger without a rate limit. In the burst of entries during the build the limited
    // one could drop the only hint why these paths answer 404.
    RoutesFailureLogger().Warn("WiFi Session routes not registered - service unavailable");
  }
  // Alerts (rows 105 to 111): "stats/" stands before ":id".
  if (handlers::AlertHandler* alerts = built.alert_handler.get()) {
    using handlers::AlertHandler;
    t.Add("GET", "/api/v1/monitoring/alerts/", Guard::kOperator, Bind(alerts, &AlertHandler::GetAlerts));
    t.Add("GET", "/api/v1/monitoring/alerts/stats/", Guard::kOperator, Bind(alerts, &AlertHandler::GetAlertStats));
    t.Add("GET", "/api/v1/monitoring/alerts/:id/", Guard::kOperator, Bind(alerts, &AlertHandler::GetAlert));
    // Acknowledging and clearing are PUT requests on paths of their own, so the client names the
    // action in the path.
    t.Add("PUT", "/api/v1/monitoring/alerts/:id/acknowledge/", Guard::kOperator,
          Bind(alerts, &AlertHandler::AcknowledgeAlert));
    t.Add("PUT", "/api/v1/monitoring/alerts/:id/clear/", Guard::kOperator, Bind(alerts, &AlertHandler::ClearAlert));
    t.Add("DELETE", "/api/v1/monitoring/alerts/:id/", Guard::kOperator, Bind(alerts, &AlertHandler::DeleteAlert));
    t.Add("GET", "/api/v1/monitoring/alerts/:id/history/", Guard::kOperator,
          Bind(alerts, &AlertHandler::GetAlertHistory));
  }
  // Notifications (rows 112 to 119): the fixed paths win over ":id".
  if (handlers::NotificationHandler* n = built.notification_handler.get()) {
    using handlers::NotificationHandler;
    t.Add("GET", "/api/v1/notifications/", Guard::kOperator, Bind(n, &NotificationHandler::GetNotifications));
    t.Add("POST", "/api/v1/notifications/", Guard::kOperator, Bind(n, &NotificationHandler::CreateNotification));
    t.Add("GET", "/api/v1/notifications/stats/", Guard::kOperator, Bind(n, &NotificationHandler::GetNotificationStats));
    t.Add("GET", "/api/v1/notifications/:id/", Guard::kOperator, Bind(n, &NotificationHandler::GetNotification));
    t.Add("PUT", "/api/v1/notifications/:id/read/", Guard::kOperator, Bind(n, &NotificationHandler::MarkAsRead));
    t.Add("PUT", "/api/v1/notifications/read-all/", Guard::kOperator, Bind(n, &NotificationHandler::MarkAllAsRead));
    t.Add("DELETE", "/api/v1/notifications/:id/", Guard::kOperator, Bind(n, &NotificationHandler::DeleteNotification));
    // "clear-all/" has the same shape as ":id/" under DELETE, as "read-all/" would under PUT
    // without its suffix. A router that tried the parameter first would take "clear-all" for an
    // id.
    t.Add("DELETE", "/api/v1/notifications/clear-all/", Guard::kOperator,
          Bind(n, &NotificationHandler::ClearAllNotifications));
  }

  // Device debug view.
  t.Add("GET", "/api/v1/debug/device/:uuid", Guard::kOperator, DeviceDebugView(database::DB()));

  // Firmware (rows 121 to 148).
  if (handlers::FirmwareHandler* fw = built.firmware_handler.get()) {
    using handlers::FirmwareHandler;
    // The common prefix of the firmware rows; the upgrade block below has its own copy because
    // either block may be skipped.
    const std::string g = "/api/v1/firmware-upgrader";
    t.Add("GET", g + "/category/", Guard::kOperator, Bind(fw, &FirmwareHandler::ListCategories));
    t.Add("POST", g + "/category/", Guard::kOperator, Bind(fw, &FirmwareHandler::CreateCategory));
    t.Add("GET", g + "/category/:id/", Guard::kOperator, Bind(fw, &FirmwareHandler::GetCategory));
    t.Add("PUT", g + "/category/:id/", Guard::kOperator, Bind(fw, &FirmwareHandler::UpdateCategory));
    t.Add("DELETE", g + "/category/:id/", Guard::kOperator, Bind(fw, &FirmwareHandler::DeleteCategory));
    t.Add("GET", g + "/build/", Guard::kOperator, Bind(fw, &FirmwareHandler::ListBuilds));
    t.Add("POST", g + "/build/", Guard::kOperator, Bind(fw, &FirmwareHandler::CreateBuild));
    t.Add("GET", g + "/build/:id/", Guard::kOperator, Bind(fw, &FirmwareHandler::GetBuild));
    t.Add("PUT", g + "/build/:id/", Guard::kOperator, Bind(fw, &FirmwareHandler::UpdateBuild));
    t.Add("DELETE", g + "/build/:id/", Guard::kOperator, Bind(fw, &FirmwareHandler::DeleteBuild));
    t.Add("GET", g + "/build/:id/image/", Guard::kOperator, Bind(fw, &FirmwareHandler::ListImages));
    // Images stream through a private spool file, never whole in memory; the
    // limit leaves room for the form around the file part.
    const auto limit = static_cast<size_t>(std::max<int64_t>(fw->MaxUploadBytes(), 0)) + (size_t{1} << 20);
    // With a configured maximum of 100 MiB the limit is 101 MiB; a negative maximum counts as 0
    // and leaves 1 MiB. The long read timeout gives a slow upload of a large image up to 30
    // minutes, and spooling keeps its body out of memory.
    t.Add("POST", g + "/build/:id/image/", Guard::kOperator, Bind(fw, &FirmwareHandler::UploadImage),
          http::RouteOptions{.body_limit = limit, .read_timeout = std::chrono::minutes(30), .spool_body = true});
    t.Add("GET", g + "/build/:id/image/:image_id/", Guard::kOperator, Bind(fw, &FirmwareHandler::GetImage));
    // The query token lets a browser fetch the image from a link. The write timeout of five
    // minutes is there for a slow client taking a large file.
    t.Add("GET", g + "/build/:id/image/:image_id/download/", Guard::kOperatorQueryToken,
          Bind(fw, &FirmwareHandler::DownloadImage), http::RouteOptions{.write_timeout = std::chrono::minutes(5)});
    t.Add("DELETE", g + "/build/:id/image/:image_id/", Guard::kOperator, Bind(fw, &FirmwareHandler::DeleteImage));
    t.Add("GET", g + "/device/:id/firmware/", Guard::kOperator, Bind(fw, &FirmwareHandler::GetDeviceFirmware));
    t.Add("PUT", g + "/device/:id/firmware/", Guard::kOperator, Bind(fw, &FirmwareHandler::UpdateDeviceFirmware));
  }
  // Upgrades have a handler and service of their own, so this block is tested separately from the
  // firmware images, although both share the path prefix.
  if (handlers::FirmwareUpgradeHandler* up = built.firmware_upgrade_handler.get()) {
    using handlers::FirmwareUpgradeHandler;
    const std::string g = "/api/v1/firmware-upgrader";
    // Starts from an image, while the other ways of starting an upgrade go through
    // "upgrade-operation/". It is in this block because the upgrade handler answers it.
    t.Add("POST", g + "/image/:id/batch-upgrade/", Guard::kOperator,
          Bind(up, &FirmwareUpgradeHandler::StartBatchUpgradeFromImage));
    t.Add("GET", g + "/upgrade-operation/", Guard::kOperator, Bind(up, &FirmwareUpgradeHandler::ListUpgradeOperations));
    t.Add("POST", g + "/upgrade-operation/", Guard::kOperator,
          Bind(up, &FirmwareUpgradeHandler::CreateUpgradeOperation));
    t.Add("GET", g + "/upgrade-operation/:id/", Guard::kOperator,
          Bind(up, &FirmwareUpgradeHandler::GetUpgradeOperation));
    t.Add("DELETE", g + "/upgrade-operation/:id/", Guard::kOperator,
          Bind(up, &FirmwareUpgradeHandler::DeleteUpgradeOperation));
    t.Add("POST", g + "/upgrade-operation/:id/cancel/", Guard::kOperator,
          Bind(up, &FirmwareUpgradeHandler::CancelUpgradeOperation));
    t.Add("POST", g + "/upgrade-operation/:id/retry/", Guard::kOperator,
          Bind(up, &FirmwareUpgradeHandler::RetryUpgradeOperation));
    // Lists the operations of one device. The device comes under the firmware prefix here, beside
    // the two firmware rows of the device above.
    t.Add("GET", g + "/device/:id/upgrade-operation/", Guard::kOperator,
          Bind(up, &FirmwareUpgradeHandler::ListDeviceUpgradeOperations));
    t.Add("GET", g + "/queue-stats/", Guard::kOperator, Bind(up, &FirmwareUpgradeHandler::GetQueueStats));
    t.Add("POST", g + "/check-eligibility/", Guard::kOperator,
          Bind(up, &FirmwareUpgradeHandler::CheckUpgradeEligibility));
    t.Add("GET", g + "/upgrade-statuses/", Guard::kOperator, Bind(up, &FirmwareUpgradeHandler::GetUpgradeStatuses));
  }

  // Discovery (rows 149 to 160).
  RegisterDiscoveryRoutes(t);

  // Settings (rows 161 to 176).
  {
    using handlers::SettingsHandler;
    SettingsHandler* h = built.settings_handler.get();
    t.Add("GET", "/api/v1/settings/user", Guard::kOperator, Bind(h, &SettingsHandler::GetUserSettings));
    t.Add("PUT", "/api/v1/settings/user", Guard::kOperator, Bind(h, &SettingsHandler::UpdateUserSettings));
    // The avatar comes in the request body, so this row has its own body limit; the other settings
    // rows keep the engine's default options.
    t.Add("POST", "/api/v1/settings/user/avatar", Guard::kOperator, Bind(h, &SettingsHandler::UpdateUserAvatar),
          http::RouteOptions{.body_limit = handlers::kAvatarBodyLimit});
    t.Add("PUT", "/api/v1/settings/user/password", Guard::kOperator, Bind(h, &SettingsHandler::UpdateUserPassword));
    t.Add("GET", "/api/v1/settings/system", Guard::kOperator, Bind(h, &SettingsHandler::GetSystemSettings));
    t.Add("PUT", "/api/v1/settings/system", Guard::kOperator, Bind(h, &SettingsHandler::UpdateSystemSettings));
    t.Add("GET", "/api/v1/settings/system/defaults", Guard::kOperator, Bind(h, &SettingsHandler::GetSystemDefaults));
    t.Add("POST", "/api/v1/settings/system/test-smtp", Guard::kOperator, Bind(h, &SettingsHandler::TestSMTPConfig));
    t.Add("GET", "/api/v1/settings/system/network-interfaces", Guard::kOperator,
          Bind(h, &SettingsHandler::GetNetworkInterfaces));
    t.Add("GET", "/api/v1/settings/retention", Guard::kOperator, Bind(h, &SettingsHandler::GetDataRetentionPolicies));
    t.Add("PUT", "/api/v1/settings/retention", Guard::kOperator,
          Bind(h, &SettingsHandler::UpdateDataRetentionPolicies));
    t.Add("GET", "/api/v1/settings/ssh-keys", Guard::kOperator, Bind(h, &SettingsHandler::GetSSHKeys));
    t.Add("POST", "/api/v1/settings/ssh-keys", Guard::kOperator, Bind(h, &SettingsHandler::GenerateSSHKey));
    t.Add("POST", "/api/v1/settings/ssh-keys/preview", Guard::kOperator, Bind(h, &SettingsHandler::PreviewSSHKey));
    t.Add("DELETE", "/api/v1/settings/ssh-keys/:id", Guard::kOperator, Bind(h, &SettingsHandler::DeleteSSHKey));
    t.Add("POST", "/api/v1/settings/ssh-keys/fingerprint", Guard::kOperator,
          Bind(h, &SettingsHandler::GetSSHKeyFingerprint));
  }
  // The log console (rows 177 to 182).
  {
    using handlers::LogStreamHandler;
    LogStreamHandler* h = built.log_stream_handler.get();
    t.Add("GET", "/api/v1/logs/level", Guard::kOperator, Bind(h, &LogStreamHandler::GetLogLevel));
    t.Add("PUT", "/api/v1/logs/level", Guard::kOperator, Bind(h, &LogStreamHandler::SetLogLevel));
    t.Add("GET", "/api/v1/logs/recent", Guard::kOperator, Bind(h, &LogStreamHandler::GetRecentLogs));
    t.Add("POST", "/api/v1/logs/save", Guard::kOperator, Bind(h, &LogStreamHandler::SaveLogs));
    t.Add("GET", "/api/v1/logs/stats", Guard::kOperator, Bind(h, &LogStreamHandler::GetLogStats));
    // The only log row that takes the token from the query, again for a download by link. The
    // WebSocket of the log console is not here: step 12 added it to the early routes.
    t.Add("GET", "/api/v1/logs/download/:filename", Guard::kOperatorQueryToken,
          Bind(h, &LogStreamHandler::DownloadLogs));
  }

  log.Debug("註冊系統指標端點");
  // The three metrics rows need an operator, since they describe the inside of the server. The
  // health status below is open, so a probe without an account can ask for it.
  t.Add("GET", "/api/v1/metrics/system", Guard::kOperator, Bind(metrics, &handlers::MetricsHandler::GetSystemMetrics));
  t.Add("GET", "/api/v1/metrics/requests", Guard::kOperator,
        Bind(metrics, &handlers::MetricsHandler::GetRequestMetrics));
  t.Add("GET", "/api/v1/metrics/database", Guard::kOperator,
        Bind(metrics, &handlers::MetricsHandler::GetDatabaseMetrics));
  t.Add("GET", "/api/v1/health/status", Guard::kPublic, Bind(metrics, &handlers::MetricsHandler::GetHealthStatus));
}

// Lists the engine's own routes, not the rows of the table, so it shows what was really
// registered: a row left out for a missing handler or guard does not appear. In packaged mode it
// returns before the list is copied.
void DumpRoutes(const http::Engine& engine) {
  if (logger::IsPackaged()) return;
  const std::vector<http::RouteInfo> routes = engine.Routes();
  debugLog("=== All registered routes ===");
  debugLog("Total routes count: {}", routes.size());
  for (const auto& r : routes) {
    debugLog("{} {}", r.method, r.path);
    // These routes are printed a second time with a mark, so they stand out in a list of well over
    // a hundred lines.
    if (r.path.find("initialization") != std::string::npos) {
      debugLog("*** Found initialization route: {} {} ***", r.method, r.path);
    }
  }
  debugLog("=== End of routes list ===");
}

// Both loggers come from here and differ only in the limit: 5 entries per 10 seconds, or zero for
// interval and burst, which turns the limit off. They share the module name, so a search by module
// finds the entries of both.
logger::Logger NewRoutesLogger(bool rate_limited) {
  const std::string_view level = logger::IsPackaged() ? "INFO" : "DEBUG";
  return logger::NewModuleLogger({.module = "routes.setup",
                                  .global_level = level,
                                  .own_level = level,
                                  .slow_query_ms = 3000,
                                  .rate_interval = rate_limited ? std::chrono::seconds(10) : std::chrono::seconds(0),
                                  .rate_burst = rate_limited ? 5 : 0,
                                  .sensitive = {"password", "secret", "token", "key"}});
}

}  // namespace

// Made on the first call, when the packaged mode is read; a later change of that mode does not
// change the level of this logger.
const logger::Logger& RoutesLogger() {
  static const logger::Logger log = NewRoutesLogger(true);
  return log;
}

// A separate object with no limit set. Use it for a failure that Setup survives, where a dropped
// entry would leave a missing feature unexplained.
const logger::Logger& RoutesFailureLogger() {
  static const logger::Logger log = NewRoutesLogger(false);
  return log;
}

// Must run before the first route is added, because a route takes the middlewares that stand at
// that moment. The order of the calls is the order in which a request passes them.
void InstallGlobalChain(http::Engine& engine, const logger::Logger& log, handlers::MetricsHandler& metrics) {
  // Built one after the other: each announces itself as it is made.
  engine.Use(middleware::Logger(log));
  engine.Use(middleware::Recovery(log));
  engine.Use(middleware::CORS(log));
  engine.Use(middleware::RequestID(log));
  engine.Use(metrics.MetricsMiddleware());
  // Last of this chain, so it sits closest to the handler on the early routes; on later routes the
  // rate limiter of step 32 comes after it.
  engine.Use(middleware::StorageFull());
}

// The line is put together first and sent in one call, so output of other threads does not land in
// the middle of it. It goes straight to descriptor 1, past the buffer of stdio, and a write error
// is ignored. The test for packaged mode is in debugLog, not here.
void WriteRoutesLine(std::string_view text) {
  std::string line = "[ROUTES] ";
  line.append(text);
  line.push_back('\n');
  core::WriteAll(1, line);
}

// Failures end in one of three ways. Fatal throws for what the server must not start without, a
// null return follows a missing core service that came out null, and the rest is logged and the
// start goes on with less. What was already stored in `built` stays there in all three cases. The
// steps depend on each other through that object, so moving one can hand a null pointer to the
// next.
std::unique_ptr<http::Engine> Setup(const config::Config& cfg) {
  const logger::Logger& log = RoutesLogger();
  Components& built = Built();

  // 1.
  const auto start = std::chrono::steady_clock::now();
  // The wall clock is for the log entry; the duration in step 45 is taken from the steady clock
  // read above.
  const core::TimePoint start_time = core::Now();
  log.Audit("開始初始化路由系統",
            {{"config_log_level", cfg.Log.Level}, {"server_address", cfg.Server.Address}, {"start_time", start_time}});
  // Every component names a request's client by the same rule.
  if (auto st = utils::SetTrustedProxies(cfg.Server.TrustedProxies); !st) Fatal(st.error().What());

  // 2.
  debugLog("Initializing WebSocket Hub...");
  // Early, because step 34 fetches this hub through GlobalWebSocketHub for the notifications.
  services::InitWebSocketHub(log);

  // 3. From here on the process's stdout and stderr pass through the capture.
  debugLog("Initializing Log Stream service...");
  built.log_stream = services::NewLogStreamService(log);
  // Step 12 builds the log handler over this pointer. `built` keeps the ownership.
  GlobalLogStreamService = built.log_stream.get();

  // 4.
  const std::string mode = cfg.Log.Level == "debug" ? "debug" : "release";
  // Any level other than "debug" gives "release". The text serves the log here and in step 45; the
  // engine is made without it.
  log.Info("HTTP engine mode set", {{"mode", mode}, {"log_level", cfg.Log.Level}});
  auto engine = std::make_unique<http::Engine>();

  // 5.
  orm::DB& db = database::DB();
  // Checked before the metrics handler gets a pointer to the connection, which it needs for its
  // whole life.
  if (!db.Valid()) Fatal("database.DB is nil when creating MetricsHandler");
  built.metrics = handlers::NewMetricsHandler(&db);

  // 6.
  log.Debug("註冊全局中間件");
  // Before step 10: the early routes would otherwise be served without logging, recovery and the
  // rest of the chain.
  InstallGlobalChain(*engine, log, *built.metrics);

  // 7. The file's e-mail section names no encryption, so it takes the STARTTLS path.
  log.Debug("初始化郵件服務");
  services::EmailConfig email_config;
  email_config.SMTPHost = cfg.Email.SMTPHost;
  email_config.SMTPPort = cfg.Email.SMTPPort;
  email_config.SMTPUser = cfg.Email.SMTPUser;
  email_config.SMTPPassword = cfg.Email.SMTPPassword;
  email_config.FromAddress = cfg.Email.FromAddress;
  email_config.FromName = cfg.Email.FromName;
  email_config.CAFile = cfg.Email.CAFile;
  // Starts with the values of the configuration file. The settings repository does not exist yet;
  // step 30 connects it and asks for the stored e-mail settings.
  built.email = services::NewEmailService(email_config, log);
  // Logs host, port and sender; the user name and the password are left out.
  log.Info(
      "郵件服務初始化完成",
      {{"smtp_host", cfg.Email.SMTPHost}, {"smtp_port", cfg.Email.SMTPPort}, {"from_address", cfg.Email.FromAddress}});

  // 8.
  log.Debug("初始化認證服務");
  // The defaults are one hour for access and 168 hours, seven days, for refresh. Both are starting
  // values only: step 29 replaces them when the stored settings hold usable ones.
  const nanoseconds access = Lifetime(cfg.JWT.AccessTokenExpiry, hours(1), "解析訪問令牌過期時間失敗，使用默認值");
  const nanoseconds refresh = Lifetime(cfg.JWT.RefreshTokenExpiry, hours(168), "解析刷新令牌過期時間失敗，使用默認值");
  // Fetched once and given to the authentication service. Step 29 may change the lifetimes later,
  // but the secret stays as it is here.
  const std::string secret = SigningSecret(cfg);
  built.auth_config = services::AuthConfig{access, refresh};
  built.auth = services::NewAuthService(db, secret, built.email, built.auth_config, log);
  // Filled by position, in the order of the fields of Guards. The first three have the same type,
  // and so have the last two, so swapping two of them would compile and put the wrong check in
  // front of the routes.
  built.guards = Guards{middleware::AuthMiddleware(built.auth, log), middleware::SetupAuthMiddleware(built.auth, log),
                        middleware::AuthMiddlewareWithQuery(built.auth, log),
                        middleware::HeaderTokenHeadCheck(built.auth), middleware::QueryTokenHeadCheck(built.auth)};
  log.Info("認證服務初始化完成", {{"access_token_expiry", access}, {"refresh_token_expiry", refresh}});

  // 9. The initial account is a deployment setting, never logged.
  log.Debug("檢查並創建默認管理員用戶");
  // Has to come before the next call, which takes no arguments and so must find the account data
  // already in the service.
  built.auth->SetInitialAdminAccount(cfg.Auth.InitialAdminPassword, cfg.Auth.InitialAdminEmail);
  // A failure is logged and the start goes on, because the accounts of an existing installation
  // may still work.
  if (auto st = built.auth->CreateDefaultAdminUser(); !st) {
    log.Error("創建默認管理員用戶失敗", {logger::Err(st.error())});
  } else {
    log.Debug("默認管理員用戶檢查完成");
  }

  // 10. The early routes, outside the rate limiter.
  RouteTable early(*engine, built.guards);
  // The banner is built from memory: it never leaves the I/O thread.
  early.Add("GET", "/", Guard::kPublic, RootBanner,
            http::RouteOptions{.io_thread_check = [](http::Context&) { return true; }});
  // The probe runs on a connection of its own and waits for no lease: with
  // every worker busy behind the pool, "/health" still answers.
  early.Add("GET", "/health", Guard::kPublic, handlers::HealthOn(db),
            http::RouteOptions{.io_thread_check = [](http::Context&) { return true; }});
  // Added before step 32, so the rows of this table are not counted by the rate limiter. A route
  // keeps the chain it was added with, even when the engine gets another middleware afterwards.
  early.Add("GET", "/api/v1/version", Guard::kPublic, handlers::GetVersion);
  // A browser cannot set an Authorization header on a WebSocket handshake, so the token may come
  // in the query. The allowed origins are given to the handler, which sees the Origin of the
  // handshake.
  early.Add("GET", "/ws/firmware-upgrade", Guard::kOperatorQueryToken,
            handlers::HubConnection(log, cfg.Server.AllowedOrigins));

  // 11. The browser SSH terminal; its handler checks the query token.
  built.ssh = services::NewSSHService(db, log, TerminalOptions(cfg));
  // Gets the authentication service because the route below has no guard middleware: the handler
  // checks the token itself before it upgrades the connection.
  built.ssh_handler = handlers::NewSSHHandler(built.ssh, built.auth, log);
  early.Add("GET", "/ws/ssh", Guard::kHandlerChecksToken,
            Bind(built.ssh_handler.get(), &handlers::SSHHandler::HandleWebSocketSSH));

  // 12.
  built.log_stream_handler = handlers::NewLogStreamHandler(GlobalLogStreamService, built.auth, log);
  // Like the terminal, without middleware. The handler exists before the table is built, so the
  // log console rows of step 43 use the same object.
  early.Add("GET", "/ws/logs", Guard::kHandlerChecksToken,
            Bind(built.log_stream_handler.get(), &handlers::LogStreamHandler::WebSocketLogs));

  // 13. The limits every device command takes (a zero setting keeps its default).
  {
    // Starts from the defaults of the struct; SetLimit replaces those with a positive setting. The
    // connect and handshake limits come from the same settings as those of the terminal, while the
    // command limit applies here only.
    services::DeviceCommandSettings commands;
    SetLimit(cfg.SSH.ConnectTimeout, commands.ssh_connect_timeout);
    SetLimit(cfg.SSH.HandshakeTimeout, commands.ssh_handshake_timeout);
    SetLimit(cfg.SSH.CommandTimeout, commands.ssh_command_timeout);
    commands.known_hosts = DataPath() + "/ssh_known_hosts";
    // Applies to the whole process and takes no service as argument, so it runs before the device
    // service is made and before anything can start a command.
    services::SetDeviceCommandSettings(std::move(commands));
  }
  // 13. The long-lived device service, on the first device repository.
  built.devices = services::NewDeviceService(db, repository::NewDeviceRepository(db));
  // 15. The monitor service opens the metrics store through its write scheduler.
  built.monitor = services::NewMonitorService(db, DataPath());
  // Links two services that exist by now: the device service was made without a monitor, and the
  // monitor comes after it.
  services::ConnectDeviceService(*built.devices, built.monitor);
  // Gives the monitor to the device handlers, which are free functions and cannot receive it
  // through a constructor.
  handlers::SetMonitorService(built.monitor);
  built.monitor_handler = handlers::NewMonitorHandler(built.monitor, built.devices);
  // 14, 16. The Wi-Fi session engine.
  BuildWifiSessions(built, db, built.devices);
  // 17. The ping prober, started at once; it stops first at shutdown.
  built.ping = services::NewPingService(db, built.monitor, built.devices);
  // Published before Start. The prober works with the monitor and the device service, so both have
  // to exist when it begins.
  GlobalPingService = built.ping.get();
  built.ping->Start();

  // 18. The second device repository and the configuration stores.
  built.device_repo = repository::NewDeviceRepository(db);
  // The template and configuration repositories made here are shared by the services of steps 20
  // and 21, so both work on the same objects.
  built.template_repo = repository::NewTemplateRepository(db);
  built.config_repo = repository::NewConfigRepository(db);
  built.capability_repo = repository::NewDeviceCapabilityRepository(db);

  // 19.
  if (!db.Valid()) Fatal("database.DB is nil when creating settings repository");
  // Shared by several later parts: the configuration service, the settings cache, the e-mail
  // service, discovery and data retention all take this repository.
  built.settings_repo = repository::NewSettingsRepository(db, log);
  built.settings = services::NewSettingsService(built.settings_repo, log);
  debugLog("Settings service created successfully");

  // 20.
  built.template_service =
      services::NewTemplateService(built.template_repo, built.config_repo, log, cfg.OpenWISP.DefaultSystemPassword);
  // Without this service neither templates nor device configurations work, so Setup gives up with
  // a null engine rather than serving half of them.
  if (!built.template_service) {
    log.Error("Failed to create template service");
    return nullptr;
  }
  debugLog("Template service created successfully");
  // 21. One configuration service for the process: the agent handlers and
  //   registration use this instance.
  built.config_service = services::NewConfigService(built.config_repo, built.template_repo, built.device_repo,
                                                    built.settings_repo, log, cfg.OpenWISP.DefaultSystemPassword);
  if (!built.config_service) {
    log.Error("Failed to create config service");
    return nullptr;
  }
  debugLog("Config service created successfully");
  // Made here and not with the other handlers, because registration needs the one configuration
  // service of step 21. The row itself is added in step 43.
  built.register_device = handlers::RegisterDevice(cfg.OpenWISP, built.config_service);
  // 22.
  log.Info("創建帶能力驗證的配置服務");
  built.config_validation =
      services::NewConfigServiceWithValidation(built.config_service, built.capability_repo, built.device_repo);
  // Wraps the configuration service with a check against what the device can do, so it needs the
  // service of step 21 and both repositories of step 18.
  if (!built.config_validation) {
    log.Error("創建帶能力驗證的配置服務失敗");
    return nullptr;
  }
  log.Info("帶能力驗證的配置服務創建成功");
  // The device handlers are free functions; this and the hooks below give them the configuration
  // service that the agent handler also uses.
  handlers::SetDeviceHandlerConfigService(built.config_service);
  {
    // Stays an empty function when there is no Wi-Fi session engine, so the receiver has to test
    // it before calling. With an engine it does the same as the callback that BuildWifiSessions
    // gave the device service.
    services::WiFiSessionClearCallback clear;
    if (services::WifiSessionV3Service* wifi = GlobalWifiSessionService) {
      clear = [wifi](std::string_view uuid) { return wifi->ClearDeviceSessions(uuid); };
    }
    // Keeps its own shared_ptr to the configuration service. It asks for the device's
    // configuration and drops the result: the caller learns only whether the lookup worked.
    services::ConfigRefreshCallback refresh = [config = built.config_service](std::string_view uuid) -> core::Status {
      auto record = config->GetDeviceConfiguration(uuid);
      if (!record) return core::Fail(record.error());
      return core::Ok();
    };
    // Gets a copy; the next line moves the original. In the other order the device service would
    // receive a moved-from callback.
    built.devices->SetConfigRefreshCallback(refresh);
    handlers::SetDeviceServiceHooks(std::move(clear), std::move(refresh));
  }
  // The two services need each other. The template service was made first without its partner, and
  // this call closes the circle before a request can arrive.
  built.template_service->SetConfigService(built.config_service);
  debugLog("Config service set in template service");
  built.template_service->SetDeviceRepositories(built.device_repo, built.capability_repo);
  debugLog("Device repositories set for template validation");
  // The group handlers are free functions, so the password reaches them through this call instead
  // of a constructor.
  handlers::SetGroupSystemPassword(cfg.OpenWISP.DefaultSystemPassword);
  // 23. The configuration handler, in the handler guard.
  try {
    // If this or a later line of the block throws, the handlers not yet stored stay null and Setup
    // goes on; the table then lacks their routes. The template handler comes first and survives a
    // failure of the configuration handler.
    built.template_handler = handlers::NewTemplateHandler(built.template_service, log);
    debugLog("Template handler created");
    handlers::ConfigHandlerOptions agent;
    // An operator token at download: valid, of an existing and active user.
    agent.validate_token = [&built](std::string_view token) {
      // `built` is read when a request arrives, not now. A null authentication service refuses the
      // token instead of being used.
      return built.auth && middleware::CheckQueryToken(*built.auth, token).ok();
    };
    agent.collect_metrics = [&built](std::string_view device_uuid, const netjson::NetJSONMonitoring& doc,
                                     std::string_view client_ip) -> core::Status {
      // Reports a failure to the agent handler when there is no monitor, instead of calling
      // through a null pointer.
      if (!built.monitor) return core::Fail("monitor service not available");
      return built.monitor->CollectMetrics(device_uuid, doc, client_ip);
    };
    // The health monitor exists from step 33 on, before the server serves.
    agent.process_monitoring = [&built](std::string_view device_uuid,
                                        const handlers::MonitoringFigures& f) -> core::Status {
      // The pointer is null when this callback is made and set in step 33. Reading it through
      // `built` at call time is what makes the later value visible; a copy taken here would stay
      // null.
      if (!built.health_monitor) return core::Fail("health monitor not available");
      // Filled by position: the seven figures must stand in the order in which ReportMonitoring
      // declares them, or a value such as disk usage would be judged as something else.
      const services::ReportMonitoring figures{f.CPUUsage,       f.MemoryUsage, f.DiskUsage, f.PingLoss,
                                               f.SignalStrength, f.WifiClients, f.Uptime};
      // `figures` is a local variable, so the pointer is good for the length of this call.
      return built.health_monitor->ProcessMonitoringDataSimple(database::DB(), device_uuid, &figures);
    };
    // `agent` is moved into the handler together with its callbacks and must not be used after
    // this.
    built.config_handler =
        std::make_unique<handlers::ConfigHandler>(built.config_service, built.config_validation, log, std::move(agent));
    debugLog("Config handler created");
  } catch (...) {
    log.Error("Panic during handler creation", {{"panic", core::ExceptionText(std::current_exception())}});
  }

  // 24. The pass phrase first: every credential service seals and opens with it.
  {
    // The pass phrase comes from the configuration or from a file made on first use. Failing here
    // is fatal, because credentials sealed earlier could not be opened without it.
    auto passphrase = CredentialPassphrase(cfg, DataPath());
    if (!passphrase) Fatal("Failed to prepare the credential pass phrase: " + passphrase.error().What());
    services::SetCredentialPassphrase(std::move(*passphrase));
  }
  // 24. The process-wide credential service: the credential API, the setup wizard and upgrades share it.
  built.credential_repo = repository::NewCredentialRepository(db, log);
  // One instance for the whole process: the firmware upgrades of step 38 and the wizard of step 39
  // receive this same pointer.
  built.credentials = services::NewCredentialService(built.credential_repo, built.device_repo, log);
  if (!built.credentials) return nullptr;
  built.credential_handler = handlers::NewCredentialHandler(built.credentials, log);
  if (!built.credential_handler) return nullptr;
  debugLog("Credential handler created");
  // 25.
  built.settings_handler = handlers::NewSettingsHandler(built.settings, log);
  if (!built.settings_handler) return nullptr;
  debugLog("Settings handler created");

  // 26.
  if (auto st = built.settings->InitializeDefaults(); !st) {
    log.Error("Failed to initialize default settings", {logger::Err(st.error())});
  }

  // 27. A cache that cannot load stays empty; its readers take their defaults.
  built.config_manager = services::NewConfigManager(built.settings_repo);
  // A missing manager ends Setup, while a failed load does not: the rate limiter, the health
  // monitor and the backup all need the object, but they can work with default values.
  if (!built.config_manager) return nullptr;
  if (auto st = built.config_manager->Initialize(); !st) {
    log.Error("Failed to initialize config manager", {logger::Err(st.error())});
  } else {
    debugLog("Config manager initialized");
  }

  // 28.
  built.settings->SetConfigManager(built.config_manager);
  // The settings service was made in step 19, before the cache it is given above. These setters
  // complete it, so it can work with the e-mail and authentication services when settings are
  // handled.
  built.settings->SetEmailService(built.email);
  built.settings->SetAuthService(built.auth);

  // 29. The lifetimes of the settings, read once at start (minutes and hours);
  //   a value that does not parse is ignored.
  if (auto settings = built.settings->GetSystemSettings()) {
    // One pass over all settings, picking out two keys. When the list cannot be read at all, the
    // lifetimes of step 8 stay.
    for (const auto& s : *settings) {
      // An empty value means not set: the lifetime from the configuration file stays in force.
      if (s.Value.empty()) continue;
      const bool access_key = s.Key == "security.jwt_access_token_expiry";
      if (!access_key && s.Key != "security.jwt_refresh_token_expiry") continue;
      // The settings hold bare numbers, so the unit is added here: "30" for the access token
      // becomes "30m", "24" for the refresh token becomes "24h".
      auto d = core::ParseDuration(s.Value + (access_key ? "m" : "h"));
      if (!d) continue;
      (access_key ? built.auth_config.AccessTokenExpiry : built.auth_config.RefreshTokenExpiry) = *d;
      // Called once for each of the two keys found. When both are set, the second call carries
      // both new values, because the first one is already stored in `auth_config`.
      built.auth->UpdateConfig(built.auth_config);
      std::fputs(fmt::format("Updated JWT {} token expiry to {} from settings\n", access_key ? "access" : "refresh",
                             core::FormatDuration(*d))
                     .c_str(),
                 stdout);
      // debugLog writes straight to descriptor 1 while fputs goes through a buffer. Without the
      // flush this line could appear after later ones.
      std::fflush(stdout);
    }
  }

  // 30.
  built.email->SetSettingsRepository(built.settings_repo);
  // On failure the e-mail service is kept and Setup goes on; only the error is logged.
  if (auto st = built.email->LoadConfigFromSettings(); !st) {
    log.Error("Failed to load email config from settings", {logger::Err(st.error())});
  }

  // 31.
  built.config_validation_handler = handlers::NewConfigValidationHandler(built.config_validation, log);
  debugLog("Capability validation system initialized");

  // 32.
  try {
    middleware::RateLimiterOptions limits;
    // A zero or negative setting keeps the default; the test also keeps a negative number from
    // turning into a huge size_t.
    if (cfg.Server.RateLimitMaxClients > 0) limits.max_visitors = static_cast<size_t>(cfg.Server.RateLimitMaxClients);
    // Reads its limits through the settings cache, so it is made after step 27.
    built.rate_limiter = middleware::NewRateLimiter(built.config_manager, log, std::move(limits));
  } catch (...) {
    log.Error("Panic in rate limiter creation", {{"panic", core::ExceptionText(std::current_exception())}});
  }
  // An exception above leaves the pointer null and ends here. The server does not start without a
  // limiter, unlike with most optional parts.
  if (!built.rate_limiter) Fatal("Failed to create rate limiter");
  // Applies to the routes added from here on, which are those of step 43 and the sidebar row of
  // step 44. The routes of step 10 to 12 stay outside.
  engine->Use(middleware::RateLimitMiddleware(built.rate_limiter));
  debugLog("Rate limiter middleware added");

  // 33. The health monitor registers itself as a watcher of the settings cache.
  built.health_monitor = services::NewHealthMonitorService(db, built.monitor, built.config_manager);
  GlobalHealthMonitor = built.health_monitor.get();
  // The monitor was made in step 15 without it. From here on the monitor can reach the health
  // monitor; its periodic work begins later, in step 35.
  built.monitor->SetHealthMonitor(built.health_monitor.get());
  debugLog("Health monitor service created");

  // 34.
  try {
    // A missing hub is reported but does not stop the step: the notification service is still made
    // and gets the null pointer.
    std::shared_ptr<services::WebSocketHub> hub = services::GlobalWebSocketHub();
    if (!hub) RoutesFailureLogger().Warn("WebSocketHub is nil");
    built.notifications = services::NewNotificationService(db, hub, log);
    built.notifications->SetConfigManager(built.config_manager);
    // The last object of this block. A null handler after the try therefore means that something
    // in it failed, and the check below makes that fatal.
    built.notification_handler = handlers::NewNotificationHandler(built.notifications, log);
    debugLog("Notification service initialized");
  } catch (...) {
    const std::string what = core::ExceptionText(std::current_exception());
    log.Error("Panic in notification service init", {{"panic", what}});
    std::fputs(("Panic in notification service init: " + what + "\n").c_str(), stderr);
  }
  if (!built.notification_handler) Fatal("Failed to create notification handler");

  // 35. The monitoring facade over the second device repository; the alert service makes the
  //   one shared statistics cache. The health monitor starts only once both are linked, so its
  //   start-up pass and one periodic pass (before start-up goes on) already reach the alerts.
  built.monitoring = services::NewMonitoringService(built.device_repo);
  // The facade is made over the device repository and gets the live monitor here, before the alert
  // service starts to use it.
  built.monitoring->SetMonitorService(built.monitor);
  {
    auto alert_repo = repository::NewAlertRepository(db, log);
    // Takes the facade and the notifications, so it comes after both. Its statistics cache is
    // handed on to the template service, the group handlers and the sidebar in step 44.
    built.alerts = services::NewAlertService(alert_repo, built.device_repo, built.monitoring, built.notifications, log);
    built.alert_handler = handlers::NewAlertHandler(built.alerts, log);
    services::HealthMonitorService* hm = built.health_monitor.get();
    // The link goes both ways: the health monitor raises alerts through the service, and the
    // service asks the monitor about its state two lines below.
    hm->SetAlertService(built.alerts);
    services::StartupGrace grace;
    // Asks the health monitor each time it is called, so the alert service sees the grace period
    // end without being told.
    grace.in_grace = [hm] { return hm->IsInStartupGracePeriod(); };
    built.alerts->SetHealthMonitorService(hm, std::move(grace));
    // Must stay after both links. Started earlier, the first pass would run without an alert
    // service and what it finds would raise no alert.
    hm->StartMonitoring();
  }

  // 36.
  built.backup = services::NewBackupService(db, built.config_manager);
  // Registered whether backups are enabled or not, so the service hears about changed settings
  // either way. The schedule below starts only when the setting is true; a missing setting counts
  // as false.
  built.config_manager->RegisterWatcher(built.backup);
  if (built.config_manager->GetBool("backup.enabled", false)) built.backup->StartBackupSchedule();

  // 37. Each run also prunes the Wi-Fi snapshots, when the session engine runs.
  {
    services::DataRetentionOptions retention;
    retention.prune_session_history = []() -> core::Result<int64_t> {
      // Read at each run. Without a Wi-Fi session engine there is nothing to prune, so the job
      // gets a count of 0 and not an error.
      if (GlobalWifiSessionService == nullptr) return int64_t{0};
      return GlobalWifiSessionService->PruneSessionHistory();
    };
    built.data_retention = services::NewDataRetentionService(db, built.settings_repo, log, std::move(retention));
    GlobalDataRetentionService = built.data_retention.get();
    // Old data then stays where it is, which does not keep the server from working, so the failure
    // is only logged.
    if (auto st = built.data_retention->Start(); !st) {
      log.Error("Failed to start data retention service", {logger::Err(st.error())});
    }
  }

  // 38. Firmware, on the process-wide credential service and the device service of step 13.
  built.firmware = services::NewFirmwareService(db, "", log);
  // Gets the configured upload maximum, which RegisterRouteTable reads back through MaxUploadBytes
  // to set the body limit of the upload row.
  built.firmware_handler = handlers::NewFirmwareHandler(built.firmware, log, cfg.Firmware.MaxUploadBytes);
  {
    services::FirmwareUpgradeOptions options;
    options.default_system_password = cfg.OpenWISP.DefaultSystemPassword;
    // Receives the shared credential service and the device service of step 13, so an upgrade uses
    // the same credentials and device commands as the rest of the server.
    built.firmware_upgrades = services::NewFirmwareUpgradeService(db, built.firmware, built.credentials, built.devices,
                                                                  log, std::move(options));
  }
  GlobalFirmwareUpgradeService = built.firmware_upgrades.get();
  built.firmware_upgrade_handler = handlers::NewFirmwareUpgradeHandler(built.firmware_upgrades.get(), log);

  // 39. The setup wizard; the authentication handler holds the same service.
  {
    services::InitializationOptions options;
    options.default_wifi_passphrase = cfg.Setup.DefaultWifiPassphrase;
    built.initialization =
        services::NewInitializationService(db, built.credentials, built.template_service, log, std::move(options));
  }
  // Not fatal: an installation that is already set up can run without the wizard. The two handlers
  // below are still made and are given the null pointer.
  if (!built.initialization) log.Error("Failed to create initialization service");
  // Made this late because it takes the setup wizard, although the authentication service exists
  // since step 8. A null handler costs the login routes, since Bind then leaves them out.
  built.auth_handler = handlers::NewAuthHandler(built.auth, built.initialization, log);
  if (built.auth_handler) {
    debugLog("Auth handler created with initialization service");
  } else {
    log.Error("Failed to create auth handler");
  }
  // When this comes out null, the table skips the three initialization rows.
  built.initialization_handler = handlers::NewInitializationHandler(built.initialization, built.auth, log);
  if (built.initialization_handler) {
    debugLog("Initialization handler created");
  } else {
    log.Error("Failed to create initialization handler");
  }

  // 40 to 42. Management network, controller identity, discovery.
  if (!SetupDiscovery(cfg, *built.settings, built.settings_repo, log)) return nullptr;

  // 43.
  RouteTable table(*engine, built.guards);
  // Late on purpose: the rows take the handlers as they are now, and a handler built afterwards
  // would be missing from the table. The sidebar row of step 44 is therefore added separately.
  RegisterRouteTable(table, built);

  // 44. Statistics cache and sidebar. The cache is the alert service's, the process's one.
  if (GlobalWifiSessionService != nullptr) {
    log.Debug("Using WiFi Session V3 service for sidebar stats");
  } else {
    RoutesFailureLogger().Warn(
        "Creating sidebar stats handler without WiFi Session V3 service",
        {{"local_nil", built.wifi_sessions == nullptr}, {"global_nil", GlobalWifiSessionService == nullptr}});
  }
  // All readers get this one cache, so a change seen by one is seen by the others. It belongs to
  // the alert service, hence the call after step 35.
  GlobalStatsCache = built.alerts->GetStatsCache();
  built.template_service->SetStatsCache(GlobalStatsCache);
  debugLog("Stats cache injected into template service");
  // The group routes are already registered, but no request can arrive before Setup returns, so
  // setting the cache now is early enough.
  handlers::SetStatsCache(GlobalStatsCache);
  debugLog("Stats cache injected into device group handlers");
  // The Wi-Fi pointer may be null here; the warning above has then been logged and the sidebar
  // does without the engine.
  built.sidebar = handlers::NewSidebarStatsHandler(db, built.wifi_sessions.get(), GlobalStatsCache, log);
  table.Add("GET", "/api/v1/stats/sidebar", Guard::kOperator,
            Bind(built.sidebar.get(), &handlers::SidebarStatsHandler::GetSidebarStats));

  // 45.
  const int64_t setup_ms = MillisSince(start);
  const nlohmann::json services = {"WebSocket",     "Email",        "Auth",     "Monitor",       "WifiSession",
                                   "Ping",          "Config",       "Template", "Credential",    "Settings",
                                   "HealthMonitor", "Notification", "Alert",    "DataRetention", "Firmware",
                                   "Discovery",     "Backup"};
  log.Audit("路由系統初始化完成", {{"setup_duration_ms", setup_ms},
                                   {"engine_mode", mode},
                                   {"middleware_count", 5},
                                   {"total_routes", "180+"},
                                   {"services_initialized", services}});
  debugLog("Checking service status...");
  // Read from the global pointers, so the entry shows what was really built: `wifi_session_v3` is
  // false when the engine of step 14 could not start.
  log.Info("全局服務狀態檢查", {{"ping_service", GlobalPingService != nullptr},
                                {"wifi_session_v3", GlobalWifiSessionService != nullptr},
                                {"health_monitor", GlobalHealthMonitor != nullptr},
                                {"data_retention", GlobalDataRetentionService != nullptr},
                                {"discovery", GlobalDiscoveryService != nullptr}});
  // A start of exactly 5000 ms gives no warning, 5001 ms does. It uses the logger without a limit,
  // as the entries just before may have used up the other one's allowance.
  if (setup_ms > 5000) RoutesFailureLogger().Warn("路由初始化耗時較長", {{"setup_duration_ms", setup_ms}});

  // 46.
  DumpRoutes(*engine);

  // 47.
  handlers::SetServerReady();
  // Reached only when no step threw or returned early, so a failed start is not marked ready.
  log.Info("Server marked as ready, all services initialized");
  return engine;
}

}  // namespace qelvar::routes
