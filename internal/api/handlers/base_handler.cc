/*
 * Builds the JSON replies, log entries and middlewares that handlers share. Each Send method fills
 * an envelope struct, encodes it with a fixed key order, writes it to the context and then logs
 * through the private Log, which puts the request's standard fields before the caller's.
 * GetRequestID ties these together: an ID it has to make is stored in the context, so the reply
 * and its log entry carry the same one. The middlewares wrap `c.Next()` and do their work after it
 * returns, or, for the error handler, when it throws.
 */
#include "internal/api/handlers/base_handler.h"

#include <execinfo.h>

#include <chrono>
#include <vector>

#include "internal/api/handlers/process_stats.h"
#include "internal/api/handlers/utils.h"
#include "internal/api/middleware/log_fields.h"
#include "internal/api/middleware/recovery.h"
#include "internal/utils/client_ip.h"
#include "internal/utils/response.h"
#include "platform/core/exception_text.h"
#include "platform/core/json_writer.h"

namespace qelvar::handlers {
namespace {

using logger::Field;
using logger::Level;

// 100 MiB, that is 104,857,600 bytes. The check is strict, so exactly this amount raises no
// warning.
constexpr uint64_t kHighMemory = 100ull << 20;

// Cuts off the fraction: 2,000,999,999 ns gives 2000, which LogRequest does not yet count as slow.
int64_t WholeMillis(std::chrono::nanoseconds d) { return d.count() / 1'000'000; }

// The calling thread's stack, one frame a line, cut to `limit` bytes.
std::string StackTrace(size_t limit) {
  // At most 64 frames are kept; a deeper stack loses its outermost callers.
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // Returns one malloc'd block holding the pointers and their strings, so a single free releases
  // it all. It is null on failure; the loop then does nothing and the result is empty.
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names != nullptr && i < n && out.size() < limit; ++i) {
    out.append(names[i]);
    out.push_back('\n');
  }
  std::free(names);
  // The loop stops only after a frame has crossed the limit, so the last line may be cut in the
  // middle.
  if (out.size() > limit) out.resize(limit);
  return out;
}

// One instance serves concurrent requests, so anything that belongs to a request must live in its
// Context and not in a member. The middlewares capture `this`: the instance has to outlive every
// engine they are installed in.
class baseHandlerImpl final : public BaseHandler {
 public:
  explicit baseHandlerImpl(logger::Logger log) : logger_(std::move(log)) {}

  // Turns an exception thrown further down the chain into a logged 500 envelope. When nothing
  // throws it returns at once and leaves the reply untouched.
  http::HandlerFunc ErrorHandlingMiddleware() override {
    return [this](http::Context& c) {
      std::string failure;
      try {
        c.Next();
        return;
      } catch (const std::exception& e) {
        failure = std::string("panic: ") + e.what();
      } catch (...) {
        // Catches what does not derive from std::exception, such as a thrown int or string, which
        // has no what(). The other prefix tells the two kinds apart in log and reply.
        failure = "未知panic: " + core::ExceptionText(std::current_exception());
      }
      const std::string stack = StackTrace(4096);
      const core::Error err(failure);
      const std::string request_id = GetRequestID(c);
      const std::string ip = GetClientIP(c);
      const std::string user = GetUserID(c);
      // SendError below logs the same failure again through LogError, so one exception gives two
      // error entries; only this one has the stack.
      logger_.Error("處理請求時發生panic", {{"request_id", request_id},
                                            {"method", c.Method()},
                                            {"path", c.Path()},
                                            {"client_ip", ip},
                                            {"user_id", user},
                                            {"error", err},
                                            {"stack", stack}});
      // Drops headers the handler set before it threw, which described a reply that will not be
      // sent. It must come before SendError, or it would remove what that sets.
      c.ResponseHeaders().Clear();
      SendError(c, 500, err, "INTERNAL_SERVER_ERROR");
      c.Abort();
    };
  }

  std::string GetClientIP(const http::Context& c) override { return utils::ClientIP(c); }

  // An ID already in the context wins over the client's header. The header's value is returned
  // without being stored, since it can be read again; a generated one has to be stored, or each
  // call would make a different ID from the clock.
  std::string GetRequestID(http::Context& c) override {
    if (const auto* id = c.GetAs<std::string>("request_id")) return *id;
    if (std::string_view header = c.GetHeader("X-Request-ID"); !header.empty()) return std::string(header);
    std::string id = "req_" + std::to_string(core::Now().time_since_epoch().count());
    c.Set("request_id", id);
    return id;
  }

  // The ID may have been stored as text or as either unsigned type, so each is tried in turn. A
  // value of any other type counts as no user and gives "".
  std::string GetUserID(const http::Context& c) override {
    if (const auto* s = c.GetAs<std::string>("user_id")) return *s;
    if (const auto* u = c.GetAs<uint64_t>("user_id")) return std::to_string(*u);
    if (const auto* u = c.GetAs<unsigned>("user_id")) return std::to_string(*u);
    return "";
  }

  void LogDebug(http::Context& c, std::string_view message, Fields fields) override {
    Log(c, Level::kDebug, message, nullptr, fields);
  }
  void LogInfo(http::Context& c, std::string_view message, Fields fields) override {
    Log(c, Level::kInfo, message, nullptr, fields);
  }
  void LogError(http::Context& c, const core::Error& err, Fields fields) override {
    Log(c, Level::kError, "處理請求時發生錯誤", &err, fields);
  }

  // Writes one info entry, then up to two more: a warning when slow, and a warning for 4xx or an
  // error for 5xx. A 401 after 2500 ms thus gives three entries.
  void LogRequest(const RequestMetrics& m) override {
    const int64_t ms = WholeMillis(m.Duration);
    // For these routes the sizes and the user agent are left out as well as the path.
    if (isSensitivePath(m.Path)) {
      logger_.Info("API請求", {{"method", m.Method},
                               {"path", "[SENSITIVE]"},
                               {"status_code", m.StatusCode},
                               {"duration_ms", ms},
                               {"client_ip", m.ClientIP},
                               {"request_id", m.RequestID},
                               {"user_id", m.UserID}});
    } else {
      logger_.Info("API請求", {{"method", m.Method},
                               {"path", m.Path},
                               {"status_code", m.StatusCode},
                               {"duration_ms", ms},
                               {"request_size", m.RequestSize},
                               {"response_size", m.ResponseSize},
                               {"client_ip", m.ClientIP},
                               {"user_agent", m.UserAgent},
                               {"request_id", m.RequestID},
                               {"user_id", m.UserID}});
    }
    if (ms > 2000) {
      logger_.Warn("檢測到慢請求",
                   {{"method", m.Method}, {"path", m.Path}, {"duration_ms", ms}, {"request_id", m.RequestID}});
    }
    if (m.StatusCode >= 500) {
      logger_.Error(
          "API請求錯誤",
          {{"method", m.Method}, {"path", m.Path}, {"status_code", m.StatusCode}, {"request_id", m.RequestID}});
    } else if (m.StatusCode >= 400) {
      logger_.Warn(
          "API請求警告",
          {{"method", m.Method}, {"path", m.Path}, {"status_code", m.StatusCode}, {"request_id", m.RequestID}});
    }
  }

  // Measures the rest of the chain, so what it covers depends on where it is installed. If a later
  // handler throws, the lines after `c.Next()` do not run and nothing is reported.
  http::HandlerFunc MetricsMiddleware() override {
    return [this](http::Context& c) {
      const auto start = std::chrono::steady_clock::now();
      c.Next();
      const int64_t ms = middleware::MillisSince(start);
      LogDebug(c, "請求指標",
               {{"duration_ms", ms}, {"status_code", c.ResponseStatus()}, {"response_size", c.ResponseSize()}});
      // A figure for the whole process, not for this request: the warning names the request that
      // happened to finish while usage was high. It does not depend on the debug level.
      const uint64_t in_use = AllocatedBytes();
      if (in_use > kHighMemory) {
        // Whole MiB, rounded down: 157,286,400 bytes is logged as 150.
        logger_.Warn("內存使用量較高", {{"memory_mb", in_use / (1u << 20)}, {"request_id", GetRequestID(c)}});
      }
    };
  }

  // Never fails: unusable input falls back to the defaults, so callers get a page of at least 1
  // and a page size from 1 to 100.
  std::pair<int, int> ParsePagination(http::Context& c) override {
    const auto read = [&](std::string_view name, const char* def) {
      const std::optional<int64_t> v = ParseDecimalInt(c.DefaultQuery(name, def));
      // Zero stands for "not a number" here, as the range checks below replace it with the
      // default: "2x" becomes 0 and then page 1.
      return v ? *v : int64_t{0};
    };
    int64_t page = read("page", "1");
    int64_t per_page = read("per_page", "20");
    // The upper bound keeps the cast to int below from changing the value.
    if (page <= 0 || page > INT32_MAX) page = 1;
    // Too large a size is replaced, not clamped: 101 gives 20, while 100 stays 100.
    if (per_page <= 0 || per_page > 100) per_page = 20;
    LogDebug(c, "解析分頁參數", {{"page", page}, {"per_page", per_page}});
    return {static_cast<int>(page), static_cast<int>(per_page)};
  }

  http::HandlerFunc RequestLoggingMiddleware() override {
    return [this](http::Context& c) {
      const auto start = std::chrono::steady_clock::now();
      // Must run first: the status, the reply size and a user ID set by a later guard are known
      // only afterwards.
      c.Next();
      RequestMetrics m;
      m.Method = c.Method();
      m.Path = c.Path();
      m.StatusCode = c.ResponseStatus();
      m.Duration = std::chrono::steady_clock::now() - start;
      // The hook reports only the body size of the reply.
      m.ResponseSize = c.ResponseSize() < 0 ? 0 : c.ResponseSize();
      m.UserAgent = std::string(c.GetHeader("User-Agent"));
      m.ClientIP = GetClientIP(c);
      m.RequestID = std::string(c.GetHeader("X-Request-ID"));
      if (const auto* u = c.GetAs<std::string>("user_id")) m.UserID = *u;
      LogRequest(m);
    };
  }

  // The reply's "message" depends on the status alone; the error's own text goes under "error".
  // The reply is written before the log entry, and both show the same code, default included.
  void SendError(http::Context& c, int status, const core::Error& err, std::string_view code) override {
    ErrorResponse r;
    r.Error = utils::ReplyText(err);
    r.Code = code.empty() ? "INTERNAL_ERROR" : std::string(code);
    r.Message = std::string(StatusMessage(status));
    r.RequestID = GetRequestID(c);
    r.Timestamp = core::Now();
    c.JSONText(status, EncodeErrorResponse(r));
    LogError(c, err, {{"status_code", status}, {"error_code", r.Code}});
  }

  // `meta` is passed on as given: page count and next/previous flags are not checked against the
  // total.
  void SendPaginatedResponse(http::Context& c, const EncodedJSON& data, const PaginationMeta& meta,
                             std::string_view message) override {
    SuccessResponse r;
    r.Data = data;
    r.Message = message.empty() ? "success" : std::string(message);
    r.RequestID = GetRequestID(c);
    r.Timestamp = core::Now();
    r.Meta = EncodedJSON{EncodePaginationMeta(meta)};
    c.JSONText(200, EncodeSuccessResponse(r));
    LogInfo(c, "分頁響應", {{"page", meta.Page}, {"per_page", meta.PerPage}, {"total", meta.Total}});
  }

  void SendSuccess(http::Context& c, const EncodedJSON& data, std::string_view message) override {
    SuccessResponse r;
    r.Data = data;
    r.Message = message.empty() ? "success" : std::string(message);
    r.RequestID = GetRequestID(c);
    r.Timestamp = core::Now();
    c.JSONText(200, EncodeSuccessResponse(r));
    LogInfo(c, "成功響應", {{"status_code", 200}, {"message", r.Message}});
  }

  // Does not go through SendError, because its message differs from the general text for status
  // 400.
  void SendValidationError(http::Context& c, const core::Error& err) override {
    ErrorResponse r;
    r.Error = utils::ReplyText(err);
    r.Code = "VALIDATION_ERROR";
    r.Message = "請求參數驗證失敗";
    r.RequestID = GetRequestID(c);
    r.Timestamp = core::Now();
    c.JSONText(400, EncodeErrorResponse(r));
    LogError(c, err, {{"status_code", 400}, {"error_code", "VALIDATION_ERROR"}});
  }

 private:
  // The standard fields, then "error" when given, then the caller's.
  void Log(http::Context& c, Level level, std::string_view message, const core::Error* err, Fields fields) {
    // Checked first so that a disabled level costs no lookups. A skipped entry also leaves the
    // context alone, as GetRequestID is not called.
    if (!logger_.IsLevelEnabled(level)) return;
    // Named locals live until LogFields returns, so the field list stays valid even if a Field
    // only refers to its text.
    const std::string request_id = GetRequestID(c);
    const std::string ip = GetClientIP(c);
    const std::string user = GetUserID(c);
    std::vector<Field> all = {
        {"request_id", request_id}, {"method", c.Method()}, {"path", c.Path()}, {"client_ip", ip}, {"user_id", user},
    };
    if (err != nullptr) all.emplace_back("error", *err);
    all.insert(all.end(), fields.begin(), fields.end());
    middleware::LogFields(logger_, level, message, all);
  }

  logger::Logger logger_;  // "handlers.base"
};

}  // namespace

// Covers the listed statuses only; any other, such as 418, gets the default text.
std::string_view StatusMessage(int status) {
  switch (status) {
    case 400:
      return "請求參數錯誤";
    case 401:
      return "未授權訪問";
    case 403:
      return "禁止訪問";
    case 404:
      return "資源未找到";
    case 405:
      return "請求方法不允許";
    case 409:
      return "資源衝突";
    case 422:
      return "請求實體無法處理";
    case 429:
      return "請求過於頻繁";
    case 500:
      return "服務器內部錯誤";
    case 502:
      return "網關錯誤";
    case 503:
      return "服務不可用";
    case 504:
      return "網關超時";
    default:
      return "未知錯誤";
  }
}

std::string EnvelopeTime(core::TimePoint t) { return core::FormatTime(t, core::kRFC3339Nano); }

// The order of the calls is the order on the wire, and all six keys are always written, zeros and
// false included.
std::string EncodePaginationMeta(const PaginationMeta& m) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject()
      .Key("page")
      .Int(m.Page)
      .Key("per_page")
      .Int(m.PerPage)
      .Key("total")
      .Int(m.Total)
      .Key("total_pages")
      .Int(m.TotalPages)
      .Key("has_next")
      .Bool(m.HasNext)
      .Key("has_prev")
      .Bool(m.HasPrev)
      .EndObject();
  return out;
}

// `Data` and `Meta` are inserted as they are, with no check or escaping, so their text must
// already be valid JSON. The key order inside them is kept.
std::string EncodeSuccessResponse(const SuccessResponse& r) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("data");
  if (r.Data) {
    w.Raw(r.Data->text);
  } else {
    w.Null();
  }
  if (!r.Message.empty()) w.Key("message").String(r.Message);
  w.Key("request_id").String(r.RequestID);
  w.Key("timestamp").String(EnvelopeTime(r.Timestamp));
  if (r.Meta) w.Key("meta").Raw(r.Meta->text);
  w.EndObject();
  return out;
}

std::string EncodeErrorResponse(const ErrorResponse& r) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("error").String(r.Error);
  if (!r.Code.empty()) w.Key("code").String(r.Code);
  w.Key("message").String(r.Message);
  if (r.Details) w.Key("details").Raw(r.Details->text);
  w.Key("request_id").String(r.RequestID);
  w.Key("timestamp").String(EnvelopeTime(r.Timestamp));
  w.EndObject();
  return out;
}

// Matches anywhere in the path, not only at its start, so sub-routes and prefixed forms count too:
// "/x/api/v1/credentials/1" is sensitive, "/api/v1/settings/user" is not. The comparison is
// case-sensitive.
bool isSensitivePath(std::string_view path) {
  constexpr std::string_view kSensitive[] = {"/api/v1/auth/login",          "/api/v1/auth/refresh",
                                             "/api/v1/auth/reset-password", "/api/v1/settings/smtp",
                                             "/api/v1/settings/ssh-keys",   "/api/v1/credentials"};
  for (std::string_view s : kSensitive) {
    if (path.find(s) != std::string_view::npos) return true;
  }
  return false;
}

std::unique_ptr<BaseHandler> NewBaseHandler(logger::Logger log) {
  return std::make_unique<baseHandlerImpl>(std::move(log));
}

}  // namespace qelvar::handlers
