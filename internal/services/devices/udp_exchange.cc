/*
 * Sends one datagram to a numeric IPv4 address and waits for at most one reply. UdpRequestReply
 * builds the address, connects a non-blocking socket, sends and receives, with WaitReady holding
 * each transfer to its deadline. Failures up to the send return an error whose kind names the
 * step; after it, silence or a read error returns a reply without data.
 */
#include "internal/services/devices/udp_exchange.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qelvar::services {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, closed on every return path. Copying is deleted because two owners
// would close the same number twice; -1 is accepted, so a failed socket() can be checked
// afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

core::Unexpected StepError(const core::ErrorKind& kind, std::string text) {
  return core::Fail(core::Error(kind, std::move(text)));
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Truncates to whole milliseconds, so less than 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // The 60-second cap keeps the value within int; a longer wait simply goes round the loop
    // again.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the call itself report the error
  }
}

}  // namespace

core::Result<UdpReply> UdpRequestReply(std::string_view ipv4, int port, std::string_view payload,
                                       const UdpExchangeOptions& options) {
  const auto start = Clock::now();
  const auto total_deadline = start + options.total;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string host(ipv4);
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return StepError(kUdpResolve, fmt::format("address {}:{}: {}", host, port, ::gai_strerror(rc)));
  }
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);

  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return StepError(kUdpConnect, fmt::format("socket: {}", std::strerror(errno)));
  // Sends nothing for UDP: it fixes the peer, so only its datagrams are received and a closed port
  // can show up as an error.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return StepError(kUdpConnect, fmt::format("dial udp {}:{}: {}", host, port, std::strerror(errno)));
  }

  for (;;) {
    if (!WaitReady(sock.get(), POLLOUT, total_deadline)) {
      return StepError(kUdpSend, fmt::format("write udp {}:{}: i/o timeout", host, port));
    }
    const ssize_t n = ::send(sock.get(), payload.data(), payload.size(), MSG_NOSIGNAL);
    if (n >= 0) break;
    if (errno == EINTR || errno == EAGAIN) continue;
    return StepError(kUdpSend, fmt::format("write udp {}:{}: {}", host, port, std::strerror(errno)));
  }

  UdpReply reply;
  // The read time starts after the send but never passes the total: with a total of 5 s, a read
  // limit of 2 s and 4 s already spent, 1 s remains.
  const auto read_deadline = std::min(total_deadline, Clock::now() + options.read);
  std::string buf(options.max_reply, '\0');
  for (;;) {
    if (!WaitReady(sock.get(), POLLIN, read_deadline)) return reply;
    const ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
    // Zero is an empty datagram and still ends the wait; a datagram longer than max_reply is cut
    // to that size.
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      reply.data = std::move(buf);
      return reply;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    return reply;  // a read error (ECONNREFUSED for a closed port) counts as no answer
  }
}

}  // namespace qelvar::services
