// Small readers and writers the handlers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace qelvar::handlers {

// Replies `status` with {"error": text}.
void Error(http::Context& c, int status, std::string_view text);

// An optional sign and decimal digits within 64-bit range; nullopt otherwise.
std::optional<int64_t> ParseDecimalInt(std::string_view text);

// The query parameter `name` as a whole decimal number; `def` when it is
// absent, empty or not such a number. Zero and negative numbers come back as
// they are: bounds are the caller's business.
int64_t getIntParam(const http::Context& c, std::string_view name, int64_t def);

// The "page_size" query parameter; `def` when absent, unreadable, zero or
// negative, as every list falls back.
int64_t PageSizeOrDefault(const http::Context& c, int64_t def = 20);

// The "search" query parameter cut to its first kMaxSearchLength characters:
// a longer one could only match nothing, and the database refuses a LIKE
// pattern that long as too complex.
inline constexpr size_t kMaxSearchLength = 1000;
std::string SearchParam(const http::Context& c);

}  // namespace qelvar::handlers
