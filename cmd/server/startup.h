// The start-up steps of qelvar-server, one function per step, and the
// shutdown. main (main.cc) only sets the process rules and calls Run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/server/console_logger.h"
#include "cmd/server/http_server.h"
#include "internal/config/config.h"

namespace qelvar::server {

// The address the server binds: `configured` (the server section's address),
// and in packaged mode ":" + PORT when that is set, else ":18580" when
// SERVER_PORT is "18580"; a packaged ":port" is bound on 0.0.0.0.
std::string ListenAddress(std::string configured, bool packaged, std::string_view port_env,
                          std::string_view server_port_env);

// Runs the five steps, starts the shutdown watcher and serves. Never returns.
[[noreturn]] void Run();

// The steps; each prints its "[n/5]" line. A fatal failure ends the process.
ConsoleLogger StepLogger();
config::Config StepConfiguration();
void StepDatabase(const config::Config& cfg);
void StepSystemStatus(const config::Config& cfg);
// The composition root, as Run hands it to step 5 (routes::Setup).
using SetupFunc = std::function<std::unique_ptr<http::Engine>(const config::Config&)>;
// The engine `setup` builds; never null: a missing engine or a failure thrown
// inside `setup` prints its "[FATAL]" line and ends the process with status 1.
std::unique_ptr<http::Engine> StepRoutes(const config::Config& cfg, const SetupFunc& setup);

// The shutdown watcher: takes the first SIGINT or SIGTERM, stops the services
// in the process-wide slots in order, then the server, and ends the process
// with status 0; with status 1 when the stop has not ended 33 s after the
// signal (plus what a running upgrade's wait took). Runs on its own thread.
[[noreturn]] void handleGracefulShutdown(const ConsoleLogger& console, HttpServer& server);

}  // namespace qelvar::server
