// Test helpers of discovery: a simulated AP made of UDP sockets on a
// loopback address.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/wait_testing.h"

namespace qelvar::discovery::testing {

// A UDP socket bound to `ip`:`port` (0: any port).
class FakeAP {
 public:
  // A failed bind does not throw: it is kept for ok(), so a test that depends on the port should
  // check that first.
  explicit FakeAP(const std::string& ip, uint16_t port = 0) : ip_(ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // Read back from the kernel, because with port 0 the real number is known only after the bind.
    port_ = ntohs(a.sin_port);
  }
  ~FakeAP() { ::close(fd_); }
  // The object owns its descriptor; a copy would close the same one twice.
  FakeAP(const FakeAP&) = delete;
  FakeAP& operator=(const FakeAP&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  const std::string& ip() const { return ip_; }

  // Sends from the bound socket, so the receiver sees this object's address and port as the
  // source. True means the kernel took the whole datagram, not that it arrived.
  bool SendTo(const std::string& ip, uint16_t port, const std::string& data) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
  }

  // The next datagram, or nullopt after `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = qelvar::testing::kEventLimit) const {
    pollfd p{fd_, POLLIN, 0};
    // Timeout (0) and error (-1) both end as nullopt. A negative timeout would make poll wait
    // without limit.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so recv cuts nothing off.
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // Zero is a valid empty datagram and returns "", distinct from nullopt.
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  std::string ip_;
  int fd_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// Waits until `pred` holds, polling; false after `timeout`.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = qelvar::testing::kEventLimit) {
  return qelvar::testing::WaitUntil(pred, timeout);
}

}  // namespace qelvar::discovery::testing
