#include "cmd/server/startup.h"

#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/server/process.h"
#include "internal/api/routes/routes.h"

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

// Step 5 with stand-ins for the composition root: a missing engine is never
// served, and a failure thrown inside is reported; both end with status 1.
TEST(StepRoutesTest, MissingEngineOrFailureIsFatal) {
  struct Case {
    const char* name;
    SetupFunc setup;
    const char* line;  // the stdout line, as a regular expression
  };
  const std::vector<Case> cases = {
      {"no engine", [](const config::Config&) { return std::unique_ptr<http::Engine>(); },
       "\\[FATAL\\] Route setup returned no engine"},
      {"std::exception",
       [](const config::Config&) -> std::unique_ptr<http::Engine> {
         throw std::runtime_error("Failed to create rate limiter");
       },
       "\\[FATAL\\] Panic in route setup: Failed to create rate limiter"},
      {"other thrown value", [](const config::Config&) -> std::unique_ptr<http::Engine> { throw 42; },
       "\\[FATAL\\] Panic in route setup: unknown exception"},
      // The composition root itself, with no database opened.
      {"no database handle", routes::Setup,
       "\\[FATAL\\] Panic in route setup: database.DB is nil when creating MetricsHandler"},
  };
  const config::Config cfg;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EXIT(
        {
          ::dup2(2, 1);
          InstallProcessRules();  // the fatal exit drains the log capture Setup may have started
          (void)StepRoutes(cfg, tc.setup);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), tc.line);
  }
}

TEST(StepRoutesTest, ServesTheEngineSetupBuilt) {
  http::Engine* built = nullptr;
  auto engine = StepRoutes(config::Config{}, [&built](const config::Config&) {
    auto e = std::make_unique<http::Engine>();
    built = e.get();
    return e;
  });
  EXPECT_EQ(engine.get(), built);
  EXPECT_NE(built, nullptr);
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
