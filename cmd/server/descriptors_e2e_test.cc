// End-to-end: what the real qelvar-server holds and hands on. Every
// descriptor it has open is close-on-exec, a ping child it spawns holds its
// three standard streams and nothing else, and a guarded upload without a
// token is refused from its head, before any of its body is read or spooled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/core/wait_testing.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

namespace fs = std::filesystem;

// A ping that first writes what it holds (`ls -l` of its descriptors) to
// <dir>/fds.<pid>, then answers like iputils ping.
constexpr std::string_view kListingPing = R"(#!/bin/sh
dir="$(dirname "$0")/.."
ls -l /proc/self/fd > "$dir/fds.$$.tmp" 2>&1
mv "$dir/fds.$$.tmp" "$dir/fds.$$"
for host; do :; done
echo "PING $host ($host) 56(84) bytes of data."
echo "64 bytes from $host: icmp_seq=1 ttl=64 time=0.050 ms"
echo ""
echo "--- $host ping statistics ---"
echo "1 packets transmitted, 1 received, 0% packet loss, time 0ms"
echo "rtt min/avg/max/mdev = 0.050/0.050/0.050/0.000 ms"
)";

// A TCP connection to the server that stays open.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What arrives until `text` has arrived (empty: until the server closes the
// connection), or `limit` passes.
std::string ReadUntil(int fd, std::string_view text, std::chrono::milliseconds limit = 30s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!text.empty() && out.find(text) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The descriptors of `pid` (above the standard streams) opened without close-on-exec.
std::vector<std::string> InheritableDescriptors(pid_t pid) {
  std::vector<std::string> out;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
    const std::string n = e.path().filename().string();
    if (n == "0" || n == "1" || n == "2") continue;
    std::ifstream info(proc / "fdinfo" / n);
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("flags:", 0) != 0) continue;
      const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
      if ((flags & 02000000) == 0) out.push_back(n + " -> " + fs::read_symlink(e.path(), ec).string());
    }
  }
  return out;
}

class DescriptorsE2E : public ::testing::Test {
 protected:
  ServerOptions Options() const {
    ServerOptions o;
    o.config_yaml = "jwt:\n  secret: descriptors-e2e\n";
    o.env["DATA_PATH"] = (data_.path() / "data").string();
    return o;
  }
  TempDir data_;
};

TEST_F(DescriptorsE2E, ChildrenHoldOnlyTheirStandardStreamsAndEveryDescriptorIsCloseOnExec) {
  {
    ServerProcess first(Options());  // makes the schema
    ASSERT_TRUE(StartServing(first)) << first.Describe();
    auto pool = OpenDatabase(data_.path() / "data");
    ASSERT_TRUE(pool) << pool.error().What();
    ASSERT_TRUE(SeedDevice(
        **pool, {.uuid = "fd-ap", .mac = "02:00:00:00:20:01", .last_ip = "127.0.0.2", .management_ip = "127.0.0.2"}));
    (*pool)->Close();
    EXPECT_EQ(Terminate(first), 0) << first.Describe();
  }
  ServerProcess server(Options());
  server.dir().Write("bin/ping", kListingPing, 0755);
  ASSERT_TRUE(StartServing(server)) << server.Describe();

  // Held open while the server runs: an accepted connection, a log export.
  const int held = Connect(server.port());
  ASSERT_GE(held, 0);
  ASSERT_TRUE(SendAll(held, "GET /health HTTP/1.1\r\nHost: t\r\n"));
  auto token = LoginToken(server);
  ASSERT_TRUE(token) << token.error().What();
  auto saved = server.Request("POST", "/api/v1/logs/save", "{}", ApiHeaders(*token));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  EXPECT_EQ(InheritableDescriptors(server.pid()), std::vector<std::string>{}) << server.Describe();

  // The prober's ping: its listing appears once it ran.
  fs::path listing;
  qelvar::testing::WaitUntil([&] {
    for (const auto& e : fs::directory_iterator(server.dir().path())) {
      const std::string n = e.path().filename().string();
      if (n.rfind("fds.", 0) == 0 && n.find(".tmp") == std::string::npos) listing = e.path();
    }
    return !listing.empty();
  });
  ASSERT_FALSE(listing.empty()) << "no ping ran\n" << server.Describe();
  std::ifstream in(listing);
  std::set<std::string> held_by_child;
  std::string line;
  std::string text;
  const std::regex entry(R"(\s(\d+) -> (.*)$)");
  while (std::getline(in, line)) {
    text += line + "\n";
    std::smatch m;
    if (!std::regex_search(line, m, entry)) continue;
    // ls's own handle on the directory it lists.
    if (std::regex_match(m[2].str(), std::regex(R"(/proc/\d+/fd)"))) continue;
    held_by_child.insert(m[1].str());
  }
  EXPECT_EQ(held_by_child, (std::set<std::string>{"0", "1", "2"})) << text;
  ::close(held);
  EXPECT_EQ(Terminate(server), 0) << server.Describe();
}

TEST_F(DescriptorsE2E, AGuardedUploadWithoutATokenIsRefusedBeforeItsBody) {
  ServerProcess server(Options());
  ASSERT_TRUE(StartServing(server)) << server.Describe();
  // 300 MiB announced, none sent; 100-continue or not, the answer is 401 and the connection closes.
  for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    const int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd,
                        "POST /api/v1/firmware-upgrader/build/x/image/ HTTP/1.1\r\nHost: t\r\n"
                        "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                            std::to_string(size_t{300} << 20) + "\r\n" + expect + "\r\n"));
    std::string reply = ReadUntil(fd, R"({"error":"authorization header required"})");
    // Answered with the connection still open: no spool file was made for it.
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd")) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(e.path(), ec).string().find("qelvar-body-"), std::string::npos);
    }
    reply += ReadUntil(fd, "");
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"({"error":"authorization header required"})"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  }
  // A public route with a small body limit refuses a large one at once.
  auto login = server.Request("POST", "/api/v1/auth/login", std::string(100 * 1024, ' '),
                              {{"Content-Type", "application/json"}});
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 413);
  EXPECT_EQ(Terminate(server), 0) << server.Describe();
}

}  // namespace
}  // namespace qelvar::tests
