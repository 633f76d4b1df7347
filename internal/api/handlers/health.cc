/*
 * Answers the health and version routes. HealthOn wraps one HealthHandler in a route function; its
 * Serve looks at ServerReady first, then probes the database, then asks StoresHealth about the
 * stores, and answers 200 only if all three are good. SetServerReady opens that first gate and
 * must be called once start-up is done, or the probe keeps answering 503. GetVersion depends on
 * none of this and answers at any time.
 */
#include "internal/api/handlers/health.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/api/middleware/log_fields.h"
#include "internal/config/config.h"
#include "internal/utils/client_ip.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/module_logger.h"
#include "platform/kv/store.h"
#include "platform/orm/orm.h"

namespace qelvar::handlers {
namespace {

constexpr std::string_view kService = "Qelvar Controller";
// Reported by the health replies only; GetVersion sends its own version text.
constexpr std::string_view kProbeVersion = "0.1.0-alpha";

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// With rate_limit the logger gets an interval of 60 seconds and a burst of 10; without it both are
// zero.
logger::Logger SmallLogger(std::string_view module, int64_t slow_query_ms, bool rate_limit) {
  return logger::NewModuleLogger({.module = module,
                                  .slow_query_ms = slow_query_ms,
                                  .rate_interval = rate_limit ? std::chrono::seconds(60) : std::chrono::seconds(0),
                                  .rate_burst = rate_limit ? 10 : 0});
}

// Built on the first call and shared afterwards; initialization of a function's static is
// thread-safe in C++, so no lock is needed.
const logger::Logger& HealthLogger() {
  static const logger::Logger log = SmallLogger("health_handler", 100, true);
  return log;
}

// Built once rather than per request: a logger costs a masker to build.
const logger::Logger& VersionLogger() {
  static const logger::Logger log = SmallLogger("version_handler", 0, false);
  return log;
}

// Holds the database by reference, so the DB must outlive each route function made from it. Serve
// changes no member, which lets concurrent requests share one instance.
class HealthHandler {
 public:
  HealthHandler(orm::DB& db, logger::Logger log) : db_(db), logger_(std::move(log)) {}

  void Serve(http::Context& c) {
    const auto start = std::chrono::steady_clock::now();
    const std::string ip = utils::ClientIP(c);
    if (logger_.IsLevelEnabled(logger::Level::kTrace)) {
      logger_.Debug("Health check request", {{"client_ip", ip}, {"user_agent", c.GetHeader("User-Agent")}});
    }
    c.SetHeader("X-Openwisp-Controller", "true");
    // Until the flag is set, neither the database nor the stores are asked, so a probe during
    // start-up does not depend on them.
    if (!ServerReady.load()) {
      c.JSON(503, {{"status", "initializing"},
                   {"service", kService},
                   {"version", kProbeVersion},
                   {"timestamp", UnixSeconds()},
                   {"ready", false}});
      return;
    }
    // Stays false when the DB is not valid, so that case reports degraded too, though without a
    // log line.
    bool up = false;
    if (db_.Valid()) {
      // On the pool's probe connection: the probe answers even while every
      // pooled connection is taken and their leases queue.
      auto probed = db_.Pool().Probe("SELECT 1");
      up = probed.has_value();
      if (!up) logger_.Error("Database health check failed", {logger::Err(probed.error())});
    }
    // A store that cannot write (a full disk, or not open since the start)
    // refuses the reports it would keep: the server is degraded, not ok.
    nlohmann::json storage = StoresHealth();
    // One store that cannot write turns this false, and a missing "writable" member counts as not
    // writable. With no open stores it stays true, leaving the result to the database alone.
    bool stores_ok = true;
    for (const auto& [name, store] : storage.items()) stores_ok = stores_ok && store.value("writable", false);
    const bool ok = up && stores_ok;
    c.JSON(ok ? 200 : 503, {{"status", ok ? "ok" : "degraded"},
                            {"service", kService},
                            {"version", kProbeVersion},
                            {"timestamp", UnixSeconds()},
                            {"ready", true},
                            {"database", up},
                            {"storage", std::move(storage)}});
    const int64_t ms = middleware::MillisSince(start);
    // Measured after the reply is written, so it covers the database probe and the store check as
    // well.
    if (ms > 50) logger_.Warn("Slow health check response", {{"duration_ms", ms}, {"client_ip", ip}});
  }

 private:
  orm::DB& db_;
  logger::Logger logger_;
};

}  // namespace

// Builds the object afresh on each call from the open stores; with none open the result is {}.
nlohmann::json StoresHealth() {
  nlohmann::json out = nlohmann::json::object();
  for (const kv::NamedHealth& store : kv::OpenStoresHealth()) {
    nlohmann::json& entry = out[store.name];
    entry["writable"] = store.health.writable;
    entry["failed_writes"] = store.health.failed_writes;
    entry["resumes"] = store.health.resumes;
    if (!store.health.writable) entry["error"] = store.health.error;
  }
  return out;
}

// Nothing here sets the flag back, so readiness lasts until the process ends.
void SetServerReady() { ServerReady.store(true); }

// The shared pointer lets copies of the returned function use the same HealthHandler and keeps it
// alive as long as one of them exists.
http::HandlerFunc HealthOn(orm::DB& db) {
  auto h = std::make_shared<HealthHandler>(db, HealthLogger());
  return [h](http::Context& c) { h->Serve(c); };
}

// Answers without looking at ServerReady or the database, so the version can be read during
// start-up. The duration in the closing log line covers the reply as well.
void GetVersion(http::Context& c) {
  const auto start = std::chrono::steady_clock::now();
  const logger::Logger& log = VersionLogger();
  const std::string ip = utils::ClientIP(c);
  log.Debug("Version information request", {{"client_ip", ip}, {"user_agent", c.GetHeader("User-Agent")}});
  const std::map<std::string, std::string> info = config::GetVersionInfo();
  c.JSON(200, {{"version", "2.0.1"}, {"versionInfo", info}, {"timestamp", UnixSeconds()}});
  log.Info("Version information provided",
           {{"version", "2.0.1"}, {"duration_ms", middleware::MillisSince(start)}, {"client_ip", ip}});
}

}  // namespace qelvar::handlers
