// The plain reply envelope of the utilities layer, written by SuccessResponse
// and ErrorResponse: {"success", "message", "data", "error"} in that order,
// "success" always, the others only when set. The alert and settings handlers
// answer every request through these two functions. Each call writes the
// whole reply and one log entry through the module logger "response_utils".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/result.h"

namespace qelvar::http {
class Context;
}

namespace qelvar::utils {

// A JSON value already encoded (a record written in field order by
// core::JsonWriter), passed through unchanged.
struct EncodedJSON {
  std::string text;
};

struct Response {
  bool Success = false;
  std::string Message;
  std::optional<EncodedJSON> Data;  // left out when absent
  std::string Error;
};

// The envelope's JSON text.
std::string EncodeResponse(const Response& r);

// 200 with {"success": true, "data": {key: value}}. A parsed value is written
// with its object keys in byte order; an encoded one as it is.
void SuccessResponse(http::Context& c, std::string_view key, const nlohmann::json& value);
void SuccessResponse(http::Context& c, std::string_view key, const EncodedJSON& value);

// `status` with {"success": false, "message": message, "error": the error's
// text when one is given}; an empty message is left out.
void ErrorResponse(http::Context& c, int status, std::string_view message, const core::Error* error = nullptr);
inline void ErrorResponse(http::Context& c, int status, std::string_view message, const core::Error& error) {
  ErrorResponse(c, status, message, &error);
}

// The status of a failed call that the caller brought about: 404 for a record
// that is not there, 409 for a value the database refuses or a state that
// forbids the change, 400 for a refused argument; `fallback` otherwise.
int FailureStatus(const core::Error& err, int fallback = 500);

// The text of `err` as a reply may show it: a refused constraint is named by
// its meaning ("record already exists"), never by the database's wording,
// which names tables and columns. Other errors give What() unchanged.
std::string ReplyText(const core::Error& err);

}  // namespace qelvar::utils
