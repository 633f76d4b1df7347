// The request-ID middleware ("middleware.requestid"), fourth in the chain: it
// keeps a well-formed "X-Request-ID" of the client or makes a new one, stores
// it in the request context under "request_id" and returns it in the reply;
// outside packaged mode it also starts a trace ("trace_id", "span_id",
// "X-Trace-ID", "X-Span-ID"). After the handler it logs the outcome.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::middleware {

struct RequestIDConfig {
  std::string HeaderName;      // "header_name"
  std::string GeneratorType;   // "generator_type": "uuid", "timestamp" or "hex"
  bool TraceRequests = false;  // "trace_requests"
  bool LogGeneration = false;  // "log_generation"
};

// "X-Request-ID", "uuid", tracing on outside packaged mode, no generation log.
RequestIDConfig DefaultRequestIDConfig();

// A given config replaces the defaults as a whole.
http::HandlerFunc RequestID(const logger::Logger& log, std::optional<RequestIDConfig> config = std::nullopt);

// 8 to 128 bytes, no blank, control, quote or angle bracket, and either only
// ASCII letters, digits, "-", "." and "_", or one of the UUID forms (32 digits,
// 8-4-4-4-12, that form wrapped in one character on each side, or behind
// "urn:uuid:" in any case).
bool isValidRequestID(std::string_view id);

// "uuid": a random UUID; "timestamp": generateTimestampID; "hex":
// generateHexID(16); anything else: a random UUID.
std::string generateRequestID(std::string_view type);
// n / 2 random bytes in lower-case hex; a random UUID when the source fails.
std::string generateHexID(size_t digits);
// Nanoseconds since the epoch as 16 hex digits, then 4 random bytes as 8.
std::string generateTimestampID();
std::string generateTraceID();  // 32 hex digits
std::string generateSpanID();   // 16 hex digits

}  // namespace qelvar::middleware
