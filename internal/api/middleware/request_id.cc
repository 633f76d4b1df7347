/*
 * Settles one ID per request before the rest of the chain runs, then logs how the request ended
 * once the chain returns. An incoming header value is kept if it passes validation; otherwise an
 * ID is generated in the configured style. The ID goes into the context, for later handlers and
 * log entries, and into the reply header. Random IDs draw on a per-thread pool of bytes, with a
 * separate UUID call as the fallback when the pool cannot be filled.
 */
#include "internal/api/middleware/request_id.h"

#include <chrono>

#include "internal/api/middleware/log_fields.h"
#include "internal/utils/client_ip.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"

namespace qelvar::middleware {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True for an empty string as well; its caller passes exactly 32 characters.
bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!IsHex(c)) return false;
  }
  return true;
}

// The 8-4-4-4-12 form in either case.
bool IsCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23, and 32 digits plus 4
    // dashes make the 36 characters checked above.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

// The length alone picks the form to test: 32 bare hex digits, 36 with dashes, 38 with one more
// character at each end, which is dropped before the check, or 45 with a URN prefix.
bool IsUUIDForm(std::string_view s) {
  switch (s.size()) {
    case 32:
      return AllHex(s);
    case 36:
      return IsCanonicalUUID(s);
    case 38:
      return IsCanonicalUUID(s.substr(1, 36));
    case 45: {
      // The prefix is 9 characters and the UUID 36, hence 45. Only this copy is lowered, so
      // "URN:UUID:" matches too and the caller's ID keeps its case.
      std::string prefix(s.substr(0, 9));
      for (char& ch : prefix) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      return prefix == "urn:uuid:" && IsCanonicalUUID(s.substr(9));
    }
    default:
      return false;
  }
}

// Random bytes for the IDs, drawn from the generator a few kilobytes at a
// time per thread: one draw serves many requests, so a request does not take
// the generator's lock three times over. Empty when the generator fails.
std::string_view TakeRandom(size_t n) {
  constexpr size_t kDraw = 4096;
  thread_local std::string pool;
  thread_local size_t pos = 0;
  // A request larger than one draw could not be met even by a fresh pool, and the substr below
  // would come up short.
  if (n > kDraw) return {};
  // What is left of the old pool is dropped when it is too short for n. With tracing on and UUID
  // request IDs, a request takes 16 + 16 + 8 = 40 bytes, so one draw serves 102 requests. A failed
  // draw leaves pool and pos as they were, and the next call that runs short tries again.
  if (pool.size() - pos < n) {
    auto fresh = crypto::RandomBytes(kDraw);
    if (!fresh) return {};
    pool = std::move(*fresh);
    pos = 0;
  }
  // The view points into this thread's pool and holds only until the next call on the thread,
  // which may replace the pool. Callers must encode the bytes at once, as PooledHex and PooledUUID
  // do.
  const std::string_view out = std::string_view(pool).substr(pos, n);
  pos += n;
  return out;
}

// n random bytes in lower-case hex; empty when the generator fails.
std::string PooledHex(size_t n) {
  const std::string_view bytes = TakeRandom(n);
  return bytes.empty() ? std::string() : crypto::HexEncode(bytes);
}

// Falls back to core::NewUUID when the pool gives nothing; the result is empty only if that fails
// as well.
std::string PooledUUID() {
  const std::string_view bytes = TakeRandom(16);
  return bytes.empty() ? core::NewUUID().value_or(std::string()) : core::UUIDFromBytes(bytes);
}

bool IsPlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

// Tracing, which adds two reply headers and a debug entry to each request, is on by default only
// outside a packaged build.
RequestIDConfig DefaultRequestIDConfig() {
  return RequestIDConfig{
      .HeaderName = "X-Request-ID",
      .GeneratorType = "uuid",
      .TraceRequests = !logger::IsPackaged(),
      .LogGeneration = false,
  };
}

// Accepts 8 to 128 characters that are all letters, digits, '-', '.' or '_', or else one of the
// UUID forms. Bare and dashed UUIDs are already plain, so the UUID test matters only for the 38
// and 45 character forms, whose braces or colons are not.
bool isValidRequestID(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  for (char c : id) {
    // These are refused before the UUID test because its 38 character form does not look at the
    // two outer characters: a UUID in double quotes would otherwise pass.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '<' || c == '>' || c == '"' || c == '\'') return false;
  }
  bool plain = true;
  for (char c : id) {
    if (!IsPlainChar(c)) {
      plain = false;
      break;
    }
  }
  return plain || IsUUIDForm(id);
}

// Each byte gives two digits, so 32 digits take 16 bytes, an odd count is rounded down (5 gives 4)
// and 0 or 1 gives an empty string. If the pool fails, a whole UUID is returned whatever length
// was asked for.
std::string generateHexID(size_t digits) {
  if (digits / 2 == 0) return {};
  std::string hex = PooledHex(digits / 2);
  return hex.empty() ? core::NewUUID().value_or(std::string()) : hex;
}

std::string generateTimestampID() {
  const auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(core::Now().time_since_epoch()).count());
  // Padding to 16 digits keeps the width fixed, so these IDs sort by time as text. The 4 random
  // bytes add 8 digits, 24 in all, and tell apart IDs made in the same nanosecond; zeros keep the
  // length when the pool fails.
  std::string out = fmt::format("{:016x}", ns);
  const std::string tail = PooledHex(4);
  out += tail.empty() ? std::string(8, '0') : tail;
  return out;
}

std::string generateTraceID() { return generateHexID(32); }

std::string generateSpanID() { return generateHexID(16); }

// Any type other than "timestamp" and "hex" gives a UUID, an unknown one included.
std::string generateRequestID(std::string_view type) {
  if (type == "timestamp") return generateTimestampID();
  if (type == "hex") return generateHexID(16);
  return PooledUUID();
}

http::HandlerFunc RequestID(const logger::Logger& base, std::optional<RequestIDConfig> config) {
  const logger::Logger log = base.WithModule("middleware.requestid");
  // A given config replaces the defaults as a whole; its fields are not merged with them.
  const RequestIDConfig cfg = config ? std::move(*config) : DefaultRequestIDConfig();
  log.Info("Request ID middleware configured", {{"header_name", cfg.HeaderName},
                                                {"generator_type", cfg.GeneratorType},
                                                {"trace_requests", cfg.TraceRequests},
                                                {"log_generation", cfg.LogGeneration}});

  return [log, cfg](http::Context& c) {
    // The steady clock keeps the duration right when the system time is adjusted during the
    // request.
    const auto start = std::chrono::steady_clock::now();
    const std::string client_ip = utils::ClientIP(c);
    const std::string_view user_agent = c.GetHeader("User-Agent");
    const std::string incoming(c.GetHeader(cfg.HeaderName));

    std::string id;
    bool provided = false;
    if (incoming.empty()) {
      id = generateRequestID(cfg.GeneratorType);
      if (cfg.LogGeneration) {
        log.Debug("Generated new request ID", {{"request_id", id},
                                               {"generator_type", cfg.GeneratorType},
                                               {"client_ip", client_ip},
                                               {"path", c.Path()},
                                               {"method", c.Method()}});
      }
    } else if (isValidRequestID(incoming)) {
      id = incoming;
      provided = true;
      if (cfg.LogGeneration) {
        log.Debug("Using provided request ID",
                  {{"request_id", id}, {"client_ip", client_ip}, {"path", c.Path()}, {"method", c.Method()}});
      }
    } else {
      // The refused value appears only in the warning; the context and the reply carry the new ID.
      id = generateRequestID(cfg.GeneratorType);
      log.Warn("Invalid request ID provided, generated new one", {{"original_id", incoming},
                                                                  {"new_request_id", id},
                                                                  {"client_ip", client_ip},
                                                                  {"user_agent", user_agent},
                                                                  {"path", c.Path()}});
    }
    // Both are set before the chain runs, so later handlers can read the ID and the reply has it
    // even if one of them aborts.
    c.Set("request_id", id);
    c.SetHeader(cfg.HeaderName, id);

    if (cfg.TraceRequests) {
      std::string trace_id = generateTraceID();
      std::string span_id = generateSpanID();
      c.SetHeader("X-Trace-ID", trace_id);
      c.SetHeader("X-Span-ID", span_id);
      log.Debug("Request tracing enabled",
                {{"request_id", id}, {"trace_id", trace_id}, {"span_id", span_id}, {"client_ip", client_ip}});
      // The IDs are moved away here, so the headers and the log entry above must use them first.
      c.Set("trace_id", std::move(trace_id));
      c.Set("span_id", std::move(span_id));
    }
    const bool debug = log.IsLevelEnabled(logger::Level::kDebug);
    if (debug) {
      log.Debug("Request processing started", {{"request_id", id},
                                               {"method", c.Method()},
                                               {"path", c.Path()},
                                               {"client_ip", client_ip},
                                               {"user_agent", user_agent},
                                               {"id_provided", provided}});
    }

    // If an exception passes through this call, nothing below runs and the request gets no
    // completion entry.
    c.Next();

    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Cut to whole milliseconds for the log only; the thresholds below compare the full duration,
    // so 5000.4 ms is logged as 5000 yet counts as slow.
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const int status = c.ResponseStatus();
    // Read after the chain, since a later handler may have set it.
    const logger::Value user_id = ContextValue(c, "user_id");
    // The status is judged before the time, so a 500 that took six seconds is logged as a server
    // error and not as slow.
    if (status >= 500) {
      log.Error("Request completed with server error", {{"request_id", id},
                                                        {"status", status},
                                                        {"duration_ms", ms},
                                                        {"client_ip", client_ip},
                                                        {"user_id", user_id},
                                                        {"path", c.Path()}});
    } else if (status >= 400) {
      log.Warn("Request completed with client error", {{"request_id", id},
                                                       {"status", status},
                                                       {"duration_ms", ms},
                                                       {"client_ip", client_ip},
                                                       {"user_id", user_id},
                                                       {"path", c.Path()}});
    } else if (elapsed <= std::chrono::seconds(5)) {
      if (!logger::IsPackaged() && debug) {
        log.Debug("Request completed successfully", {{"request_id", id},
                                                     {"status", status},
                                                     {"duration_ms", ms},
                                                     {"client_ip", client_ip},
                                                     {"user_id", user_id},
                                                     {"username", ContextValue(c, "username")}});
      }
    } else {
      log.Warn("Slow request detected", {{"request_id", id},
                                         {"status", status},
                                         {"duration_ms", ms},
                                         {"threshold_ms", 5000},
                                         {"client_ip", client_ip},
                                         {"user_id", user_id},
                                         {"path", c.Path()}});
    }
    // Separate from the choice above: a request over 100 ms gets this entry besides any other, and
    // the total includes all the handlers run by Next.
    if (elapsed > std::chrono::milliseconds(100)) {
      log.Info("Request ID middleware performance info",
               {{"request_id", id}, {"middleware_overhead_ms", "< 1"}, {"total_duration_ms", ms}});
    }
  };
}

}  // namespace qelvar::middleware
