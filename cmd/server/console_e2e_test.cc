// End-to-end: the console the server writes to is not on any request's path.
// A console that takes nothing (a terminal nobody reads, a log file on a disk
// that stalls every write) must hold up no request: "/" writes its request
// line from the I/O thread that also answers "/health".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kDroppedNotice = "Console output fell behind: log lines were dropped";

TEST(ConsoleE2ETest, AConsoleThatTakesNothingHoldsUpNoRequest) {
  // The console: a pipe of one page, read until the server serves, then not
  // at all until the end.
  int console[2];
  ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
  (void)::fcntl(console[1], F_SETPIPE_SZ, 4096);
  (void)::fcntl(console[0], F_SETFL, O_NONBLOCK);
  std::string seen;
  auto take = [&, buf = std::string(1 << 16, '\0')]() mutable {
    for (ssize_t n; (n = ::read(console[0], buf.data(), buf.size())) > 0;)
      seen.append(buf.data(), static_cast<size_t>(n));
  };
  ServerOptions o;
  o.env["IS_PACKAGED"] = "true";  // no rate limiter: every request writes its line
  o.console_fd = console[1];
  ServerProcess server(o);
  ASSERT_TRUE(server.Start());
  ::close(console[1]);
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] {
    take();
    return server.Get("/health").has_value();
  }));

  // Lines of some 6 kB each, many times what the pipes and the capture's
  // queue hold together; a request that waits for the console never ends.
  const std::string target = "/?pad=" + std::string(6000, 'x');
  for (int i = 0; i < 3000; ++i) {
    auto r = server.Get(target);
    ASSERT_TRUE(r) << "request " << i << ": " << r.error().What();
    ASSERT_EQ(r->status, 200) << "request " << i;
  }
  auto health = server.Get("/health");
  ASSERT_TRUE(health) << health.error().What();
  EXPECT_EQ(health->status, 200) << health->body;

  // The console reads again: the capture catches up and says what it dropped.
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] {
    take();
    return seen.find(kDroppedNotice) != std::string::npos;
  })) << seen.size()
      << " bytes read";
  const std::string notice = seen.substr(seen.find(kDroppedNotice), 200);
  EXPECT_THAT(notice, HasSubstr("dropped_lines="));
  EXPECT_THAT(seen, HasSubstr("HTTP request completed | method=GET, path=/, query=pad=xxx"));
  server.Signal(SIGTERM);
  // Read on while it stops: its last lines go to this console too.
  EXPECT_TRUE(qelvar::testing::WaitUntil([&] {
    take();
    return !server.Running();
  }));
  EXPECT_EQ(server.WaitForExit(), 0);
  ::close(console[0]);
}

}  // namespace
}  // namespace qelvar::tests
