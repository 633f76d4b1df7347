#include "platform/core/uuid.h"

#include <cstdint>

#include <openssl/rand.h>

namespace qelvar::core {

Result<std::string> NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail("failed to generate UUID: random source unavailable");
  return UUIDFromBytes(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

namespace {

constexpr size_t kPrefixBytes = 4;

Result<std::vector<std::string>> Draw(size_t n, bool shared_prefix) {
  std::string bytes(n * 16, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
    return Fail("failed to generate UUID: random source unavailable");
  }
  if (shared_prefix) {
    for (size_t i = 1; i < n; ++i) bytes.replace(i * 16, kPrefixBytes, bytes, 0, kPrefixBytes);
  }
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(UUIDFromBytes(std::string_view(bytes).substr(i * 16, 16)));
  return out;
}

}  // namespace

Result<std::vector<std::string>> NewUUIDs(size_t n) { return Draw(n, false); }

Result<std::vector<std::string>> NewUUIDsSharingPrefix(size_t n) { return Draw(n, true); }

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
