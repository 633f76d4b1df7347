// Reading JSON text from outside (request bodies, stored columns, files,
// WebSocket frames): one nesting bound for the whole system, checked before
// the library parses, so that no recursive walk over a parsed document (copy,
// dump, merge, our writer) can run out of stack. Pure functions; any thread.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/result.h"

namespace qelvar::core {

// Real documents nest a handful of levels; anything deeper is refused.
inline constexpr int kMaxJsonDepth = 128;

// True when arrays and objects in `text` nest deeper than `limit`, counted
// outside strings (exact for valid JSON; stops at the first level too deep).
bool JsonNestedDeeperThan(std::string_view text, int limit = kMaxJsonDepth);

// Parses `text`; fails with "invalid JSON: <reason>" on malformed text, on
// nesting deeper than kMaxJsonDepth, on a number beyond a double (1e400) and
// on anything else the library throws.
Result<nlohmann::json> ParseJson(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

// The same, answering a discarded value on any failure (as the library's
// non-throwing parse does) for readers that only test is_discarded().
nlohmann::json ParseJsonOrDiscarded(std::string_view text);
nlohmann::ordered_json ParseOrderedJsonOrDiscarded(std::string_view text);

}  // namespace qelvar::core
