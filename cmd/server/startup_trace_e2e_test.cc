// End-to-end: what the composition root tells on stdout while it builds, in
// both run modes, and how start-up ends when a piece of it cannot be made.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sql/sql.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

namespace fs = std::filesystem;
using ::testing::Not;

// The "[ROUTES] " lines of stdout without their prefix, in order.
std::vector<std::string> Trace(const ServerProcess& server) {
  // The prefix is nine characters long with its blank, so rfind with position 0 tests the start of
  // the line and substr(9) leaves the text: "[ROUTES] Config handler created" becomes "Config
  // handler created". A line that holds the prefix further along is not taken.
  std::vector<std::string> out;
  for (const std::string& line : server.StdoutLines()) {
    if (line.rfind("[ROUTES] ", 0) == 0) out.push_back(line.substr(9));
  }
  return out;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Serves, then stops with status 0.
void RunAndStop(ServerProcess& server) {
  // ASSERT in a helper leaves this function but not the test that called it, so a caller's own
  // checks still run after a failed start and report against whatever output there is.
  ASSERT_TRUE(server.Start());
  auto serving = tests::WaitServing(server);
  // A server that does not come up is recorded without returning, so that Terminate below still
  // gets to stop the process. Callers read stdout after this function, when the shutdown messages
  // are in it too.
  EXPECT_TRUE(serving) << serving.error().What();
  EXPECT_EQ(tests::Terminate(server), 0) << server.Describe();
}

// The steps' trace lines in their order (the route dump's own rows aside).
std::vector<std::string> StepTrace(const std::string& data_path, const std::string& management) {
  // The numbers at the line ends are step numbers; a step without a number here has no line in
  // this list. Texts are compared whole, so a new route changes "Total routes count" and this
  // entry must change with it. `management` has the form address/netmask.
  return {
      "Initializing WebSocket Hub...",                     // 2
      "Initializing Log Stream service...",                // 3
      "Starting WiFi Session services initialization...",  // 14
      "WiFi Session data path: " + data_path + "/monitoring/wifi_sessions_tstorage",
      "Initializing WiFi Session V3 service...",  // 16
      "WiFi Session V3 service initialized successfully",
      "Settings service created successfully",   // 19
      "Template service created successfully",   // 20
      "Config service created successfully",     // 21
      "Config service set in template service",  // 22
      "Device repositories set for template validation",
      "Template handler created",  // 23
      "Config handler created",
      "Credential handler created",                        // 24
      "Settings handler created",                          // 25
      "Config manager initialized",                        // 27
      "Capability validation system initialized",          // 31
      "Rate limiter middleware added",                     // 32
      "Health monitor service created",                    // 33
      "Notification service initialized",                  // 34
      "Auth handler created with initialization service",  // 39
      "Initialization handler created",
      "Loaded management network settings: " + management,  // 40
      "System identity service created",                    // 41
      "Discovery service created",                          // 42
      "Discovery handler created",
      "Initialization routes registered",            // 43
      "Stats cache injected into template service",  // 44
      "Stats cache injected into device group handlers",
      "Checking service status...",     // 45
      "=== All registered routes ===",  // 46
      "Total routes count: 187",
      "*** Found initialization route: GET /api/v1/initialization/check ***",
      "=== End of routes list ===",
  };
}

// The first line of `want` that is not found, in order, in `got`; "" when all are.
std::string MissingFromSubsequence(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // `at` is the index of the next wanted line and moves on only when that line turns up; other
  // lines in between are passed over. With want {A, B}, the output A, x, B moves it 0 to 1 to 2
  // and nothing is missing, while B, A stops at 1 and gives back "B".
  size_t at = 0;
  for (const std::string& line : got) {
    if (at < want.size() && line == want[at]) ++at;
  }
  return at < want.size() ? want[at] : "";
}

// The three runs share one data directory and depend on their order: the first creates the
// database and its settings rows, and the later ones start on the values that `seed` wrote into it
// in between.
TEST(StartupTraceE2ETest, TraceInStepOrderAndTheLifetimesOfTheSettingsInBothModes) {
  TempDir data;
  const std::string data_path = (data.path() / "data").string();
  // Both modes get the same DATA_PATH, so IS_PACKAGED is the one difference between the
  // environments of the runs.
  auto options = [&](bool packaged) {
    ServerOptions o;
    o.env["DATA_PATH"] = data_path;
    if (packaged) o.env["IS_PACKAGED"] = "true";
    return o;
  };

  // A fresh data directory: every step traced, management network defaults.
  {
    // The process object lives in its own block, so it is stopped and gone before the database is
    // opened directly and before the next server starts on the same directory.
    ServerProcess server(options(false));
    RunAndStop(server);
    const std::vector<std::string> trace = Trace(server);
    EXPECT_EQ(MissingFromSubsequence(trace, StepTrace(data_path, "10.9.0.87/255.255.255.0")), "") << server.Describe();
    // Everything the steps announce comes before the server starts.
    const std::string out = server.Stdout();
    // Comparing the last trace line with the first start message covers all the trace lines in one
    // check.
    EXPECT_LT(out.rfind("[ROUTES] "), out.find("[SERVER] Started successfully in "));
  }

  // Lifetimes and the management network in the settings.
  auto seed = [&](const std::string& access, const std::string& refresh) {
    // Writes the settings straight into the database file while no server is running, so the next
    // start reads them as stored values.
    sql::PoolOptions po;
    po.path = data_path + "/qelvar.db";
    auto pool = sql::Pool::Open(po);
    ASSERT_TRUE(pool) << pool.error().What();
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"security.jwt_access_token_expiry", access},
                                                          {"security.jwt_refresh_token_expiry", refresh},
                                                          {"network.management_ip", "127.0.0.1"}}) {
      // An UPDATE creates nothing: the three keys must already be there from the first run. The
      // check for one affected row catches a renamed or missing key, which would otherwise leave
      // the default in place and mislead the later expectations.
      auto r = (*pool)->Exec("UPDATE system_settings SET value = ? WHERE key = ?", {value, key});
      ASSERT_TRUE(r) << r.error().What();
      ASSERT_EQ(r->rows_affected, 1) << key;
    }
    (*pool)->Close();
  };
  // The access value is taken as minutes and the refresh value as hours, which is why "45" is
  // reported as 45m0s and "72" as 72h0m0s.
  seed("45", "72");
  {
    ServerProcess server(options(true));
    RunAndStop(server);
    // Packaged mode prints no "[ROUTES] " line at all, but the lifetime messages do not carry that
    // prefix and must still appear.
    EXPECT_THAT(Trace(server), ::testing::IsEmpty());
    // The line breaks on both sides make this match a whole output line and not a part of a longer
    // one.
    EXPECT_TRUE(Has(server.Stdout(), "\nUpdated JWT access token expiry to 45m0s from settings\n"));
    EXPECT_TRUE(Has(server.Stdout(), "\nUpdated JWT refresh token expiry to 72h0m0s from settings\n"));
  }

  // A value with its own unit does not parse once the unit is added: ignored, silently.
  seed("45m", "72");
  {
    // "45m" with the minute unit added reads "45mm", which is no duration. The refresh lifetime
    // beside it is still applied, so one bad value does not hold back the other.
    ServerProcess server(options(false));
    RunAndStop(server);
    // The seed changed the management address but not the netmask, so the default mask stays
    // behind the new address.
    EXPECT_EQ(MissingFromSubsequence(Trace(server), StepTrace(data_path, "127.0.0.1/255.255.255.0")), "")
        << server.Describe();
    EXPECT_FALSE(Has(server.Stdout(), "Updated JWT access"));
    EXPECT_TRUE(Has(server.Stdout(), "\nUpdated JWT refresh token expiry to 72h0m0s from settings\n"));
  }
}

// Failures inside the composition root that end start-up: each is reported
// on stdout and through the FATAL entry, and the server never listens.
TEST(StartupTraceE2ETest, FatalFailuresOfRouteSetup) {
  // `arrange` spoils the data directory before the process starts. Each `line` must contain
  // "<data>" exactly once, because the loop below replaces the first one it finds and
  // std::string::replace throws when there is none.
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    std::string line;  // the start of the "[FATAL]" line; "<data>" is the data directory
  };
  const std::vector<Case> cases = {
      {"token secret file is a directory",
       [](const TempDir& d) { fs::create_directories(d.path() / "data/jwt_secret"); },
       "[FATAL] Panic in route setup: Failed to prepare the JWT secret: <data>/jwt_secret is not a regular file"},
      {"credential pass phrase is a symlink",
       [](const TempDir& d) {
         // The link points to a regular file with 64 characters in it, so neither a missing target
         // nor empty content can be the cause of the refusal. The expected text stops after the
         // path because what follows is the reason for the failed open.
         d.Write("elsewhere", std::string(64, 'a'));
         fs::create_directories(d.path() / "data");
         fs::create_symlink(d.path() / "elsewhere", d.path() / "data/credential_passphrase");
       },
       "[FATAL] Panic in route setup: Failed to prepare the credential pass phrase: open "
       "<data>/credential_passphrase: "},
      {"credential pass phrase is empty", [](const TempDir& d) { d.Write("data/credential_passphrase", "", 0600); },
       "[FATAL] Panic in route setup: Failed to prepare the credential pass phrase: <data>/credential_passphrase "
       "is empty"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The server object comes first because it owns the directory that `arrange` fills; nothing is
    // read from there until Start.
    ServerProcess server;
    tc.arrange(server.dir());
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.WaitForExit(), 1) << server.Describe();
    std::string want = tc.line;
    // 6 is the length of "<data>". The real path is known only now, as every case has a directory
    // of its own.
    want.replace(want.find("<data>"), 6, (server.dir().path() / "data").string());
    const std::string out = server.Stdout();
    EXPECT_TRUE(Has(out, "\n" + want)) << want << "\n" << server.Describe();
    // The same failure has to show up as a structured log entry besides the plain "[FATAL]" line,
    // so the level, the module and the message are looked for separately.
    EXPECT_TRUE(Has(out, R"("level":"FATAL","module":"main")"));
    EXPECT_TRUE(Has(out, R"("message":"路由設置過程中發生 panic")"));
    EXPECT_FALSE(Has(out, "[SERVER] Listening"));
  }
}

// Failures the composition root logs and survives: start-up completes and
// the server serves. A case with statements runs them on the database a
// first start made.
TEST(StartupTraceE2ETest, LoggedFailuresOfRouteSetupGoOn) {
  // `arrange` may be null and `sql` may be empty. `absent` is matched against the trace lines and
  // `absent_entries` against log messages; the latter has a default so that a case can leave it
  // out.
  struct Case {
    const char* name;
    std::string yaml;
    std::function<void(const fs::path& data)> arrange;
    std::vector<std::string> sql;
    std::vector<std::string> entries;  // messages of the log entries, in order
    std::vector<std::string> absent;   // trace lines that must not appear
    std::vector<std::string> absent_entries{};
  };
  const std::vector<Case> cases = {
      {"token lifetimes that do not parse",
       "jwt:\n  access_token_expiry: \"15\"\n  refresh_token_expiry: \"soon\"\n",
       nullptr,
       {},
       {"解析訪問令牌過期時間失敗，使用默認值", "解析刷新令牌過期時間失敗，使用默認值", "路由系統初始化完成"},
       {}},
      {"Wi-Fi session store cannot be made",
       "",
       [](const fs::path& data) {
         // A plain file takes the name "monitoring", under which the session store wants its
         // directory, so creating that directory fails while the rest of the data directory stays
         // usable.
         fs::create_directories(data);
         std::ofstream(data / "monitoring") << "not a directory";
       },
       {},
       {"Failed to initialize WiFi Session V3 service, continuing without it",
        "WiFi Session routes not registered - service unavailable",
        "Creating sidebar stats handler without WiFi Session V3 service", "路由系統初始化完成",
        // The stop skips the missing service, the rest in order.
        "Data retention service stopped", "Firmware upgrade queue stopped", "Graceful shutdown completed"},
       {"WiFi Session V3 service initialized successfully"},
       {"Stopping WiFi session V3 service", "WiFi session V3 service stopped and data persisted"}},
      {"controller identity cannot be created",
       "",
       nullptr,
       {"DELETE FROM system_identity",
        "CREATE TRIGGER refuse_identity BEFORE INSERT ON system_identity BEGIN SELECT RAISE(FAIL, 'refused'); END"},
       {"Failed to get system identity", "路由系統初始化完成"},
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir data;
    const fs::path data_path = data.path() / "data";
    // Both starts of a case use these same options, so the second one finds the database that the
    // first one made and the statements changed.
    const ServerOptions options{.env = {{"DATA_PATH", data_path.string()}}, .config_yaml = tc.yaml};
    // The statements need the tables of a finished first start. For the identity case the row is
    // deleted so that the next start has to insert one, and the trigger then refuses that insert.
    if (!tc.sql.empty()) {
      ServerProcess first(options);
      RunAndStop(first);
      sql::PoolOptions po;
      po.path = (data_path / "qelvar.db").string();
      auto pool = sql::Pool::Open(po);
      ASSERT_TRUE(pool) << pool.error().What();
      for (const std::string& q : tc.sql) {
        auto r = (*pool)->Exec(q);
        ASSERT_TRUE(r) << q << ": " << r.error().What();
      }
      (*pool)->Close();
    }
    // Calling an empty std::function throws, hence the test for the cases that pass nullptr.
    if (tc.arrange) tc.arrange(data_path);
    ServerProcess server(options);
    RunAndStop(server);
    const std::string out = server.Stdout();
    // Each search starts where the previous message was found, so a message that appears only
    // before its predecessor counts as missing. The search resumes at that message and not behind
    // it, so the messages of one case must differ.
    size_t at = 0;
    for (const std::string& message : tc.entries) {
      const size_t found = out.find("\"message\":\"" + message + "\"", at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << message << "\n" << server.Describe();
      at = found;
    }
    // These lines are written without the "[ROUTES] " prefix, as Trace has already cut it off.
    for (const std::string& line : tc.absent) EXPECT_THAT(Trace(server), Not(::testing::Contains(line)));
    for (const std::string& message : tc.absent_entries) {
      EXPECT_FALSE(Has(out, "\"message\":\"" + message + "\"")) << message;
    }
  }
}

}  // namespace
}  // namespace qelvar::tests
