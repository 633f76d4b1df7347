// Hex and base64 with the error texts our stored formats have always given.
#include <array>

#include "platform/crypto/crypto.h"

namespace qelvar::crypto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap MakeDecodeMap(const char* alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) m[static_cast<unsigned char>(alphabet[i])] = i;
  return m;
}

constexpr DecodeMap kStdMap = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kUrlMap = MakeDecodeMap(kUrlAlphabet);

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = in.size() - i;
  if (rest == 0) return out;
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out.push_back(alphabet[v >> 18 & 63]);
  out.push_back(alphabet[v >> 12 & 63]);
  if (rest == 2) {
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  } else if (pad) {
    out += "==";
  }
  return out;
}

core::Unexpected Corrupt(size_t at) { return core::Failf("illegal base64 data at input byte {}", at); }

// Decodes quantum by quantum, reporting the offset of the first bad byte.
Result<std::string> Decode(std::string_view in, const DecodeMap& map, bool padded) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  const size_t n = in.size();
  size_t si = 0;
  auto skip_newlines = [&] {
    while (si < n && (in[si] == '\n' || in[si] == '\r')) ++si;
  };
  while (si < n) {
    uint8_t q[4] = {0, 0, 0, 0};
    int len = 4;
    for (int j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return out;
        if (j == 1 || padded) return Corrupt(si - static_cast<size_t>(j));
        len = j;
        break;
      }
      const char c = in[si++];
      const uint8_t v = map[static_cast<unsigned char>(c)];
      if (v != kInvalid) {
        q[j] = v;
        continue;
      }
      if (c == '\n' || c == '\r') {
        --j;
        continue;
      }
      if (!padded || c != '=') return Corrupt(si - 1);
      // Padding: "==" after two characters, "=" after three.
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {
        skip_newlines();
        if (si == n) return Corrupt(n);
        if (in[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      skip_newlines();
      if (si < n) return Corrupt(si);  // data after the padding
      len = j;
      break;
    }
    const uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    out.push_back(static_cast<char>(v >> 16));
    if (len >= 3) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (len == 4) out.push_back(static_cast<char>(v & 0xFF));
    if (len < 4) break;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    if (hi < 0) return core::Failf("encoding/hex: invalid byte: {:#04x}", static_cast<unsigned char>(hex[i]));
    if (i + 1 == hex.size()) return core::Fail("encoding/hex: odd length hex string");
    const int lo = HexValue(hex[i + 1]);
    if (lo < 0) return core::Failf("encoding/hex: invalid byte: {:#04x}", static_cast<unsigned char>(hex[i + 1]));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStdAlphabet, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStdMap, true); }
std::string Base64UrlEncode(std::string_view bytes) { return Encode(bytes, kUrlAlphabet, false); }
Result<std::string> Base64UrlDecode(std::string_view text) { return Decode(text, kUrlMap, false); }

}  // namespace qelvar::crypto
