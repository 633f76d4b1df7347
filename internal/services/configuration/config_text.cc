/*
 * Finds Unicode white space directly in UTF-8 bytes, without decoding the text. TrimSpace and
 * SplitFields both rely on SpaceAt, which gives the byte length of a space, so they step over it
 * whole.
 */
#include "internal/services/configuration/config_text.h"

#include <cstdint>

namespace qelvar::services::text {
namespace {

// The length of the white-space character at `s[i]`, or 0 when there is none.
size_t SpaceAt(std::string_view s, size_t i) {
  // Reads past the end give 0, so a sequence cut off by the end of the text matches nothing.
  const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0; };
  const uint8_t c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that ends just before `end`, or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  // Tries the lengths from short to long: for a trailing U+00A0 (C2 A0), A0 alone is no space,
  // then both bytes match with length 2.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t n = SpaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  size_t start = 0;
  bool in_word = false;
  while (i < s.size()) {
    const size_t n = SpaceAt(s, i);
    if (n > 0) {
      if (in_word) out.emplace_back(s.substr(start, i - start));
      in_word = false;
      i += n;
      continue;
    }
    if (!in_word) start = i;
    in_word = true;
    // Stepping bytewise is enough: in valid UTF-8 no space begins inside another character.
    ++i;
  }
  if (in_word) out.emplace_back(s.substr(start));
  return out;
}

}  // namespace qelvar::services::text
