#include "platform/core/uuid.h"

#include <chrono>
#include <cstdint>

#include <openssl/rand.h>

namespace qelvar::core {

Result<std::string> NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail("failed to generate UUID: random source unavailable");
  return UUIDFromBytes(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

namespace {

// The hyphenated text of 16 bytes whose version and variant bits are set.
std::string Hyphenated(const unsigned char (&b)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> NewTimeOrderedUUIDs(size_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // Two bytes for the set's own 12 bits, then 8 for each member's 62.
  std::string random(2 + n * 8, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(random.size())) != 1) {
    return Fail("failed to generate UUID: random source unavailable");
  }
  const auto ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  unsigned char b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(0x70 | (static_cast<unsigned char>(random[0]) & 0x0F));  // version 7
  b[7] = static_cast<unsigned char>(random[1]);
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(random[2 + k * 8 + i]);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    out.push_back(Hyphenated(b));
  }
  return out;
}

Status AssignUUID(std::string& id) {
  auto made = NewUUID();
  if (!made) return Fail(made.error());
  id = std::move(*made);
  return Ok();
}

Status FillUUID(std::string& id) { return id.empty() ? AssignUUID(id) : Ok(); }

std::string UUIDFromBytes(std::string_view random16) {
  if (random16.size() != 16) return {};
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(random16[i]);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Hyphenated(b);
}

bool IsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace qelvar::core
