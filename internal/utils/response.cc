/*
 * Turns a handler's outcome into a JSON reply and then logs it. A successful value is encoded if
 * needed, wrapped under its key and placed in the envelope as finished text, so it is not parsed
 * again. A failure takes its text from ReplyText and its log level from the status, which a caller
 * holding only an error can get from FailureStatus. One logger is the only state calls share.
 */
#include "internal/utils/response.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "internal/utils/client_ip.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/json_writer.h"
#include "platform/http/context.h"
#include "platform/sql/sql.h"

namespace qelvar::utils {
namespace {

const logger::Logger& ResponseLog() {
  static const logger::Logger log = logger::NewModuleLogger({.module = "response_utils",
                                                             .rate_interval = std::chrono::seconds(1),
                                                             .rate_burst = 50,
                                                             .sensitive = {"error", "data"}});
  return log;
}

void Write(http::Context& c, int status, const Response& r) { c.JSONText(status, EncodeResponse(r)); }

// The value is copied as it stands, so encoded_value must already be one complete JSON value. Key
// "item" with {"z":1} gives {"item":{"z":1}}.
EncodedJSON Wrap(std::string_view key, std::string_view encoded_value) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key(key).Raw(encoded_value).EndObject();
  return EncodedJSON{std::move(out)};
}

void Success(http::Context& c, std::string_view key, EncodedJSON data) {
  Write(c, 200, Response{.Success = true, .Message = {}, .Data = std::move(data), .Error = {}});
  const logger::Logger& log = ResponseLog();
  // The reply is already written by now, so returning here skips only the log entry and the work
  // of gathering its fields.
  if (logger::IsPackaged() || !log.IsLevelEnabled(logger::Level::kDebug)) return;
  const std::string ip = ClientIP(c);
  log.Debug("API successful response", {{"method", c.Method()},
                                        {"path", c.Path()},
                                        {"client_ip", ip},
                                        {"response_code", 200},
                                        {"data_key", key},
                                        {"user_agent", c.GetHeader("User-Agent")}});
}

}  // namespace

std::string EncodeResponse(const Response& r) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("success").Bool(r.Success);
  if (!r.Message.empty()) w.Key("message").String(r.Message);
  // Tested for presence rather than content, so data holding {} or null still appears, unlike an
  // empty message or error.
  if (r.Data) w.Key("data").Raw(r.Data->text);
  if (!r.Error.empty()) w.Key("error").String(r.Error);
  w.EndObject();
  return out;
}

void SuccessResponse(http::Context& c, std::string_view key, const nlohmann::json& value) {
  Success(c, key, Wrap(key, core::ToJson(value)));
}

void SuccessResponse(http::Context& c, std::string_view key, const EncodedJSON& value) {
  Success(c, key, Wrap(key, value.text));
}

void ErrorResponse(http::Context& c, int status, std::string_view message, const core::Error* error) {
  Response r;
  r.Message = std::string(message);
  // Kept for the log entry too, so a refused constraint is logged in the same translated wording
  // as the reply.
  if (error != nullptr) r.Error = ReplyText(*error);
  Write(c, status, r);

  const std::string ip = ClientIP(c);
  const std::string_view agent = c.GetHeader("User-Agent");
  // The same fields at each level, "error" only when one was given.
  auto emit = [&](const std::function<void(logger::Logger::Fields)>& write) {
    // The pointer is tested, not r.Error: an error whose text is empty is left out of the reply
    // but still logged as a field.
    if (error != nullptr) {
      write({{"method", c.Method()},
             {"path", c.Path()},
             {"client_ip", ip},
             {"response_code", status},
             {"message", message},
             {"user_agent", agent},
             {"error", r.Error}});
    } else {
      write({{"method", c.Method()},
             {"path", c.Path()},
             {"client_ip", ip},
             {"response_code", status},
             {"message", message},
             {"user_agent", agent}});
    }
  };
  const logger::Logger& log = ResponseLog();
  if (status >= 500) {
    emit([&](logger::Logger::Fields f) { log.Error("API server error", f); });
    log.Audit("API server error", {{"operation", "api_server_error"},
                                   {"method", c.Method()},
                                   {"path", c.Path()},
                                   {"response_code", status},
                                   {"client_ip", ip}});
  } else if (status >= 400) {
    emit([&](logger::Logger::Fields f) { log.Warn("API client error", f); });
  } else {
    emit([&](logger::Logger::Fields f) { log.Warn("API error response", f); });
  }
}

int FailureStatus(const core::Error& err, int fallback) {
  // The first match wins when an error chain carries several kinds: not found comes before
  // conflict, and conflict before a refused argument.
  if (core::Is(err, core::kRecordNotFound) || core::Is(err, sql::kNoRows)) return 404;
  if (core::Is(err, sql::kConstraint) || core::Is(err, core::kConflict)) return 409;
  if (core::Is(err, core::kInvalidArgument)) return 400;
  return fallback;
}

std::string ReplyText(const core::Error& err) {
  if (!core::Is(err, sql::kConstraint)) return err.What();
  std::string out;
  // Rebuilds the text link by link from the outermost error inwards, replacing only the
  // constraint's own message, so the context added by wrapping survives. "failed to save" around a
  // UNIQUE failure becomes "failed to save: record already exists".
  for (const core::Error* e = &err; e != nullptr; e = e->Cause()) {
    const std::string part = e->Kind() == &sql::kConstraint ? sql::ConstraintMeaning(e->Message()) : e->Message();
    if (part.empty()) continue;
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

}  // namespace qelvar::utils
