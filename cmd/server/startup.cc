// Start-up of qelvar-server: the five numbered steps, the listen address, the
// shutdown watcher and serving. Every announcement is a marker line on stdout.
#include "cmd/server/startup.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "cmd/server/process.h"
#include "internal/api/routes/routes.h"
#include "internal/database/database.h"
#include "internal/services/auth/auth.h"
#include "pkg/logger/logger.h"
#include "platform/core/exception_text.h"
#include "platform/http/router.h"

namespace qelvar::server {
namespace {

// Gives an unset variable and an empty one the same result, "", which ListenAddress takes as not
// set. The null check is needed because building a std::string from a null pointer is undefined.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::string ListenAddress(std::string configured, bool packaged, std::string_view port_env,
                          std::string_view server_port_env) {
  std::string address = std::move(configured);
  if (!packaged) return address;
  // PORT wins over SERVER_PORT. A SERVER_PORT other than exactly "18580" changes nothing, and the
  // configured address stands.
  if (!port_env.empty()) {
    address = ":" + std::string(port_env);
  } else if (server_port_env == "18580") {
    address = ":18580";
  }
  if (!address.empty() && address.front() == ':' && address.find('.') == std::string::npos) {
    address = "0.0.0.0" + address;
  }
  return address;
}

// Step 1.
ConsoleLogger StepLogger() {
  PrintLine("[1/5] Initializing logger...");
  auto console = NewConsoleLogger();
  // With no logger to write to, the marker line is the only report of this failure, and the
  // process is ended directly instead of through Fatal.
  if (!console) {
    PrintLine(fmt::format("[FATAL] Failed to initialize logger: {}", console.error().What()));
    ExitProcess(1);
  }
  return *console;
}

// Step 2: load, check the database and log sections, normalise, audit.
config::Config StepConfiguration() {
  PrintLine("[2/5] Loading configuration...");
  const logger::Logger& log = logger::MainLogger();
  auto cfg = config::Load();
  // The steps below dereference cfg, so they rely on Fatal ending the process here.
  if (!cfg) {
    PrintLine(fmt::format("[FATAL] Failed to load configuration: {}", cfg.error().What()));
    log.Fatal("Failed to load configuration", {logger::Err(cfg.error())});
  }
  if (auto valid = config::ValidateDatabaseConfig(cfg->Database); !valid) {
    PrintLine(fmt::format("[FATAL] Invalid database configuration: {}", valid.error().What()));
    log.Fatal("Database configuration validation failed", {logger::Err(valid.error())});
  }
  if (auto valid = config::ValidateLogConfig(cfg->Log); !valid) {
    PrintLine(fmt::format("[FATAL] Invalid log configuration: {}", valid.error().What()));
    log.Fatal("Log configuration validation failed", {logger::Err(valid.error())});
  }
  // Runs after the checks, so they judge the values as loaded, and before the audit, so that the
  // audit gets the normalised log section.
  config::NormalizeLogConfig(cfg->Log);
  config::LogConfigAudit(cfg->Log, "server_startup");
  config::LogDatabaseConfigAudit(cfg->Database, "server_startup");
  // *cfg is an lvalue, so without the move the whole configuration would be copied out of the
  // result.
  return std::move(*cfg);
}

// Step 3: the database bring-up.
void StepDatabase(const config::Config& cfg) {
  PrintLine("[3/5] Initializing database...");
  if (auto st = database::Initialize(cfg.Database, cfg.Log.Level); !st) {
    PrintLine(fmt::format("[FATAL] Database initialization failed: {}", st.error().What()));
    logger::MainLogger().Fatal("Failed to initialize database",
                               {logger::Err(st.error()), {"database_path", cfg.Database.Path}});
  }
  // Success from Initialize is not taken as proof of a usable handle: the next step passes
  // database::DB() straight to the auth service.
  if (!database::DB().Valid()) {
    PrintLine("[FATAL] Database connection is nil after initialization");
    logger::MainLogger().Fatal("database.DB is nil after initialization");
  }
  // Packaged mode only, and a failure here is just a warning: start-up goes on with the database
  // as it is.
  if (logger::IsPackaged()) {
    if (auto st = database::AutoMigrateDeviceRecords(); !st) {
      PrintLine(fmt::format("[WARN] AutoMigrate safety check failed: {}", st.error().What()));
    }
  }
}

// Step 4: the default administrator. Nothing here stops start-up.
void StepSystemStatus(const config::Config& cfg) {
  PrintLine("[4/5] Checking system status...");
  try {
    // A short-lived service only for the default administrator; it signs nothing.
    auto auth = services::NewAuthService(database::DB(), "", nullptr,
                                         services::AuthConfig{std::chrono::hours(2), std::chrono::hours(168)},
                                         logger::MainLogger());
    // Must come before CreateDefaultAdminUser, which takes no arguments and so can only work from
    // what the service already holds.
    auth->SetInitialAdminAccount(cfg.Auth.InitialAdminPassword, cfg.Auth.InitialAdminEmail);
    (void)auth->CreateDefaultAdminUser();  // its result is not examined
  } catch (...) {
    logger::MainLogger().Warn("System initialization check failed, continuing",
                              {{"panic", core::ExceptionText(std::current_exception())}});
  }
  // This pause counts towards the start-up time Run prints, so a packaged start reports at least
  // 2000 ms.
  if (logger::IsPackaged()) std::this_thread::sleep_for(std::chrono::seconds(2));
}

// Step 5: the composition root builds the services and the routes.
std::unique_ptr<http::Engine> StepRoutes(const config::Config& cfg, const SetupFunc& setup) {
  PrintLine("[5/5] Setting up HTTP routes...");
  std::unique_ptr<http::Engine> engine;
  try {
    engine = setup(cfg);
  } catch (...) {
    // Read inside the handler, because current_exception returns null once the handler has been
    // left.
    const std::string panic = core::ExceptionText(std::current_exception());
    PrintLine(fmt::format("[FATAL] Panic in route setup: {}", panic));
    logger::MainLogger().Fatal("路由設置過程中發生 panic", {{"panic", panic}});
  }
  // Serving nothing would look like a healthy server that answers 404 to all.
  if (!engine) {
    PrintLine("[FATAL] Route setup returned no engine");
    logger::MainLogger().Fatal("Route setup returned no engine");
  }
  return engine;
}

void Run() {
  const auto start = std::chrono::steady_clock::now();
  PrintLine("[SERVER] Qelvar backend server starting...");
  // The detached watcher thread keeps a reference to this local. That holds only because Run never
  // returns; leaving Run would destroy it under the watcher.
  const ConsoleLogger console = StepLogger();
  const config::Config cfg = StepConfiguration();
  StepDatabase(cfg);
  StepSystemStatus(cfg);
  // Lives until the process ends, like the server that serves it.
  http::Engine& engine = *StepRoutes(cfg, routes::Setup).release();

  // Step 6.
  const std::string address =
      ListenAddress(cfg.Server.Address, logger::IsPackaged(), Getenv("PORT"), Getenv("SERVER_PORT"));
  HttpServerSettings settings;
  settings.address = address;
  settings.read_timeout = cfg.Server.ReadTimeout;
  settings.write_timeout = cfg.Server.WriteTimeout;
  settings.idle_timeout = std::chrono::seconds(60);
  // 1 << 20 is 1,048,576 bytes, or 1 MiB. This limit and the idle timeout are fixed here, while
  // the other settings come from the configuration.
  settings.max_header_bytes = 1 << 20;
  settings.io_threads = cfg.Server.IOThreads;
  settings.max_connections_per_client = cfg.Server.MaxConnectionsPerClient;
  settings.max_body_reads_per_client = cfg.Server.MaxBodyReadsPerClient;
  // Lives until the process ends; the watcher holds a reference.
  HttpServer& server = *NewHttpServer(engine, settings).release();

  // Step 7.
  std::thread([&console, &server] { handleGracefulShutdown(console, server); }).detach();

  // Step 8: announced before the bind.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  PrintLine(fmt::format("[SERVER] Started successfully in {}ms", elapsed.count()));
  PrintLine(fmt::format("[SERVER] Listening on {}", address));

  // Step 9.
  auto served = server.ListenAndServe();
  // kServerClosed and a plain success both go on to the endless sleep below, which keeps this
  // thread in Run while the watcher finishes its stop and exits the process. Any other error is
  // fatal.
  if (!served && !core::Is(served.error(), kServerClosed)) {
    const std::string text = served.error().What();
    PrintLine(fmt::format("[FATAL] HTTP server error: {}", text));
    // The text match only decides whether the port hint is printed; the failure is logged as fatal
    // either way.
    if (text.find("bind") != std::string::npos || text.find("address already in use") != std::string::npos) {
      PrintLine(fmt::format("[FATAL] Port {} may already be in use", address));
    }
    logger::MainLogger().Fatal("Failed to start HTTP server", {logger::Err(served.error()), {"address", address}});
  }
  // Closed for a shutdown: the watcher ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace qelvar::server
