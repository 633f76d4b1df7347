// Helpers the middlewares and handlers share to write their entries: values
// read from the request context, and entries whose field list is only known
// at run time (optional fields left out).
#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"
#include "platform/core/time.h"

namespace qelvar::http {
class Context;
}

namespace qelvar::middleware {

// The request-context value under `key` as a log value: its text, its number
// when it is an unsigned number, else null. Views into the context: use it
// while the request lasts.
logger::Value ContextValue(const http::Context& c, std::string_view key);

// Writes one entry at `level` (AUDIT, DEBUG, ERROR, INFO or WARN) with
// `fields` in order; at most kMaxFields of them.
inline constexpr size_t kMaxFields = 24;
void LogFields(const logger::Logger& log, logger::Level level, std::string_view msg,
               std::span<const logger::Field> fields, std::source_location loc = std::source_location::current());

// "/health" matches "/health" and every path that begins with it.
bool PathMatches(std::string_view path, std::span<const std::string> list);
bool PathMatches(std::string_view path, std::span<const std::string_view> list);

// Whole milliseconds since `start`.
using core::MillisSince;

}  // namespace qelvar::middleware
