#include "cmd/server/startup.h"

#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/server/process.h"

namespace qelvar::server {
namespace {

TEST(ListenAddressTest, BothModes) {
  struct Case {
    std::string configured;
    bool packaged;
    std::string port, server_port;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Default mode: the configured address (":" + PORT is already its default).
      {":8080", false, "", "", ":8080"},
      {":9000", false, "9000", "", ":9000"},
      {"127.0.0.1:7000", false, "9000", "18580", "127.0.0.1:7000"},
      {":8080", false, "", "18580", ":8080"},
      // Packaged: PORT wins over the file, then SERVER_PORT 18580 only.
      {"127.0.0.1:7000", true, "9000", "", "0.0.0.0:9000"},
      {":8080", true, "", "18580", "0.0.0.0:18580"},
      {":8080", true, "", "18581", "0.0.0.0:8080"},
      {"127.0.0.1:8080", true, "", "18581", "127.0.0.1:8080"},
      {"localhost:8080", true, "", "", "localhost:8080"},
      {":8080", true, "", "", "0.0.0.0:8080"},
      {"", true, "", "", ""},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ListenAddress(tc.configured, tc.packaged, tc.port, tc.server_port), tc.want)
        << tc.configured << " packaged=" << tc.packaged << " PORT=" << tc.port << " SERVER_PORT=" << tc.server_port;
  }
}

// The panic line goes to stdout; the death tests look at stderr, so stdout is sent there.
TEST(ProcessTest, PanicInMainEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        Panic(std::make_exception_ptr(std::runtime_error("boom")));
      },
      ::testing::ExitedWithCode(1), "FATAL: 服務器發生未捕獲的 panic: boom");
}

TEST(ProcessTest, ExceptionEscapingAThreadEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        InstallProcessRules();
        std::thread([] { throw std::runtime_error("from a thread"); }).join();
      },
      ::testing::ExitedWithCode(1), "FATAL: 服務器發生未捕獲的 panic: from a thread");
}

}  // namespace
}  // namespace qelvar::server
