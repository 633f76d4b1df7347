// Address and network texts of the trusted-proxy setting.
#include <arpa/inet.h>

#include <cstring>

#include "internal/config/config.h"

namespace qelvar::config {
namespace {

// Reads an IPv4 or IPv6 address; an IPv4-mapped IPv6 address gives its IPv4
// form, so a dual-stack peer "::ffff:10.0.0.1" matches "10.0.0.0/8".
bool ParseAddress(std::string_view text, bool& v6, uint8_t (&bytes)[16]) {
  // The longest text form of an IPv6 address has 45 characters, so 46 bytes hold it plus the
  // terminator, which inet_pton needs and a string_view does not supply.
  if (text.empty() || text.size() > 45) return false;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::memset(bytes, 0, sizeof bytes);
  if (::inet_pton(AF_INET, buf, bytes) == 1) {
    v6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, buf, bytes) != 1) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    std::memmove(bytes, bytes + 12, 4);
    std::memset(bytes + 4, 0, 12);
    v6 = false;
    return true;
  }
  v6 = true;
  return true;
}

}  // namespace

core::Result<IPNetwork> ParseIPNetwork(std::string_view text) {
  IPNetwork net;
  const size_t slash = text.find('/');
  // Without a slash, substr(0, npos) yields the whole text, and the prefix set below stays at full
  // length: a bare address is a network of one host.
  const std::string_view addr = text.substr(0, slash);
  if (!ParseAddress(addr, net.v6, net.bytes)) return core::Failf("not an IP address or network: {}", text);
  const int bits = net.v6 ? 128 : 32;
  net.prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view len = text.substr(slash + 1);
    // At most three digits keep n at 999 or below, so the sum cannot overflow.
    if (len.empty() || len.size() > 3) return core::Failf("invalid prefix length in {}", text);
    int n = 0;
    for (char c : len) {
      if (c < '0' || c > '9') return core::Failf("invalid prefix length in {}", text);
      n = n * 10 + (c - '0');
    }
    // An IPv4-mapped network names its prefix over the IPv6 form.
    if (!net.v6 && addr.find(':') != std::string_view::npos) n -= 96;
    if (n < 0 || n > bits) return core::Failf("invalid prefix length in {}", text);
    net.prefix = n;
  }
  return net;
}

bool IPNetwork::Contains(std::string_view ip) const {
  bool ip_v6 = false;
  uint8_t b[16];
  if (!ParseAddress(ip, ip_v6, b) || ip_v6 != v6) return false;
  const int full = prefix / 8;
  if (std::memcmp(b, bytes, static_cast<size_t>(full)) != 0) return false;
  const int rest = prefix % 8;
  // For prefix 20, two whole bytes are compared and rest is 4, giving mask 0xf0. For prefix 128,
  // full is 16, so returning here also keeps b[full] inside the array.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (b[full] & mask) == (bytes[full] & mask);
}

}  // namespace qelvar::config
