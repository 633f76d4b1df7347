// The handler base: the success and error envelopes of the self-metrics
// routes, pagination, the request's ID, user and client, and request logging.
// `BaseHandler` is the contract; `baseHandlerImpl` (NewBaseHandler) its one
// implementation, stateless but for its logger, shared by every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/utils/response.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/http/context.h"

namespace qelvar::handlers {

using utils::EncodedJSON;

// "meta" of a paged reply; the caller fills every field.
struct PaginationMeta {
  int Page = 0;
  int PerPage = 0;
  int64_t Total = 0;
  int TotalPages = 0;
  bool HasNext = false;
  bool HasPrev = false;
};
std::string EncodePaginationMeta(const PaginationMeta& m);

// {"data", "message", "request_id", "timestamp", "meta"}.
struct SuccessResponse {
  std::optional<EncodedJSON> Data;  // written as null when absent
  std::string Message;              // left out when empty
  std::string RequestID;
  core::TimePoint Timestamp{};
  std::optional<EncodedJSON> Meta;  // left out when absent
};
std::string EncodeSuccessResponse(const SuccessResponse& r);

// {"error", "code", "message", "details", "request_id", "timestamp"}.
struct ErrorResponse {
  std::string Error;
  std::string Code;  // left out when empty
  std::string Message;
  std::optional<EncodedJSON> Details;  // left out when absent
  std::string RequestID;
  core::TimePoint Timestamp{};
};
std::string EncodeErrorResponse(const ErrorResponse& r);

// One request's summary for LogRequest.
struct RequestMetrics {
  std::string Method;
  std::string Path;
  int StatusCode = 0;
  std::chrono::nanoseconds Duration{0};
  int64_t RequestSize = 0;
  int64_t ResponseSize = 0;
  std::string UserAgent;
  std::string ClientIP;
  std::string RequestID;
  std::string UserID;
};

// The fixed "message" of an HTTP status in ErrorResponse ("未知錯誤" for others).
std::string_view StatusMessage(int status);

// Local time, RFC 3339 with up to nine fraction digits.
std::string EnvelopeTime(core::TimePoint t);

class BaseHandler {
 public:
  using Fields = logger::Logger::Fields;
  virtual ~BaseHandler() = default;

  // A recovery middleware answering through SendError (not installed: the
  // global chain's recovery does this work).
  virtual http::HandlerFunc ErrorHandlingMiddleware() = 0;
  virtual std::string GetClientIP(const http::Context& c) = 0;
  // The context's "request_id", else the "X-Request-ID" header, else a new
  // "req_<nanoseconds>" stored in the context.
  virtual std::string GetRequestID(http::Context& c) = 0;
  // The context's "user_id" as text (an unsigned number in decimal), else "".
  virtual std::string GetUserID(const http::Context& c) = 0;
  virtual void LogDebug(http::Context& c, std::string_view message, Fields fields = {}) = 0;
  virtual void LogError(http::Context& c, const core::Error& err, Fields fields = {}) = 0;
  virtual void LogInfo(http::Context& c, std::string_view message, Fields fields = {}) = 0;
  virtual void LogRequest(const RequestMetrics& m) = 0;
  virtual http::HandlerFunc MetricsMiddleware() = 0;
  // ("page" 1 when unusable, "per_page" 20 when unusable or over 100).
  virtual std::pair<int, int> ParsePagination(http::Context& c) = 0;
  virtual http::HandlerFunc RequestLoggingMiddleware() = 0;
  // The code is "INTERNAL_ERROR" when none or an empty one is given.
  virtual void SendError(http::Context& c, int status, const core::Error& err, std::string_view code = {}) = 0;
  virtual void SendPaginatedResponse(http::Context& c, const EncodedJSON& data, const PaginationMeta& meta,
                                     std::string_view message = {}) = 0;
  // The message is "success" when none or an empty one is given.
  virtual void SendSuccess(http::Context& c, const EncodedJSON& data, std::string_view message = {}) = 0;
  virtual void SendValidationError(http::Context& c, const core::Error& err) = 0;
};

// The implementation over `log` (the module logger "handlers.base").
std::unique_ptr<BaseHandler> NewBaseHandler(logger::Logger log);

// True when the path contains a login, token refresh, password reset, SMTP,
// SSH key or credential route: LogRequest then hides the path.
bool isSensitivePath(std::string_view path);

}  // namespace qelvar::handlers
