// A minimal listener that binds the server's address before the HTTP layer
// exists. One thread accepts and answers each connection in turn.
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "cmd/server/http_server.h"

namespace qelvar::server {
namespace {

// Binds a TCP address and gives every complete request head the same 404 reply, one connection at
// a time on the thread that called ListenAndServe. That call creates an eventfd, then binds, then
// loops in poll over the listening socket and the eventfd. Shutdown comes from another thread: it
// sets closed_, writes the eventfd and waits on done_ until Finish clears serving_. The connection
// being answered is finished first, so its timeouts also decide how soon a shutdown completes.
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 19\r\n"
    "Connection: close\r\n"
    "\r\n"
    "404 page not found\n";

// Lowers the first letter so the text reads on after a prefix: "Address already in use" becomes
// "bind: address already in use".
std::string SysText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Zero or negative leaves the socket as it is, without a time limit. Otherwise splits into seconds
// and microseconds: 1.5 s gives tv_sec 1 and tv_usec 500000.
void SetTimeout(int fd, int option, std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1'000'000'000 / 1000);
  // A timeval of zero means no timeout to the kernel, so a limit under a microsecond, such as 500
  // ns, is raised to 1 µs.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

class BareListener final : public HttpServer {
 public:
  explicit BareListener(HttpServerSettings settings) : settings_(std::move(settings)) {}
  ~BareListener() override {
    // Closed here and not after serving, since Shutdown may still write to it; ListenAndServe must
    // have returned by now.
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  core::Status ListenAndServe() override {
    {
      // One critical section for both steps: either Shutdown came first and nothing is bound, or
      // it finds the eventfd ready to write. closed_ is never reset, so a stopped listener can't
      // serve again.
      std::lock_guard lock(mu_);
      if (closed_) return core::Fail(kServerClosed);
      wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
      serving_ = true;
    }
    auto fd = Listen();
    if (!fd) {
      Finish();
      return core::Fail(fd.error());
    }
    Serve(*fd);
    ::close(*fd);
    // Comes after the close, so a Shutdown that returns Ok finds the port already released.
    Finish();
    return core::Fail(kServerClosed);
  }

  core::Status Shutdown(std::chrono::nanoseconds limit) override {
    std::unique_lock lock(mu_);
    closed_ = true;
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
    // Waiting releases mu_, which Finish needs. If nothing is serving, this returns at once; on a
    // timeout the stop request stays in force.
    if (!done_.wait_for(lock, limit, [this] { return !serving_; })) {
      return core::Fail("context deadline exceeded");
    }
    return core::Ok();
  }

 private:
  void Finish() {
    std::lock_guard lock(mu_);
    serving_ = false;
    done_.notify_all();
  }

  core::Result<int> Listen() const {
    const std::string& addr = settings_.address;
    auto fail = [&](const std::string& why) { return core::Failf("listen tcp {}: {}", addr, why); };
    // The last colon splits host from port, since IPv6 hosts hold colons: "[::1]:8080" gives
    // "[::1]" and "8080", and the brackets are then stripped.
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return fail(fmt::format("address {}: missing port in address", addr));
    std::string host = addr.substr(0, colon);
    const std::string port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0) {
      return fail(fmt::format("lookup {}: {}", addr, ::gai_strerror(rc)));
    }
    // An empty host means every interface: the IPv6 wildcard also takes IPv4
    // when the machine has IPv6, else the IPv4 wildcard.
    std::vector<addrinfo*> order;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) order.insert(order.begin(), ai);
      else order.push_back(ai);
    }
    if (!host.empty()) {
      order.clear();
      for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) order.push_back(ai);
    }
    std::string last_error = "no address";
    int result = -1;
    for (addrinfo* ai : order) {
      const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last_error = "socket: " + SysText(errno);
        continue;
      }
      const int on = 1, off = 0;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      // Must precede bind; it lets the one IPv6 wildcard socket accept IPv4 clients too.
      if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        // Read errno before close, which may overwrite it.
        last_error = "bind: " + SysText(errno);
        ::close(fd);
        continue;
      }
      if (::listen(fd, SOMAXCONN) != 0) {
        last_error = "listen: " + SysText(errno);
        ::close(fd);
        continue;
      }
      result = fd;
      break;
    }
    ::freeaddrinfo(list);
    if (result < 0) return fail(last_error);
    return result;
  }

  void Serve(int listen_fd) {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listening socket, so no waiting connection is accepted once a stop is
      // requested. The eventfd is never read and stays readable, so a wake written before poll
      // starts still counts.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      Answer(conn);
      ::close(conn);
    }
  }

  // Reads the request head, answers 404 and closes; a client that sends no
  // complete head in time, or one over the size limit, is dropped.
  void Answer(int conn) const {
    SetTimeout(conn, SO_RCVTIMEO, settings_.read_timeout.count() > 0 ? settings_.read_timeout : settings_.idle_timeout);
    SetTimeout(conn, SO_SNDTIMEO, settings_.write_timeout);
    std::string head;
    char buf[8192];
    while (head.find("\r\n\r\n") == std::string::npos) {
      // Tested before each read, so head can pass the limit by up to one 8192-byte buffer.
      if (head.size() > settings_.max_header_bytes) return;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    for (std::string_view rest = kNotFound; !rest.empty();) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the process.
      const ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Drain what the client still sends (a body) so closing does not reset
    // the connection under the reply.
    ::shutdown(conn, SHUT_WR);
    SetTimeout(conn, SO_RCVTIMEO, std::chrono::seconds(1));
    // At most 64 reads, 512 KiB in total, so a client that keeps sending can't hold the only
    // serving thread forever.
    for (int i = 0; i < 64 && ::recv(conn, buf, sizeof buf, 0) > 0; ++i) {
    }
  }

  const HttpServerSettings settings_;
  std::mutex mu_;  // guards closed_, serving_ and the creation of wake_fd_
  std::condition_variable done_;
  bool closed_ = false;
  bool serving_ = false;
  int wake_fd_ = -1;
};

}  // namespace

std::unique_ptr<HttpServer> NewBareListener(HttpServerSettings settings) {
  return std::make_unique<BareListener>(std::move(settings));
}

}  // namespace qelvar::server
