// Text helpers of the configuration services: white space as Unicode defines
// it (what agents and operators put around values and between tags), and the
// first eight characters of a checksum for log lines, and what counts as no
// stored document. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qelvar::services::text {

// `s` without leading and trailing Unicode white space (ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
// The pieces of `s` between runs of Unicode white space; no empty pieces.
std::vector<std::string> SplitFields(std::string_view s);
// The first 8 characters, or the whole text when shorter.
inline std::string Prefix8(std::string_view s) { return std::string(s.substr(0, 8)); }
// A stored configuration or context that holds no document: empty or "null".
inline bool EmptyDocument(std::string_view text) { return text.empty() || text == "null"; }

}  // namespace qelvar::services::text
