// internal/api/routes: the composition root. Setup builds, in one fixed
// order, every long-lived service, repository and handler of the server,
// installs the global middleware chain, registers the routes of the route
// table and finally marks the server ready. It runs once, on the main thread,
// before the server listens; everything it builds lives until the process
// ends. This layer also answers three routes itself: the root banner, the
// hub connection and the device debug view.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/http/router.h"

namespace qelvar::orm {
class DB;
}
namespace qelvar::handlers {
class MetricsHandler;
}

namespace qelvar::routes {

// The engine with every route, or none when a piece the server cannot do
// without came out missing. A fatal failure is thrown (std::runtime_error
// with its text) for the process entry to report.
std::unique_ptr<http::Engine> Setup(const config::Config& cfg);

// Step 6: the global chain in its order (request logger, recovery, CORS,
// request ID, self-metrics); the rate limiter joins it later.
void InstallGlobalChain(http::Engine& engine, const logger::Logger& log, handlers::MetricsHandler& metrics);

// The routes layer's logger: module "routes.setup", DEBUG (INFO in packaged
// mode), 5 entries per 10 s.
const logger::Logger& RoutesLogger();
// The same module without the rate limit, for the warnings of the failures
// Setup survives: five entries per 10 s would drop them during the build.
const logger::Logger& RoutesFailureLogger();

// "[ROUTES] <text>" on stdout in one write; nothing in packaged mode.
void WriteRoutesLine(std::string_view text);
template <typename... Args>
void debugLog(fmt::format_string<Args...> format, Args&&... args) {
  if (logger::IsPackaged()) return;
  WriteRoutesLine(fmt::format(format, std::forward<Args>(args)...));
}

// DATA_PATH, or "./data" when it is unset or empty.
std::string DataPath();

// The token-signing secret when the configuration has none: the content of
// "<data_path>/jwt_secret", created on first use (O_EXCL, O_NOFOLLOW, mode
// 0600) with 64 hex digits of 32 random bytes, and read back at every later
// start. A symlink, an empty or unreadable file fails.
core::Result<std::string> LoadOrCreateJWTSecret(const std::string& data_path);
// The same for any secret file at `path` (64 hex digits of 32 random bytes,
// mode 0600); `what` names it in errors.
core::Result<std::string> LoadOrCreateSecretFile(const std::string& path, std::string_view what);
// The credential pass phrase in effect: the configured one, else the content
// of "<data_path>/credential_passphrase", made on first use.
core::Result<std::string> CredentialPassphrase(const config::Config& cfg, const std::string& data_path);

// A token lifetime of the configuration file: a duration with units
// ("15m", "1h30m"); a bare number other than 0 has no unit and fails.
core::Result<std::chrono::nanoseconds> ParseTokenLifetime(std::string_view text);

// GET "/": the banner that tells agents and browsers this is the controller.
void RootBanner(http::Context& c);

// GET "/api/v1/debug/device/:uuid" over `db`: the device as the mapper finds
// it beside a plain count of its rows (soft-deleted ones included).
http::HandlerFunc DeviceDebugView(orm::DB& db);

}  // namespace qelvar::routes
