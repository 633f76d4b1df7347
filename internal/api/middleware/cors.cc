/*
 * Adds the CORS headers to a response and logs the cross-origin traffic that passes. The factory
 * derives a module logger once and captures it by value in the handler it returns, so requests
 * share no changing state here. The handler sets the headers first, then either ends an OPTIONS
 * request or hands control down the chain, and times both ways. The Origin and Host headers decide
 * what is logged; they change neither the headers sent nor the outcome.
 */
#include "internal/api/middleware/cors.h"

#include <chrono>

#include "internal/api/middleware/log_fields.h"
#include "internal/utils/client_ip.h"
#include "platform/http/headers.h"

namespace qelvar::middleware {
namespace {

// The host and port of an Origin: the part after "scheme://".
std::string_view OriginHost(std::string_view origin) {
  const size_t sep = origin.find("://");
  return sep == std::string_view::npos ? origin : origin.substr(sep + 3);
}

}  // namespace

http::HandlerFunc CORS(const logger::Logger& base) {
  const logger::Logger log = base.WithModule("middleware.cors");
  return [log](http::Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.SetHeader("Access-Control-Allow-Origin", "*");
    c.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    c.SetHeader("Access-Control-Allow-Headers",
                "Origin, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
    c.SetHeader("Access-Control-Expose-Headers", "Content-Length");

    const std::string_view origin = c.GetHeader("Origin");
    const bool debug = log.IsLevelEnabled(logger::Level::kDebug);
    const bool preflight = c.Method() == "OPTIONS";
    // Browsers may send Origin on same-origin requests too, so its presence alone proves nothing
    // and the hosts are compared, ignoring case. An Origin of "null" matches no ordinary host and
    // counts as cross-origin.
    const bool cross_origin = !origin.empty() && !http::EqualFold(OriginHost(origin), c.GetHeader("Host"));
    std::string client_ip;
    // Looked up just when an entry below will use it; a plain same-origin request with debug off
    // skips the work.
    if (debug || preflight || cross_origin) client_ip = utils::ClientIP(c);
    if (debug) {
      log.Debug("Processing CORS request", {{"client_ip", client_ip},
                                            {"request_id", ContextValue(c, "request_id")},
                                            {"method", c.Method()},
                                            {"origin", origin},
                                            {"path", c.Path()}});
    }
    if (preflight) {
      const int64_t ms = MillisSince(start);
      log.Info("CORS preflight request handled", {{"client_ip", client_ip},
                                                  {"request_id", ContextValue(c, "request_id")},
                                                  {"origin", origin},
                                                  {"duration_ms", ms}});
      if (ms > 50) {
        log.Warn("Slow CORS preflight detected", {{"duration_ms", ms}, {"threshold_ms", 50}, {"origin", origin}});
      }
      c.AbortWithStatus(204);
      return;
    }
    if (cross_origin) {
      log.Info("Cross-origin request processed", {{"client_ip", client_ip},
                                                  {"request_id", ContextValue(c, "request_id")},
                                                  {"origin", origin},
                                                  {"method", c.Method()},
                                                  {"path", c.Path()}});
    }
    // The rest of the chain runs inside this call, so the time taken after it includes the
    // handlers.
    c.Next();
    const int64_t ms = MillisSince(start);
    if (ms > 100) {
      log.Warn("CORS middleware performance warning",
               {{"duration_ms", ms}, {"threshold_ms", 100}, {"method", c.Method()}});
    }
  };
}

}  // namespace qelvar::middleware
