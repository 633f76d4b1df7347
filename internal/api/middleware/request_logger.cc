/*
 * Wraps the rest of the chain. Before the handler it decides whether the request is logged at all
 * and copies the request body if wanted; after c.Next() it picks a level and message from the
 * status and elapsed time and writes the entry. Each path that leaves before the handler must call
 * c.Next() itself, or the request would go unanswered. Settings and logger are captured by value
 * and only read, while per-request state stays on the stack. Bodies pass through MaskBody, whose
 * scanners accept text cut off at any byte.
 */
#include "internal/api/middleware/request_logger.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/api/middleware/log_fields.h"
#include "internal/utils/client_ip.h"
#include "internal/utils/log_masking.h"

namespace qelvar::middleware {
namespace {

using logger::Field;
using logger::Level;

// Exempt from sampling only. The skip lists are tested first, so with the defaults
// "/api/v1/auth/refresh" stays unlogged although it lies under the first entry.
constexpr std::string_view kAlwaysLogged[] = {"/api/v1/auth/", "/api/v1/config/", "/api/v1/system/"};

// Successful requests here are polled constantly; they go out at DEBUG.
constexpr std::string_view kQuietPaths[] = {
    "/api/v1/stats/sidebar",
    "/api/v1/monitoring/wifi-session/",
    "/api/v1/monitoring/wifi-clients/",
    "/api/v1/monitoring/alerts/",
    "/api/v1/monitoring/alerts/stats/",
    "/api/v1/notifications/stats/",
    "/api/v1/monitoring/dashboard/",
    "/api/v1/monitoring/device/",
    "/api/v1/logs/level",
    "/api/v1/logs/stats",
    "/controller/checksum/",
    "/api/v1/controller/device/",
    "/api/v1/controller/group/",
    "/api/v1/controller/template/",
};

// 1048576 bytes. It is also the divisor of "response_size_mb", which rounds down: 1.5 MB is
// reported as 1, and since the test is "greater than", the reported value is at least 1.
constexpr int64_t kLargeResponse = 1 << 20;

// Exact, case-sensitive comparison; an empty list matches nothing.
bool Contains(const std::vector<std::string>& list, std::string_view value) {
  for (const std::string& v : list) {
    if (v == value) return true;
  }
  return false;
}

// Scans a JSON string starting at the quote at `i`; returns the index after
// the closing quote (or the end of a cut-off text).
size_t SkipString(std::string_view s, size_t i) {
  // The first increment steps over the opening quote, which would otherwise end the scan at once.
  for (++i; i < s.size(); ++i) {
    // The byte after a backslash is passed unread, so an escaped quote does not end the string:
    // for "a\"b" the scan passes index 3 and returns 6.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  // Not `i`: a backslash as the last byte leaves `i` one past the end, and callers use the result
  // as an offset into the text.
  return s.size();
}

// The end of the value starting at `i`: a string, a balanced object or
// array (strings inside skipped), or a bare scalar.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one counter. For {"a":[1,2]},"b" it goes 1, 2, 1, 0, and the index
    // of the comma after the object is returned.
    int depth = 0;
    while (i < s.size()) {
      const char ch = s[i];
      // A brace inside a string is text; counting it would end the value too early or too late.
      if (ch == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (ch == '{' || ch == '[') ++depth;
      if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    // Cut off before the closing bracket: all that is left belongs to the value, so a partial
    // object is redacted too.
    return i;
  }
  // Stops on the delimiter without consuming it, so for 12345,"x" the result is 5 and the caller
  // still copies the comma.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\n' && s[i] != '\r' &&
         s[i] != '\t') {
    ++i;
  }
  return i;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

LoggerConfig DefaultLoggerConfig() {
  return LoggerConfig{
      .SkipPaths = {"/health", "/metrics", "/api/v1/auth/refresh"},
      .SkipMethods = {},
      .SlowThresholdMS = 1000,
      .EnableBodyLog = false,
      .MaxBodySize = 1024,
      .SensitivePaths = {"/api/v1/auth/login", "/api/v1/auth/register"},
      .SampleRate = 1.0,
  };
}

std::string captureRequestBody(const http::Context& c, size_t limit) {
  const std::string_view body = c.Body();
  // The cut counts bytes, so it may fall inside a string or a number. A limit of 0 gives an empty
  // text.
  return std::string(body.substr(0, limit));
}

// One pass that copies the text and replaces only the values of sensitive members. If "password"
// is sensitive, {"a":{"password":"x"},"b":1} becomes {"a":{"password":"[REDACTED]"},"b":1}.
std::string MaskBody(std::string_view body, const logger::Masker& masker) {
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '"') {
      out.push_back(body[i++]);
      continue;
    }
    // Strings are taken whole, so a colon or quote inside one is never mistaken for structure.
    const size_t end = SkipString(body, i);
    const std::string_view token = body.substr(i, end - i);
    out.append(token);
    i = end;
    size_t j = i;
    while (j < body.size() && IsBlank(body[j])) ++j;
    // No colon follows, so this string is a value or array element. `i` still stands right after
    // it, and the main loop copies the blanks.
    if (j >= body.size() || body[j] != ':') continue;
    // A member name: its value goes when the name is sensitive.
    std::string_view name = token.substr(1);
    if (!name.empty() && name.back() == '"') name.remove_suffix(1);
    // The value is not skipped here: the main loop walks into it, which is how sensitive names in
    // nested objects are found.
    if (!masker.IsSensitiveField(name)) continue;
    // The blanks and the colon between name and value, kept as they were.
    out.append(body.substr(i, j + 1 - i));
    size_t v = j + 1;
    while (v < body.size() && IsBlank(body[v])) out.push_back(body[v++]);
    // Cut off right after the colon: there is no value to replace, and setting `i` to the end
    // stops the loop.
    if (v >= body.size()) {
      i = v;
      continue;
    }
    // A string stands in for any kind of value, also an object or a number, so well-formed JSON
    // stays well-formed.
    out.append("\"[REDACTED]\"");
    i = SkipValue(body, v);
  }
  return masker.MaskString(out);
}

http::HandlerFunc Logger(const logger::Logger& base, std::optional<LoggerConfig> config) {
  const logger::Logger log = base.WithModule("middleware.logger");
  // A given config must set every field that matters: in a default-constructed one the threshold
  // is 0, so a successful request of 1 ms already counts as slow.
  const LoggerConfig cfg = config ? std::move(*config) : DefaultLoggerConfig();
  log.Info("HTTP logger middleware configured", {{"skip_paths", nlohmann::json(cfg.SkipPaths)},
                                                 {"slow_threshold_ms", cfg.SlowThresholdMS},
                                                 {"enable_body_log", cfg.EnableBodyLog},
                                                 {"sample_rate", cfg.SampleRate}});

  return [log, cfg](http::Context& c) {
    // A steady clock, so a change of the system time cannot distort the duration.
    const auto start = std::chrono::steady_clock::now();
    const std::string& path = c.Path();
    // Skipped requests also get none of the slow or large response warnings below.
    if (PathMatches(path, std::span<const std::string>(cfg.SkipPaths)) || Contains(cfg.SkipMethods, c.Method())) {
      c.Next();
      return;
    }
    // The draw comes before the outcome is known: a request left out writes nothing later,
    // whatever its status or duration.
    if (!PathMatches(path, std::span<const std::string_view>(kAlwaysLogged)) && !logger::ShouldSample(cfg.SampleRate)) {
      c.Next();
      return;
    }
    const logger::Masker& masker = utils::MaskerOf(log);
    const bool sensitive_path = PathMatches(path, std::span<const std::string>(cfg.SensitivePaths));
    // A negative setting becomes 0; cast directly, it would wrap to a huge limit.
    const size_t body_limit = cfg.MaxBodySize > 0 ? static_cast<size_t>(cfg.MaxBodySize) : 0;
    // The client, its agent and the masked query are made only for an entry
    // that is written: most requests on the quiet paths write none.
    std::string client_ip, query;
    std::string_view user_agent;
    bool noted = false;
    auto note = [&] {
      // The start entry and the final entry share the same values, worked out once.
      if (noted) return;
      noted = true;
      client_ip = utils::ClientIP(c);
      user_agent = c.GetHeader("User-Agent");
      query = utils::MaskQuery(c.RawQuery(), masker);
    };

    std::string request_body;
    if (cfg.EnableBodyLog && c.Method() != "GET" && !sensitive_path) {
      request_body = MaskBody(captureRequestBody(c, body_limit), masker);
    }
    // Tested before note(), so that no client lookup or query masking is done for an entry nobody
    // would see.
    if (!logger::IsPackaged() && log.IsLevelEnabled(Level::kDebug)) {
      note();
      log.Debug("HTTP request started", {{"method", c.Method()},
                                         {"path", path},
                                         {"query", query},
                                         {"client_ip", client_ip},
                                         {"user_agent", user_agent},
                                         {"request_id", ContextValue(c, "request_id")},
                                         {"user_id", ContextValue(c, "user_id")},
                                         {"content_length", c.ContentLength()}});
    }

    c.Next();

    const int64_t duration_ms = MillisSince(start);
    const int status = c.ResponseStatus();
    const int64_t size = c.ResponseSize();

    // The status is judged before the duration. With a threshold of 1000 ms, a 200 after 1500 ms
    // is a slow request at WARN even on a quiet path, while a 404 after 1500 ms keeps the ordinary
    // message.
    Level level = Level::kInfo;
    std::string_view message = "HTTP request completed";
    bool written = true;
    if (status >= 500) {
      level = Level::kError;
    } else if (status == 401 || status == 403) {
      level = Level::kAudit;
      message = "HTTP request failed: authentication/authorization error";
    } else if (status >= 400) {
      level = Level::kWarn;
    } else if (status >= 300) {
      level = Level::kInfo;
    } else if (duration_ms > cfg.SlowThresholdMS) {
      level = Level::kWarn;
      message = "Slow HTTP request detected";
    } else if (PathMatches(path, std::span<const std::string_view>(kQuietPaths))) {
      // Packaged mode keeps about one in a hundred of these requests at all.
      if (logger::IsPackaged() && !logger::ShouldSample(0.01)) return;
      level = Level::kDebug;
      // When false, only the main entry is left out; the large response check below still runs.
      written = log.IsLevelEnabled(Level::kDebug);
    }

    if (written) {
      note();
      std::string response_body;
      if (cfg.EnableBodyLog && !sensitive_path) {
        const std::string_view copy = c.ResponseBody();
        // A response over the limit is left out whole, whereas a request body is cut to it.
        if (!copy.empty() && copy.size() <= body_limit) response_body = MaskBody(copy, masker);
      }
      std::string errors;
      for (const std::string& e : c.Errors()) {
        if (!errors.empty()) errors.push_back('\n');
        errors.append(e);
      }

      // On the stack: the entry is most often dropped by the level or the limiter.
      Field fields[14] = {
          {"method", c.Method()},
          {"path", path},
          {"query", query},
          {"status", status},
          {"client_ip", client_ip},
          {"user_agent", user_agent},
          {"request_id", ContextValue(c, "request_id")},
          {"user_id", ContextValue(c, "user_id")},
          {"username", ContextValue(c, "username")},
          {"duration_ms", duration_ms},
          {"response_size", size},
          {"", {}},
          {"", {}},
          {"", {}},
      };
      // The eleven fixed fields come first and the optional ones fill the slots after them: with a
      // request body and errors but no response body, `n` ends at 13. A new fixed field must raise
      // both this number and the array size.
      size_t n = 11;
      if (!request_body.empty()) fields[n++] = Field("request_body", request_body);
      if (!response_body.empty()) fields[n++] = Field("response_body", response_body);
      if (!errors.empty()) fields[n++] = Field("errors", errors);
      LogFields(log, level, message, std::span<const Field>(fields, n));
    }

    // Read again after the handler, because the request-ID middleware runs inside c.Next().
    const logger::Value user_id = ContextValue(c, "user_id");
    const logger::Value request_id = ContextValue(c, "request_id");
    // An additional entry, for any status: with a threshold of 1000 ms, a 200 after 2500 ms gives
    // the slow warning and this error.
    if (duration_ms > 2 * cfg.SlowThresholdMS) {
      log.Error("Very slow HTTP request detected", {{"method", c.Method()},
                                                    {"path", path},
                                                    {"duration_ms", duration_ms},
                                                    {"threshold_ms", cfg.SlowThresholdMS},
                                                    {"user_id", user_id},
                                                    {"request_id", request_id}});
    }
    if (size > kLargeResponse) {
      log.Warn("Large response detected", {{"method", c.Method()},
                                           {"path", path},
                                           {"response_size_mb", size / kLargeResponse},
                                           {"user_id", user_id},
                                           {"request_id", request_id}});
    }
  };
}

}  // namespace qelvar::middleware
