/*
 * Reads numbers and search text from query parameters for the handlers and writes their plain
 * error replies; an unreadable number becomes a default, not an error.
 */
#include "internal/api/handlers/utils.h"

#include <nlohmann/json.hpp>

namespace qelvar::handlers {

void Error(http::Context& c, int status, std::string_view text) { c.JSON(status, nlohmann::json{{"error", text}}); }

std::optional<int64_t> ParseDecimalInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    if (v > kLimit) return std::nullopt;
  }
  // The magnitude 2^63 is valid only with a minus sign. There 0 - v wraps to 2^63 in unsigned
  // arithmetic and the cast gives INT64_MIN, with no signed negation that could overflow.
  if (!neg && v == kLimit) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int64_t getIntParam(const http::Context& c, std::string_view name, int64_t def) {
  const std::optional<int64_t> v = ParseDecimalInt(c.Query(name));
  return v ? *v : def;
}

int64_t PageSizeOrDefault(const http::Context& c, int64_t def) {
  const int64_t size = getIntParam(c, "page_size", def);
  return size < 1 ? def : size;
}

std::string SearchParam(const http::Context& c) {
  std::string search = c.Query("search");
  size_t chars = 0;
  for (size_t i = 0; i < search.size(); ++i) {
    // Count lead bytes only, so the cut never splits a character.
    if ((static_cast<unsigned char>(search[i]) & 0xC0) != 0x80 && ++chars > kMaxSearchLength) {
      // Here i is the lead byte of character 1001, so 1001 euro signs of three bytes each are cut
      // to 3000 bytes.
      search.resize(i);
      break;
    }
  }
  return search;
}

}  // namespace qelvar::handlers
