/*
 * Checks the test harness itself: the fake ping is run through the shell and judged by exit
 * status, output and recorded calls, and the HTTP client is run against canned replies. Each reply
 * comes from a one-connection loopback server on its own thread, so response parsing is tested
 * without starting the real server.
 */
#include "tests/server_harness.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qelvar::tests {
namespace {

using ::testing::HasSubstr;

TEST(ServerHarnessTest, FakePingRecordsAndAnswers) {
  ServerProcess proc;  // not started: only its directory and fake ping
  const std::string ping = (proc.dir().path() / "bin/ping").string();
  proc.dir().Write("ping_down", "10.9.9.9\n");
  const std::string up = ping + " -c 2 -W 1 10.0.0.1 > " + (proc.dir().path() / "up.txt").string();
  const std::string down = ping + " -c 1 10.9.9.9 > " + (proc.dir().path() / "down.txt").string();
  EXPECT_EQ(std::system(up.c_str()), 0);
  EXPECT_NE(std::system(down.c_str()), 0);
  const std::string up_out = proc.dir().Read("up.txt");
  EXPECT_THAT(up_out, HasSubstr("64 bytes from 10.0.0.1: icmp_seq=2"));
  EXPECT_THAT(up_out, HasSubstr("2 packets transmitted, 2 received, 0% packet loss"));
  EXPECT_THAT(proc.dir().Read("down.txt"), HasSubstr("100% packet loss"));
  // Calls are kept in order, arguments only, including the one that failed.
  EXPECT_EQ(proc.PingCalls(), (std::vector<std::string>{"-c 2 -W 1 10.0.0.1", "-c 1 10.9.9.9"}));
}

// A one-shot loopback peer that answers the first connection with `reply`.
class OneShotPeer {
 public:
  explicit OneShotPeer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last because it uses the listening socket; a client connecting before accept runs
    // waits in the backlog.
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      char buf[4096];
      // A failed recv returns -1, clamped to 0 to give an empty request.
      request_.assign(buf, static_cast<size_t>(std::max<ssize_t>(0, ::recv(c, buf, sizeof buf, 0))));
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneShotPeer() {
    // Blocks until a client has connected, so each peer needs one request; the socket closes only
    // after the thread is done with it.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(ServerHarnessTest, HttpRequestReadsLengthAndChunkedBodies) {
  {
    OneShotPeer peer(
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n\r\n404 page not found");
    auto res = HttpRequest(peer.port(), "POST", "/x?y=1", "{}", {{"X-Test", "1"}});
    ASSERT_TRUE(res) << res.error().What();
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->headers["content-type"], "text/plain");
    EXPECT_EQ(res->body, "404 page not found");
  }
  {
    // Chunks of 5 and 6 bytes, the second counting its leading space, join into 11; size 0 ends
    // the body.
    OneShotPeer peer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    auto res = HttpRequest(peer.port(), "GET", "/");
    ASSERT_TRUE(res) << res.error().What();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hello world");
  }
  EXPECT_FALSE(HttpRequest(FreePort(), "GET", "/"));
}

}  // namespace
}  // namespace qelvar::tests
