/*
 * Parses JSON text into nlohmann documents behind a nesting check. A flat scan counts open
 * brackets first, and text over the bound never reaches the library. The two templates then differ
 * in how they fail: Parse turns an exception into an Error, ParseOrDiscarded answers a discarded
 * value. The public functions choose the document type, with sorted or insertion-ordered keys.
 */
#include "platform/core/json_parse.h"

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace qelvar::core {

bool JsonNestedDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With limit 128, the 128th open bracket passes and the 129th returns at once.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

namespace {

template <typename Json>
Result<Json> Parse(std::string_view text) {
  if (JsonNestedDeeperThan(text)) return Failf("invalid JSON: nested deeper than {} levels", kMaxJsonDepth);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (const auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    return Failf("invalid JSON: {}", what);
  } catch (const std::exception& e) {
    return Failf("invalid JSON: {}", e.what());
  }
}

template <typename Json>
Json ParseOrDiscarded(std::string_view text) {
  if (JsonNestedDeeperThan(text)) return Json(Json::value_t::discarded);
  try {
    // Syntax errors come back as a discarded value here; the catch covers what is still thrown,
    // such as a failed allocation.
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    return Json(Json::value_t::discarded);
  }
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) { return Parse<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) { return Parse<nlohmann::ordered_json>(text); }
nlohmann::json ParseJsonOrDiscarded(std::string_view text) { return ParseOrDiscarded<nlohmann::json>(text); }
nlohmann::ordered_json ParseOrderedJsonOrDiscarded(std::string_view text) {
  return ParseOrDiscarded<nlohmann::ordered_json>(text);
}

}  // namespace qelvar::core
