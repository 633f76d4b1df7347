/*
 * Converts between dotted IPv4 text and host-order integers, measures netmasks, and sends single
 * UDP datagrams through a socket that lives for one call. Bad input and system errors come back as
 * values, nullopt or a failed Status. SendDatagram takes its address through ParseIPv4, so a host
 * name fails at the resolve stage without any DNS query.
 */
#include "internal/discovery/udp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qelvar::discovery {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  // inet_pton takes exactly four dotted decimal parts.
  if (text.empty() || text.size() > 15) return std::nullopt;
  const std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string FormatIPv4(uint32_t host_order) {
  in_addr a{};
  a.s_addr = htonl(host_order);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::optional<int> MaskBits(uint32_t mask) {
  const uint32_t inverted = ~mask;
  // A run of ones then zeros: the inverted mask plus one is a power of two.
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;
  return __builtin_popcount(mask);
}

core::Status SendDatagram(std::string_view ip, uint16_t port, std::string_view data, std::chrono::milliseconds timeout,
                          SendStage* stage) {
  auto set_stage = [&](SendStage s) {
    if (stage != nullptr) *stage = s;
  };
  set_stage(SendStage::kNone);
  auto addr = ParseIPv4(ip);
  if (!addr) {
    set_stage(SendStage::kResolve);
    return core::Failf("lookup {}: no such host", ip);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(*addr);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_stage(SendStage::kDial);
    return core::Failf("dial udp {}:{}: {}", ip, port, ErrnoText(errno));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    // close may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    set_stage(SendStage::kDial);
    return core::Failf("dial udp {}:{}: {}", ip, port, ErrnoText(err));
  }
  // The timeout is split into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
  // 500000 us.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ssize_t n;
  do {
    n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0) {
    set_stage(SendStage::kSend);
    return core::Failf("write udp {}:{}: {}", ip, port, ErrnoText(err));
  }
  return core::Ok();
}

}  // namespace qelvar::discovery
