// End-to-end: the real qelvar-server binary on a free loopback port.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

using ::testing::HasSubstr;

// The marker lines of stdout (everything that is not a JSON log entry), in order.
std::vector<std::string> Markers(const ServerProcess& server) {
  std::vector<std::string> out;
  for (const std::string& line : server.StdoutLines()) {
    if (!line.empty() && line[0] != '{') out.push_back(line);
  }
  return out;
}

// Index of the first marker starting with `prefix`, or -1.
int Find(const std::vector<std::string>& markers, std::string_view prefix) {
  for (size_t i = 0; i < markers.size(); ++i) {
    if (markers[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

TEST(ServerE2ETest, StartsServesAndStopsOnSigterm) {
  // The file names another address: the environment override (a name with
  // dots, passed through execve) wins.
  ServerProcess server({.config_yaml = "server:\n  address: 127.0.0.1:1\n"});
  ASSERT_TRUE(server.Start());
  const std::string listening = fmt::format("[SERVER] Listening on 127.0.0.1:{}", server.port());
  ASSERT_TRUE(server.WaitForStdout(listening)) << server.Describe();

  core::Result<HttpResponse> res = core::Fail("not sent");
  qelvar::testing::WaitUntil([&] {  // the bind follows the "Listening" line
    res = server.Get("/health");
    return res.has_value();
  });
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_THAT(res->body, HasSubstr(R"("status":"ok")"));

  // Only the first signal counts.
  server.Signal(SIGTERM);
  server.Signal(SIGTERM);
  server.Signal(SIGINT);
  EXPECT_EQ(server.WaitForExit(), 0) << server.Describe();

  const std::vector<std::string> want = {
      "[INIT] Starting main logger initialization",
      "[INIT] Creating main logger with config",
      "[INIT] Main logger initialization completed",
      "[SERVER] Qelvar backend server starting...",
      "[1/5] Initializing logger...",
      "[2/5] Loading configuration...",
      "[3/5] Initializing database...",
      "[4/5] Checking system status...",
      "[5/5] Setting up HTTP routes...",
  };
  // The database bring-up announces itself between steps 3 and 4 and the
  // route setup during step 5; their lines are checked with them, here only
  // that they stand in their place.
  std::vector<std::string> markers;
  int database_lines = 0;
  int routes_lines = 0;
  for (std::string& m : Markers(server)) {
    if (m.rfind("[DATABASE]", 0) == 0) {
      EXPECT_EQ(markers.back(), "[3/5] Initializing database...");
      ++database_lines;
      continue;
    }
    // Route setup reports the token lifetimes it took from the settings.
    if (m.rfind("Updated JWT ", 0) == 0) {
      EXPECT_EQ(markers.back(), "[5/5] Setting up HTTP routes...");
      continue;
    }
    if (m.rfind("[ROUTES]", 0) == 0) {
      EXPECT_EQ(markers.back(), "[5/5] Setting up HTTP routes...");
      ++routes_lines;
      continue;
    }
    markers.push_back(std::move(m));
  }
  EXPECT_GT(database_lines, 0);
  EXPECT_GT(routes_lines, 0);
  ASSERT_GE(markers.size(), want.size() + 2) << server.Describe();
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(markers[i], want[i]);
  EXPECT_TRUE(std::regex_match(markers[want.size()], std::regex(R"(\[SERVER\] Started successfully in \d+ms)")))
      << markers[want.size()];
  EXPECT_EQ(markers[want.size() + 1], listening);

  const std::string out = server.Stdout();
  EXPECT_THAT(out, HasSubstr(R"("message":"Shutdown signal received, initiating graceful shutdown")"));
  EXPECT_THAT(out, HasSubstr(R"("message":"Graceful shutdown completed")"));
  EXPECT_EQ(out.find("Graceful shutdown completed"), out.rfind("Graceful shutdown completed"));
  EXPECT_THAT(out, HasSubstr(R"("message":"Configuration loaded")"));
  EXPECT_THAT(out, HasSubstr(R"("message":"Database configuration accessed")"));
  EXPECT_THAT(out, HasSubstr(R"("message":"Log configuration accessed")"));
}

TEST(ServerE2ETest, BrokenConfigurationIsFatal) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string fatal;  // the start of the "[FATAL]" line
    std::string entry;  // the message of the FATAL log entry
  };
  const std::vector<Case> cases = {
      {"malformed YAML", "server: [unclosed\n", "[FATAL] Failed to load configuration: While parsing config",
       "Failed to load configuration"},
      {"unclosed quote", "openwisp:\n  shared_secret: \"abc\nserver:\n  address: 127.0.0.1:1\n",
       "[FATAL] Failed to load configuration: While parsing config: line 5, column 1: found unexpected end of stream",
       "Failed to load configuration"},
      {"value of the wrong type", "server:\n  read_timeout: [1, 2]\n",
       "[FATAL] Failed to load configuration: 'server.read_timeout' expected a duration, got a sequence",
       "Failed to load configuration"},
      {"unknown log level", "log:\n  level: verbose\n",
       "[FATAL] Invalid log configuration: invalid log level: verbose, valid levels: [trace debug info warn error "
       "fatal]",
       "Log configuration validation failed"},
      {"unknown log format", "log:\n  format: XML\n",
       "[FATAL] Invalid log configuration: invalid log format: xml, valid formats: [json text console]",
       "Log configuration validation failed"},
      {"driver in another case", "database:\n  driver: SQLite\n",
       "[FATAL] Invalid database configuration: invalid database driver: SQLite",
       "Database configuration validation failed"},
      {"unreadable file", "", "[FATAL] Failed to load configuration: read ", "Failed to load configuration"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerProcess server({.config_yaml = tc.yaml});
    if (tc.yaml.empty()) {
      // Opens but cannot be read, even for root.
      std::filesystem::create_symlink("/proc/self/mem", server.dir().path() / "config.yaml");
    }
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.WaitForExit(), 1) << server.Describe();
    const std::vector<std::string> markers = Markers(server);
    const int fatal = Find(markers, "[FATAL]");
    ASSERT_GE(fatal, 0) << server.Describe();
    EXPECT_EQ(markers[static_cast<size_t>(fatal)].rfind(tc.fatal, 0), 0u) << markers[static_cast<size_t>(fatal)];
    EXPECT_EQ(Find(markers, "[SERVER] Listening"), -1);
    EXPECT_THAT(server.Stdout(), HasSubstr(R"("level":"FATAL","module":"main")"));
    EXPECT_THAT(server.Stdout(), HasSubstr("\"message\":\"" + tc.entry + "\""));
  }
}

TEST(ServerE2ETest, TakenPortIsFatalAfterTheStartLines) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  ServerProcess server({.port = port});
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.WaitForExit(), 1) << server.Describe();
  ::close(holder);

  const std::vector<std::string> markers = Markers(server);
  const std::string address = fmt::format("127.0.0.1:{}", port);
  const int started = Find(markers, "[SERVER] Started successfully in ");
  ASSERT_GE(started, 0) << server.Describe();
  ASSERT_GE(markers.size(), static_cast<size_t>(started) + 4) << server.Describe();
  EXPECT_EQ(markers[static_cast<size_t>(started) + 1], "[SERVER] Listening on " + address);
  EXPECT_EQ(markers[static_cast<size_t>(started) + 2],
            "[FATAL] HTTP server error: listen tcp " + address + ": bind: address already in use");
  EXPECT_EQ(markers[static_cast<size_t>(started) + 3], "[FATAL] Port " + address + " may already be in use");
  EXPECT_THAT(server.Stdout(), HasSubstr(R"("message":"Failed to start HTTP server")"));
}

TEST(ServerE2ETest, PackagedModeLogsTextAndPausesAfterSystemStatus) {
  ServerProcess server({.env = {{"IS_PACKAGED", "true"}}});
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForStdout("[SERVER] Listening on")) << server.Describe();
  server.Signal(SIGINT);
  EXPECT_EQ(server.WaitForExit(), 0) << server.Describe();

  const std::vector<std::string> markers = Markers(server);
  ASSERT_FALSE(markers.empty());
  EXPECT_EQ(markers[0], "[INIT] Running in packaged environment, using simplified logging");
  std::smatch m;
  const int started = Find(markers, "[SERVER] Started successfully in ");
  ASSERT_GE(started, 0);
  const std::string& line = markers[static_cast<size_t>(started)];
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\[SERVER\] Started successfully in (\d+)ms)"))) << line;
  EXPECT_GE(std::stol(m[1].str()), 2000);    // the packaged pause after step 4
  EXPECT_EQ(Find(markers, "[ROUTES]"), -1);  // no route trace or dump in packaged mode
  // Text lines on stderr instead of JSON on stdout.
  EXPECT_THAT(server.Stderr(), HasSubstr("] [INFO] [main] Graceful shutdown completed | shutdown_duration_ms="));
  EXPECT_THAT(server.Stdout(), ::testing::Not(HasSubstr("\"level\"")));
}

// The database holds password hashes, device keys and the SMTP password: a
// database.path in directories that do not exist yet comes out with them
// 0750 and the database, -wal and -shm files 0600, whatever the umask.
TEST(ServerE2ETest, NewDatabaseDirectoryAndFilesAreOwnerOnly) {
  ServerProcess server({.config_yaml = "database:\n  path: db/new/qelvar.db\n"});
  const mode_t old = ::umask(0);
  const bool started = server.Start();
  ::umask(old);
  ASSERT_TRUE(started);
  ASSERT_TRUE(WaitServing(server)) << server.Describe();
  ASSERT_TRUE(LoginToken(server)) << server.Describe();  // a write: the -wal and -shm files exist

  namespace fs = std::filesystem;
  const fs::path root = server.dir().path();
  for (const char* dir : {"db", "db/new"}) {
    EXPECT_EQ(fs::status(root / dir).permissions() & fs::perms::mask, fs::perms(0750)) << dir;
  }
  for (const char* file : {"db/new/qelvar.db", "db/new/qelvar.db-wal", "db/new/qelvar.db-shm"}) {
    ASSERT_TRUE(fs::exists(root / file)) << file;
    EXPECT_EQ(fs::status(root / file).permissions() & fs::perms::mask, fs::perms(0600)) << file;
  }
  EXPECT_EQ(Terminate(server), 0) << server.Describe();
}

}  // namespace
}  // namespace qelvar::tests
