#include "internal/api/handlers/utils.h"

namespace qelvar::handlers {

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
  if (!neg && v == kLimit) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int64_t getIntParam(const http::Context& c, std::string_view name, int64_t def) {
  const std::optional<int64_t> v = ParseDecimalInt(c.Query(name));
  return v ? *v : def;
}

}  // namespace qelvar::handlers
