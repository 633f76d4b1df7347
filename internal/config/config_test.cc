/*
 * Drives the configuration loader and its helpers through gtest cases and compares the resulting
 * record, error texts and log lines with literal expectations. Cases that touch files share a
 * fixture that moves the process into a temporary directory, feeds Load a map in place of the
 * process environment, and captures standard output so that JSON log lines can be looked up by
 * message. Table-driven tests go through LoadCase, which wipes the previous case's file, variables
 * and log rate window before loading again. The working directory, file descriptor 1 and the
 * module loggers belong to the whole process, so the fixture's tests cannot run side by side in
 * threads of one process.
 */
#include "internal/config/config.h"
#include "internal/config/internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/core/worker_pool.h"

namespace qelvar::config {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// Each test runs in a fresh temporary working directory, since Load reads
// "./configs", "." and "./data" from there.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in the buffer it is given, so the template has to be a
    // mutable string, and the directory's real name is known only after the call.
    std::string tmpl = (fs::temp_directory_path() / "qelvar-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Saved before the change of directory; TearDown needs it to get back.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    // Each case sees the module loggers' windows empty.
    for (const auto* log : {&internal::ConfigLog(), &internal::DatabaseLog(), &internal::LoggerLog()}) {
      // The loggers outlive a test. Lines written by an earlier test could still count against a
      // window, and a line this test looks for with Entry might then be held back.
      if (log->GetRateLimiter()) log->GetRateLimiter()->Reset();
    }
  }
  void TearDown() override {
    // Leaves the directory before deleting it. The other order would leave the process in a
    // directory that no longer exists, and the next SetUp could not read its current path.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  void Write(const std::string& rel, const std::string& text) {
    // For a bare name such as "config.yaml" the parent is the test directory itself and nothing is
    // created; "configs/config.yaml" gets its "configs" directory here.
    fs::create_directories((dir_ / rel).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and a Load on the next line reads the full text. An existing file is overwritten.
    std::ofstream(dir_ / rel) << text;
  }

  Environment Env() const {
    // The lambda holds the fixture pointer rather than a copy of the map: it sees env_ as it is at
    // the time of the lookup and must not be used after the test ends.
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      // A variable present with an empty text is returned as an empty text, not as nullopt. That
      // lets a case check that the loader itself treats an empty override as unset.
      return it->second;
    };
  }

  // Runs `fn` with stdout sent to a file; the log lines are kept in `lines_`.
  void Capture(const std::function<void()>& fn) {
    // Redirects descriptor 1 itself rather than a C++ stream buffer, so output is caught however
    // the code reaches standard output. The file is truncated on each call, which means lines_
    // holds the latest capture alone.
    const std::string out = (dir_ / "stdout.log").string();
    // Keeps a second descriptor on the real standard output. Once descriptor 1 points at the file,
    // this is the way back.
    const int saved = ::dup(1);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
    // An ASSERT inside `fn` returns from `fn` only; the restore below still runs and the calling
    // test goes on.
    fn();
    ::dup2(saved, 1);
    ::close(saved);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    lines_ = ss.str();
  }

  core::Result<Config> LoadCaptured() {
    // Starts as a failure, so a run in which the lambda never assigned a result shows up as the
    // error "not run" instead of as a usable record.
    core::Result<Config> result = core::Fail("not run");
    Capture([&] { result = Load(Env()); });
    return result;
  }

  // Load with "./config.yaml" holding `file` (none when empty) and the environment `env`.
  core::Result<Config> LoadCase(const std::string& file, const std::map<std::string, std::string>& env) {
    // Cases in one loop share a directory. Without this, a case with an empty `file` would read
    // the previous case's file; removing a file that is not there is no error. Files under
    // "configs" are not touched.
    fs::remove(dir_ / "config.yaml");
    if (!file.empty()) Write("config.yaml", file);
    env_ = env;
    // Repeated loads within one test log the same messages. SetUp clears the window once per test,
    // which is not enough for a table of cases.
    internal::ConfigLog().GetRateLimiter()->Reset();
    return LoadCaptured();
  }

  // The parsed JSON line whose "message" is `message`, or null.
  nlohmann::json Entry(const std::string& message) const {
    std::istringstream in(lines_);
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a line that is not JSON gives a discarded value. The is_object
      // test then skips it and has to come first, because value() throws on anything but an
      // object.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("message", "") == message) return j;
    }
    // Converts to a JSON null, which is why the tests ask is_null() to learn whether a message was
    // logged. When a message occurs more than once, the first line wins.
    return nullptr;
  }

  // Absolute path of the test directory, so it stays usable whatever the working directory is.
  fs::path dir_;
  fs::path old_cwd_;
  // Variables the loader sees through Env(). The real process environment is not consulted, so a
  // PORT set on the build machine cannot change a result.
  std::map<std::string, std::string> env_;
  std::string lines_;
};

// The values of a start with no file at all.
void ExpectDefaults(const Config& c) {
  // Shared by the no-file case and the example-file case, so a changed default has to be updated
  // here and in the example file together. EXPECT rather than ASSERT lets one run list the
  // mismatches side by side.
  EXPECT_EQ(c.Server.Address, ":8080");
  EXPECT_EQ(c.Server.ReadTimeout, seconds(15));
  EXPECT_EQ(c.Server.WriteTimeout, seconds(15));
  // The loaded record holds the resolved core count, not 0, and the number differs between
  // machines, so it is compared with what the worker pool reports.
  EXPECT_EQ(c.Server.IOThreads, static_cast<int64_t>(core::UsableCores()));
  EXPECT_EQ(c.Database.Driver, "sqlite");
  EXPECT_EQ(c.Database.Path, "./data/qelvar.db");
  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.OutputPath, "");
  EXPECT_EQ(c.JWT.Secret, "");
  EXPECT_EQ(c.JWT.AccessTokenExpiry, "15m");
  EXPECT_EQ(c.JWT.RefreshTokenExpiry, "168h");
  EXPECT_EQ(c.Email.SMTPPort, 587);
  EXPECT_EQ(c.Email.FromName, "Qelvar Controller");
  EXPECT_FALSE(c.Email.FromAddress.empty());
  EXPECT_FALSE(c.Discovery.Enabled);
  EXPECT_EQ(c.Discovery.ACID, "qelvar-001");
  EXPECT_EQ(c.Discovery.Organization, "default");
  EXPECT_EQ(c.Discovery.MulticastAddr, "224.0.0.251");
  EXPECT_EQ(c.Discovery.MulticastPort, 5353);
  EXPECT_EQ(c.Discovery.UnicastPort, 8081);
  EXPECT_EQ(c.Discovery.SessionTimeout, "60s");
  EXPECT_EQ(c.Discovery.BroadcastInterval, "10s");
  EXPECT_EQ(c.OpenWISP.DefaultSystemPassword, "kiwis");
  EXPECT_EQ(c.OpenWISP.SharedSecret, "");
  // Spelled out instead of using kBuiltInDefaultSharedSecret, so an edit of that constant fails
  // here.
  EXPECT_EQ(c.OpenWISP.DefaultSharedSecret, "plume-orchard-wicket-86151");
  EXPECT_EQ(c.Auth.InitialAdminPassword, "tulip947");
  EXPECT_EQ(c.Auth.InitialAdminEmail, "admin@qelvar.local");
  EXPECT_EQ(c.Email.CAFile, "");
  EXPECT_EQ(c.Setup.DefaultWifiPassphrase, "90817263");
}

TEST_F(ConfigTest, NoFileGivesDefaults) {
  auto cfg = LoadCaptured();
  ASSERT_TRUE(cfg) << cfg.error().What();
  ExpectDefaults(*cfg);
  // Load itself creates the data directory, relative to the working directory; nothing in the
  // fixture made it.
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));
  // It holds the database and the secret files: closed to other users.
  EXPECT_EQ(fs::status(dir_ / "data").permissions() & fs::perms::others_all, fs::perms::none);

  EXPECT_FALSE(Entry("Configuration file not found, using defaults").is_null()) << lines_;
  EXPECT_FALSE(Entry("Using default JWT secret in production is not recommended").is_null());
  auto audit = Entry("Configuration loaded");
  ASSERT_FALSE(audit.is_null()) << lines_;
  EXPECT_EQ(audit["level"], "AUDIT");
  EXPECT_EQ(audit["module"], "config");
  // An empty path in the audit entry stands for a start without a file.
  EXPECT_EQ(audit["context"]["config_file"], "");
  EXPECT_EQ(audit["context"]["config_data"]["server_address"], ":8080");
  EXPECT_EQ(audit["context"]["config_data"]["email_configured"], false);
  // The default system password and the initial administrator account are secrets: never in a line.
  EXPECT_THAT(lines_, ::testing::Not(HasSubstr("kiwis")));
  EXPECT_THAT(lines_, ::testing::Not(HasSubstr("tulip947")));
  EXPECT_THAT(lines_, ::testing::Not(HasSubstr("90817263")));
  EXPECT_THAT(lines_, ::testing::Not(HasSubstr("admin@qelvar.local")));
}

// configs/config.example.yaml shows every key the loader knows, each at its
// default: used as the file, it changes nothing.
TEST_F(ConfigTest, ExampleFileNamesEveryKeyAtItsDefault) {
  // Read from the real environment, unlike the loader's variables: the test runner has to set it
  // to the source root, or the test stops here.
  const char* source = std::getenv("QELVAR_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(fs::path(source) / "configs" / "config.example.yaml");
  std::stringstream text;
  text << in.rdbuf();
  // A missing file would also read as an empty text. LoadCase would then run with no file and
  // ExpectDefaults would pass without having looked at the example.
  ASSERT_FALSE(text.str().empty());
  // "section.key" for each "key:" line under "section:", commented out or not.
  std::set<std::string> named;
  std::istringstream lines(text.str());
  std::string section;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // A section header starts in the first column and ends with a colon. Lines starting with "#"
    // were skipped just above, so a commented-out key has to be indented to be counted.
    if (line.back() == ':' && line[0] != ' ') {
      section = line.substr(0, line.size() - 1);
      continue;
    }
    // Skips the indentation and the comment sign together. For "  # address: x" under "server:",
    // `at` is 4 and the colon is at 11, so the seven characters between them give
    // "server.address".
    size_t at = line.find_first_not_of(" #");
    size_t colon = line.find(':', at);
    // A space before the colon marks a sentence rather than a key and the line is dropped. A
    // one-word remark such as "# Note: ..." still gets through, which does no harm because only
    // known keys are looked up.
    if (at == std::string::npos || colon == std::string::npos || line.find(' ', at) < colon) continue;
    named.insert(section + "." + line.substr(at, colon - at));
  }
  // Works in one direction: a known key absent from the example fails, while a name in the example
  // that the loader does not know goes unnoticed here.
  for (std::string_view key : KnownKeys()) EXPECT_EQ(named.count(std::string(key)), 1U) << key;

  auto cfg = LoadCase(text.str(), {});
  ASSERT_TRUE(cfg) << cfg.error().What();
  ExpectDefaults(*cfg);
}

TEST_F(ConfigTest, FileUnderConfigsWinsOverWorkingDirectory) {
  Write("configs/config.yaml", "server:\n  address: \":7001\"\n");
  Write("config.yaml", "server:\n  address: \":7002\"\n");
  auto cfg = LoadCaptured();
  ASSERT_TRUE(cfg) << cfg.error().What();
  EXPECT_EQ(cfg->Server.Address, ":7001");
  auto loaded = Entry("Configuration file loaded successfully");
  ASSERT_FALSE(loaded.is_null());
  // The expected path is made canonical because the temporary directory may be reached through a
  // symbolic link, while the logged path has the links resolved.
  EXPECT_EQ(loaded["context"]["config_file"], (fs::canonical(dir_) / "configs/config.yaml").string());

  // With the first candidate gone, the same loader call must fall through to the file that was
  // passed over before.
  fs::remove(dir_ / "configs/config.yaml");
  cfg = LoadCaptured();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Server.Address, ":7002");
}

// Environment over file over defaults, only for keys that have a default or
// stand in the file; keys in any case; an empty variable counts as unset.
TEST_F(ConfigTest, Layering) {
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    std::function<void(const Config&)> check;
  };
  // Order of strength for the address: QELVAR_SERVER.ADDRESS, then the file, then a default that
  // PORT can shift, so "9000" becomes ":9000". The shared_secret and jwt.secret rows show the
  // trap: with no built-in default, their variables count only if the key stands in the file, and
  // a bare "secret:" with no value is enough.
  const std::vector<Case> cases = {
      {"env over file",
       "server:\n  address: \":7000\"\n",
       {{"QELVAR_SERVER.ADDRESS", ":9090"}},
       [](const Config& c) { EXPECT_EQ(c.Server.Address, ":9090"); }},
      {"env over default",
       "",
       {{"QELVAR_SERVER.ADDRESS", ":9090"}, {"PORT", "9000"}},
       [](const Config& c) { EXPECT_EQ(c.Server.Address, ":9090"); }},
      {"PORT makes the default", "", {{"PORT", "9000"}}, [](const Config& c) { EXPECT_EQ(c.Server.Address, ":9000"); }},
      {"file over PORT default",
       "server:\n  address: 127.0.0.1:7000\n",
       {{"PORT", "9000"}},
       [](const Config& c) { EXPECT_EQ(c.Server.Address, "127.0.0.1:7000"); }},
      {"no default and not in file: env ignored",
       "",
       {{"QELVAR_OPENWISP.SHARED_SECRET", "s3"}},
       [](const Config& c) { EXPECT_EQ(c.OpenWISP.SharedSecret, ""); }},
      {"in file: env wins",
       "openwisp:\n  shared_secret: fromfile\n",
       {{"QELVAR_OPENWISP.SHARED_SECRET", "s3"}},
       [](const Config& c) { EXPECT_EQ(c.OpenWISP.SharedSecret, "s3"); }},
      {"null in file still counts as present",
       "jwt:\n  secret:\n",
       {{"QELVAR_JWT.SECRET", "envsecret"}},
       [](const Config& c) { EXPECT_EQ(c.JWT.Secret, "envsecret"); }},
      {"lower-case or underscore names are not overrides",
       "",
       {{"qelvar_server.address", ":1"}, {"QELVAR_SERVER_ADDRESS", ":2"}},
       [](const Config& c) { EXPECT_EQ(c.Server.Address, ":8080"); }},
      {"empty variable is unset",
       "server:\n  address: \":7000\"\n",
       {{"QELVAR_SERVER.ADDRESS", ""}},
       [](const Config& c) { EXPECT_EQ(c.Server.Address, ":7000"); }},
      {"keys in another case",
       "Server:\n  Address: \":7100\"\n  READ_TIMEOUT: 2s\nLOG:\n  Level: DEBUG\n",
       {},
       [](const Config& c) {
         // Only key names ignore case. The value "DEBUG" arrives unchanged, since lower-casing is
         // left to NormalizeLogConfig, which Load's result has not been through.
         EXPECT_EQ(c.Server.Address, ":7100");
         EXPECT_EQ(c.Server.ReadTimeout, seconds(2));
         EXPECT_EQ(c.Log.Level, "DEBUG");
       }},
      {"typed env values",
       "",
       {{"QELVAR_EMAIL.SMTP_PORT", "2525"},
        {"QELVAR_DISCOVERY.ENABLED", "true"},
        {"QELVAR_SERVER.WRITE_TIMEOUT", "1m30s"},
        {"QELVAR_SERVER.IO_THREADS", "3"},
        {"QELVAR_SERVER.MAX_CONNECTIONS_PER_CLIENT", "100"},
        {"QELVAR_SERVER.MAX_BODY_READS_PER_CLIENT", "20"}},
       [](const Config& c) {
         // Variables are texts and are converted by the type of the field they land in: "3"
         // becomes the integer 3 and "1m30s" becomes 60 + 30 = 90 seconds.
         EXPECT_EQ(c.Server.IOThreads, 3);
         EXPECT_EQ(c.Server.MaxConnectionsPerClient, 100);
         EXPECT_EQ(c.Server.MaxBodyReadsPerClient, 20);
         EXPECT_EQ(c.Email.SMTPPort, 2525);
         EXPECT_TRUE(c.Discovery.Enabled);
         EXPECT_EQ(c.Server.WriteTimeout, seconds(90));
       }},
      {"default system password from env",
       "",
       {{"QELVAR_OPENWISP.DEFAULT_SYSTEM_PASSWORD", "other"}},
       [](const Config& c) { EXPECT_EQ(c.OpenWISP.DefaultSystemPassword, "other"); }},
      {"wizard Wi-Fi pass phrase from the file",
       "setup:\n  default_wifi_passphrase: \"11223344\"\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.Setup.DefaultWifiPassphrase, "11223344"); }},
      {"default registration secret from the file",
       "openwisp:\n  default_shared_secret: own-secret\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.OpenWISP.DefaultSharedSecret, "own-secret"); }},
      {"initial administrator from env and file",
       "auth:\n  initial_admin_email: ops@example.com\nemail:\n  ca_file: /etc/ca.pem\n",
       {{"QELVAR_AUTH.INITIAL_ADMIN_PASSWORD", "own-start-pass"}},
       [](const Config& c) {
         // Sources mix within one section: the password comes from the environment and the address
         // from the file. The password variable works without a file entry because that key has a
         // built-in default.
         EXPECT_EQ(c.Auth.InitialAdminPassword, "own-start-pass");
         EXPECT_EQ(c.Auth.InitialAdminEmail, "ops@example.com");
         EXPECT_EQ(c.Email.CAFile, "/etc/ca.pem");
       }},
      {"bare number duration is nanoseconds",
       "server:\n  read_timeout: 30\n  write_timeout: \"45\"\n",
       {},
       [](const Config& c) {
         // A number without a unit is not seconds: 30 means 30 nanoseconds, and the quoted "45" is
         // read the same way. Half a minute has to be written "30s".
         EXPECT_EQ(c.Server.ReadTimeout, nanoseconds(30));
         EXPECT_EQ(c.Server.WriteTimeout, nanoseconds(45));
       }},
      {"duration texts",
       "server:\n  read_timeout: 1.5s\n  write_timeout: 0s\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Server.ReadTimeout, std::chrono::milliseconds(1500));
         // Zero is a valid duration and loads; ZeroTimeoutsWarn covers the warning it causes.
         EXPECT_EQ(c.Server.WriteTimeout, nanoseconds(0));
       }},
      {"empty access expiry becomes 60m",
       "jwt:\n  access_token_expiry: \"\"\n  refresh_token_expiry: \"\"\n",
       {},
       [](const Config& c) {
         // An empty access expiry is not the same as a missing or null one: empty gives 60m, the
         // other two give 15m. For the refresh expiry, empty ends at the ordinary default of 168h.
         EXPECT_EQ(c.JWT.AccessTokenExpiry, "60m");
         EXPECT_EQ(c.JWT.RefreshTokenExpiry, "168h");
       }},
      {"null keeps the default",
       "jwt:\n  access_token_expiry: ~\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.JWT.AccessTokenExpiry, "15m"); }},
      {"booleans and numbers",
       "openwisp:\n  compatible: true\n  registration_enabled: 1\nemail:\n  smtp_port: 0x1d1\n",
       {},
       [](const Config& c) {
         // The integer 1 is accepted for a boolean, and integers may be hexadecimal: 0x1d1 is 256
         // + 13 * 16 + 1 = 465.
         EXPECT_TRUE(c.OpenWISP.Compatible);
         EXPECT_TRUE(c.OpenWISP.RegistrationEnabled);
         EXPECT_EQ(c.Email.SMTPPort, 465);
       }},
      {"unknown keys are ignored",
       "server:\n  address: \":7200\"\n  nonsense: [1, 2]\nother: {a: b}\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.Server.Address, ":7200"); }},
      {"data directory from DATA_PATH",
       "",
       {{"DATA_PATH", "state/db"}},
       [](const Config& c) { EXPECT_EQ(c.Database.Path, "state/db/qelvar.db"); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = LoadCase(tc.file, tc.env);
    // Stops the whole test at the first case that fails to load, since the check below needs a
    // record to look at; the trace names that case.
    ASSERT_TRUE(cfg) << cfg.error().What();
    tc.check(*cfg);
  }
}

TEST_F(ConfigTest, ZeroTimeoutsWarn) {
  // One value is zero and the other negative, because both count as not positive. Neither makes
  // Load fail; each gives its own warning.
  Write("config.yaml", "server:\n  read_timeout: 0s\n  write_timeout: -1s\n");
  ASSERT_TRUE(LoadCaptured());
  EXPECT_FALSE(Entry("Server read timeout is set to zero or negative value").is_null());
  EXPECT_FALSE(Entry("Server write timeout is set to zero or negative value").is_null());
}

TEST_F(ConfigTest, UnusableDataPathFallsBack) {
  Write("blocker", "a file, not a directory");
  // The path runs through a regular file, so creating the directory fails for root as well, where
  // a test built on permissions would pass or fail depending on the user.
  env_ = {{"DATA_PATH", (dir_ / "blocker/sub").string()}};
  auto cfg = LoadCaptured();
  ASSERT_TRUE(cfg) << cfg.error().What();
  EXPECT_EQ(cfg->Database.Path, "./data/qelvar.db");
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));
  // It holds the database and the secret files: closed to other users.
  EXPECT_EQ(fs::status(dir_ / "data").permissions() & fs::perms::others_all, fs::perms::none);
  auto err = Entry("Failed to create data directory");
  ASSERT_FALSE(err.is_null()) << lines_;
  EXPECT_THAT(err["error"].get<std::string>(), HasSubstr("not a directory"));

  // "./data" unusable too: the working directory.
  fs::remove_all(dir_ / "data");
  Write("data", "also a file");
  // The second load repeats messages of the first, and this test reads the log again, so the
  // window has to be cleared by hand.
  internal::ConfigLog().GetRateLimiter()->Reset();
  cfg = LoadCaptured();
  ASSERT_TRUE(cfg);
  // Last step of the fallback: DATA_PATH, then "./data", then the working directory. The load
  // still succeeds.
  EXPECT_EQ(cfg->Database.Path, "./qelvar.db");
  EXPECT_FALSE(Entry("Failed to create fallback data directory, using current directory").is_null());
}

TEST_F(ConfigTest, BadInputFails) {
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    std::string error;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"malformed YAML", "server:\n  address: [unclosed\n", {}, "While parsing config"},
      {"nesting too deep", "server: " + std::string(100000, '['), {}, "While parsing config"},
      // A quote never closed: the rest of the file is no secret.
      {"unclosed double quote in a section",
       "openwisp:\n  shared_secret: \"abc\nserver:\n  address: \":9\"\n",
       {},
       "While parsing config: line 4, column 13: did not find expected key"},
      {"unclosed double quote at the end",
       "openwisp:\n  shared_secret: \"abc\nserver:\n  address: :9\n",
       {},
       "While parsing config: line 5, column 1: found unexpected end of stream (while scanning a quoted scalar that "
       "starts at line 2, column 18)"},
      {"unclosed single quote in a section",
       "jwt:\n  secret: 'abc\nlog:\n  level: debug\n",
       {},
       "While parsing config: line 5, column 1: found unexpected end of stream"},
      {"unclosed quote at the top",
       "\"server:\n  address: :9\n",
       {},
       "While parsing config: line 3, column 1: found unexpected end of stream"},
      {"unclosed quote as a key", "server:\n  'address: :9\n", {}, "While parsing config"},
      {"unclosed quote in a list", "server:\n  trusted_proxies: [\"10.0.0.1, 10.0.0.2]\n", {}, "While parsing config"},
      {"top level not a mapping", "- a\n- b\n", {}, "While parsing config: the top level is not a mapping"},
      {"section not a mapping", "server: 8080\n", {}, "'server' expected a mapping, got a scalar"},
      {"list for a text", "server:\n  address: [a, b]\n", {}, "'server.address' expected a text, got a sequence"},
      {"text for an integer", "email:\n  smtp_port: abc\n", {}, "'email.smtp_port' expected an integer, got \"abc\""},
      {"text for a boolean", "discovery:\n  enabled: maybe\n", {}, "'discovery.enabled' expected a boolean"},
      {"bad duration", "server:\n  read_timeout: soon\n", {}, "'server.read_timeout' expected a duration"},
      {"bad duration from env", "", {{"QELVAR_SERVER.READ_TIMEOUT", "10 parsecs"}}, "expected a duration"},
      {"empty address", "server:\n  address: \"\"\n", {}, "server address cannot be empty"},
      {"empty driver", "database:\n  driver: \"\"\n", {}, "database driver cannot be empty"},
      {"sqlite without path", "database:\n  path: \"\"\n", {}, "database path is required for SQLite driver"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = LoadCase(tc.file, tc.env);
    ASSERT_FALSE(cfg);
    // Compares a part of the text only, so cases can leave out the parser's own wording where it
    // does not matter.
    EXPECT_THAT(cfg.error().What(), HasSubstr(tc.error));
  }
}

// Quotes the syntax check must leave alone: quoted texts over several lines,
// doubled and escaped quotes, quotes in comments, plain texts and block texts.
TEST_F(ConfigTest, QuotedTextsOverLinesStillLoad) {
  // A check for unclosed quotes that merely counted them would refuse this text: it has quotes
  // inside comments, plain values and a block, where they have no meaning to YAML.
  const std::string file =
      "openwisp:\n"
      "  shared_secret: \"first\n"
      "    second \\\"quoted\\\" # no comment\"\n"
      "jwt:\n"
      "  secret: 'it''s\n"
      "\n"
      "    folded'\n"
      "email:\n"
      "  from_name: it's plain \"too\n"
      "  smtp_password: |\n"
      "    pa\"ss'\n"
      "server:\n"
      "  address: \":9\"   # an \"unclosed quote in a comment\n"
      "  trusted_proxies: [\"10.0.0.1\", '10.0.0.2']\n";
  auto cfg = LoadCase(file, {});
  ASSERT_TRUE(cfg) << cfg.error().What();
  // Inside double quotes a line break with its indentation folds into one space, and "#" is part
  // of the text rather than the start of a comment.
  EXPECT_EQ(cfg->OpenWISP.SharedSecret, "first second \"quoted\" # no comment");
  // Two single quotes stand for one, and a blank line inside the quotes becomes a newline instead
  // of a space.
  EXPECT_EQ(cfg->JWT.Secret, "it's\nfolded");
  EXPECT_EQ(cfg->Email.FromName, "it's plain \"too");
  // A block text introduced by "|" keeps its final newline, so the loaded password ends in one.
  EXPECT_EQ(cfg->Email.SMTPPassword, "pa\"ss'\n");
  EXPECT_EQ(cfg->Server.Address, ":9");
}

TEST_F(ConfigTest, UnreadableFileFails) {
  // A file that opens but cannot be read, even for root.
  fs::create_symlink("/proc/self/mem", dir_ / "config.yaml");
  // An existing file that cannot be read is an error, in contrast to a missing one, which falls
  // back to defaults with a warning.
  auto cfg = LoadCaptured();
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().What(), HasSubstr("read "));
  EXPECT_FALSE(Entry("Failed to read configuration file").is_null());
}

TEST(DatabaseConfigTest, Validate) {
  struct Case {
    const char* name;
    DatabaseConfig db;
    std::string error;  // empty: passes
  };
  const std::string tmp = fs::temp_directory_path().string();
  // Driver names are matched exactly, so "SQLite" is refused. An unknown SSLMode or a missing user
  // does not fail the check, as the last two rows show.
  const std::vector<Case> cases = {
      {"empty driver", {.Driver = ""}, "database driver is required"},
      {"driver is case-sensitive", {.Driver = "SQLite", .Path = tmp + "/x.db"}, "invalid database driver: SQLite"},
      {"sqlite without path", {.Driver = "sqlite"}, "database path is required for SQLite"},
      {"postgres without host",
       {.Driver = "postgres", .Port = 5432, .Database = "d"},
       "database host is required for postgres"},
      {"mysql without port",
       {.Driver = "mysql", .Host = "h", .Database = "d"},
       "valid database port is required for mysql"},
      {"postgres without name",
       {.Driver = "postgres", .Host = "h", .Port = 5432},
       "database name is required for postgres"},
      {"postgres complete",
       {.Driver = "postgres", .Host = "10.0.0.5", .Port = 5432, .User = "u", .Database = "d", .SSLMode = "bogus"},
       ""},
      {"mysql without user only warns", {.Driver = "mysql", .Host = "h", .Port = 3306, .Database = "d"}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = ValidateDatabaseConfig(tc.db);
    if (tc.error.empty()) {
      EXPECT_TRUE(s) << s.error().What();
    } else {
      ASSERT_FALSE(s);
      // The whole text must match. These messages come from ValidateDatabaseConfig and differ from
      // Load's own, for example "required for SQLite" here against "required for SQLite driver"
      // there.
      EXPECT_EQ(s.error().What(), tc.error);
    }
  }
}

TEST_F(ConfigTest, SQLiteDirectoryCreatedAndUnwritableOnlyWarns) {
  DatabaseConfig db{.Driver = "sqlite", .Path = "nested/dir/qelvar.db"};
  // Validation has a side effect: it creates the missing parent directories of the database file.
  // The path is relative, so this relies on the fixture's working directory.
  ASSERT_TRUE(ValidateDatabaseConfig(db));
  EXPECT_TRUE(fs::is_directory(dir_ / "nested/dir"));
  // The name of the probe file used to test writing; it must not stay behind.
  EXPECT_FALSE(fs::exists(dir_ / "nested/dir/.write_test"));

  // /proc takes no files: the check warns and validation still passes.
  EXPECT_TRUE(ValidateDatabaseConfig({.Driver = "sqlite", .Path = "/proc/qelvar-test.db"}));

  // A directory that cannot be made is an error.
  Write("blocker", "x");
  auto s = ValidateDatabaseConfig({.Driver = "sqlite", .Path = "blocker/sub/qelvar.db"});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().What(), HasSubstr("cannot create database directory: mkdir blocker"));
}

TEST(DatabaseConfigTest, MaskHostAndConnectionString) {
  // Four-part IPv4 addresses keep their first and last number. Other names keep two characters at
  // each end, but only from seven characters up: "1234567" gives "12***67" while "123456" gives
  // "***", as too little would be hidden. An empty host stays empty.
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"", ""},         {"10.0.0.5", "10.xxx.xxx.5"},  {"dbserver01", "db***01"}, {"db01", "***"},
      {"a.b.c", "***"}, {"db.example.com", "db***om"}, {"123456", "***"},         {"1234567", "12***67"},
  };
  for (const auto& [in, want] : hosts) EXPECT_EQ(maskHost(in), want) << in;

  DatabaseConfig pg{.Driver = "postgres",
                    .Host = "10.0.0.5",
                    .Port = 5432,
                    .User = "admin",
                    .Password = "hunter2",
                    .Database = "fleet"};
  // The password is left out even when masking is off; `mask` decides about the host, the user and
  // the database name.
  EXPECT_EQ(GetDatabaseConnectionString(pg, false), "postgres://admin@10.0.0.5:5432/fleet");
  EXPECT_EQ(GetDatabaseConnectionString(pg, true), "postgres://***@10.xxx.xxx.5:5432/***");
  DatabaseConfig my = pg;
  my.Driver = "mysql";
  // An empty user leaves nothing before the "@" instead of "***", so the masked text still shows
  // that no user is set.
  my.User = "";
  EXPECT_EQ(GetDatabaseConnectionString(my, true), "mysql://@10.xxx.xxx.5:5432/***");
  EXPECT_EQ(GetDatabaseConnectionString({.Driver = "sqlite", .Path = "./data/qelvar.db"}, true),
            "sqlite://./data/qelvar.db");
  EXPECT_EQ(GetDatabaseConnectionString({.Driver = "oracle"}, true), "unknown");
}

TEST(LogConfigTest, ValidateAndNormalize) {
  struct Case {
    LogConfig log;
    std::string error;
  };
  // Level and format are compared without regard to case, yet the messages differ: a bad format is
  // quoted in lower case ("XML" becomes "xml"). An empty level is refused here although
  // NormalizeLogConfig would fill it, so the order of the two calls matters.
  const std::vector<Case> cases = {
      {{"DEBUG", "JSON", ""}, ""},
      {{"warn", "console", "stdout"}, ""},
      {{"verbose", "json", ""}, "invalid log level: verbose, valid levels: [trace debug info warn error fatal]"},
      {{"", "json", ""}, "invalid log level: , valid levels: [trace debug info warn error fatal]"},
      {{"info", "XML", ""}, "invalid log format: xml, valid formats: [json text console]"},
      {{"info", "text", "/proc/qelvar-nope/x.log"}, "cannot create log directory: mkdir /proc/qelvar-nope"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.log.Level + "/" + tc.log.Format + "/" + tc.log.OutputPath);
    auto s = ValidateLogConfig(tc.log);
    if (tc.error.empty()) {
      EXPECT_TRUE(s) << s.error().What();
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().What(), HasSubstr(tc.error));
    }
  }

  LogConfig log{"DEBUG", "Text", ""};
  NormalizeLogConfig(log);
  EXPECT_EQ(log.Level, "debug");
  EXPECT_EQ(log.Format, "text");
  LogConfig empty{"", "", ""};
  NormalizeLogConfig(empty);
  EXPECT_EQ(empty.Level, "info");
  EXPECT_EQ(empty.Format, "json");
}

TEST_F(ConfigTest, LogFileOutputPathIsCheckedAndCreated) {
  const std::string path = (dir_ / "logs/deep/server.log").string();
  // An absolute output path gets its missing directories created and is probed with a file that
  // must be gone afterwards.
  ASSERT_TRUE(ValidateLogConfig({"info", "json", path}));
  EXPECT_TRUE(fs::is_directory(dir_ / "logs/deep"));
  EXPECT_FALSE(fs::exists(dir_ / "logs/deep/.log_write_test"));
  // A relative path only warns.
  EXPECT_TRUE(ValidateLogConfig({"info", "json", "rel/server.log"}));
}

TEST_F(ConfigTest, AuditEntriesAndSecretsStayOut) {
  // Each secret has a text of its own, so a hit in the log tells which field leaked. The driver is
  // postgres while the SQLite path is set as well, which the last step of the test uses.
  Write("config.yaml",
        "database:\n  driver: postgres\n  host: 10.0.0.5\n  port: 5432\n  user: fleetadmin\n"
        "  password: pg-hunter2\n  database: fleetdb\n  path: /proc/qelvar-test.db\n"
        "jwt:\n  secret: jwt-hunter2\nopenwisp:\n  shared_secret: reg-hunter2\n  default_shared_secret: dflt-hunter2\n"
        "email:\n  smtp_host: mail.local\n  smtp_password: smtp-hunter2\n");
  // Carries the record out of the lambda, because the checks after the capture need it and the
  // loaded result lives only inside.
  std::optional<Config> cfg;
  Capture([&] {
    auto loaded = Load(Env());
    ASSERT_TRUE(loaded) << loaded.error().What();
    cfg = *loaded;
    ASSERT_TRUE(ValidateDatabaseConfig(cfg->Database));
    ASSERT_TRUE(ValidateLogConfig(cfg->Log));
    // Normalized before the audit call, so the entry records the final level and format.
    NormalizeLogConfig(cfg->Log);
    LogConfigAudit(cfg->Log, "server_startup");
    LogDatabaseConfigAudit(cfg->Database, "server_startup");
  });
  // The user and database names are searched for along with the secrets, since the masked
  // connection string hides them too.
  for (const char* secret :
       {"pg-hunter2", "jwt-hunter2", "reg-hunter2", "dflt-hunter2", "smtp-hunter2", "fleetadmin", "fleetdb"}) {
    EXPECT_THAT(lines_, ::testing::Not(HasSubstr(secret))) << secret;
  }
  auto loaded = Entry("Configuration loaded");
  ASSERT_FALSE(loaded.is_null());
  EXPECT_EQ(loaded["context"]["config_data"]["email_configured"], true);
  EXPECT_EQ(loaded["context"]["config_data"]["database_driver"], "postgres");

  auto db = Entry("Database configuration accessed");
  ASSERT_FALSE(db.is_null()) << lines_;
  EXPECT_EQ(db["level"], "AUDIT");
  EXPECT_EQ(db["module"], "database_config");
  EXPECT_EQ(db["context"]["connection_string"], "postgres://***@10.xxx.xxx.5:5432/***");
  EXPECT_EQ(db["context"]["action"], "server_startup");
  // Tells whether a password is set without giving its value.
  EXPECT_TRUE(db["context"]["config_details"].contains("has_password"));
  EXPECT_EQ(db["context"]["config_details"]["host_masked"], "10.xxx.xxx.5");

  auto log = Entry("Log configuration accessed");
  ASSERT_FALSE(log.is_null());
  EXPECT_EQ(log["module"], "logger_config");
  EXPECT_EQ(log["context"]["level"], "info");
  EXPECT_EQ(log["context"]["config_details"]["has_file_output"], false);

  // The bring-up still uses the SQLite file; its unwritable directory only warns.
  cfg->Database.Driver = "sqlite";
  // Replaces lines_ with a new capture, so it has to come after the checks on the first one.
  Capture([&] { EXPECT_TRUE(ValidateDatabaseConfig(cfg->Database)); });
  EXPECT_FALSE(Entry("SQLite permission check warning").is_null()) << lines_;
}

TEST(VersionTest, Info) {
  auto v = GetVersionInfo();
  // Compares the whole map, so an added key fails as well as a changed value; a new version number
  // has to be entered here too.
  EXPECT_EQ(v, (std::map<std::string, std::string>{
                   {"version", "2.0.1"}, {"buildDate", "unknown"}, {"gitCommit", "unknown"}}));
}

TEST_F(ConfigTest, TrustedProxies) {
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"default is empty", "", {}, {}},
      {"a list in the file", "server:\n  trusted_proxies: [10.0.0.1, \"fd00::/8\"]\n", {}, {"10.0.0.1", "fd00::/8"}},
      {"one text split at commas",
       "server:\n  trusted_proxies: \"10.0.0.0/8, 127.0.0.1 ,\"\n",
       {},
       {"10.0.0.0/8", "127.0.0.1"}},
      {"the environment wins",
       "server:\n  trusted_proxies: [10.0.0.1]\n",
       {{"QELVAR_SERVER.TRUSTED_PROXIES", "192.168.0.0/16,::1"}},
       {"192.168.0.0/16", "::1"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = LoadCase(tc.file, tc.env);
    ASSERT_TRUE(cfg) << cfg.error().What();
    EXPECT_EQ(cfg->Server.TrustedProxies, tc.want);
  }

  // One bad entry fails the whole load instead of being skipped. The texts cover a number above
  // 255, prefixes above 32 and 128, a host name, and a slash with no prefix after it.
  for (const std::string bad : {"10.0.0.256", "10.0.0.0/33", "proxy.local", "::1/129", "10.0.0.0/"}) {
    auto cfg = LoadCase("server:\n  trusted_proxies: [\"" + bad + "\"]\n", {});
    ASSERT_FALSE(cfg) << bad;
    EXPECT_THAT(cfg.error().What(), HasSubstr("invalid trusted proxy \"" + bad + "\"")) << cfg.error().What();
  }
  auto nested = LoadCase("server:\n  trusted_proxies: {a: 1}\n", {});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().What(), "'server.trusted_proxies' expected a list of texts, got a mapping");
}

TEST_F(ConfigTest, AllowedOrigins) {
  auto none = LoadCase("", {});
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_TRUE(none->Server.AllowedOrigins.empty());
  auto listed = LoadCase("server:\n  allowed_origins: [\"https://ui.example:8443\", \"http://10.0.0.5/\"]\n", {});
  ASSERT_TRUE(listed) << listed.error().What();
  // Origins are kept as written, the trailing slash of the second included.
  EXPECT_EQ(listed->Server.AllowedOrigins, (std::vector<std::string>{"https://ui.example:8443", "http://10.0.0.5/"}));
  auto env = LoadCase("", {{"QELVAR_SERVER.ALLOWED_ORIGINS", "https://a.example,https://b.example:444"}});
  ASSERT_TRUE(env) << env.error().What();
  EXPECT_EQ(env->Server.AllowedOrigins, (std::vector<std::string>{"https://a.example", "https://b.example:444"}));

  // Marks the limits of an origin: a scheme is required and ftp is refused, the host must not be
  // empty, and a path, a user name or a lone "*" is not accepted.
  for (const std::string bad : {"ui.example:8443", "ftp://ui.example", "https://", "https://:443",
                                "https://ui.example/app", "https://user@ui.example", "*"}) {
    auto cfg = LoadCase("server:\n  allowed_origins: [\"" + bad + "\"]\n", {});
    ASSERT_FALSE(cfg) << bad;
    EXPECT_THAT(cfg.error().What(), HasSubstr("invalid allowed origin \"" + bad + "\"")) << cfg.error().What();
  }
}

TEST(IPNetworkTest, Contains) {
  struct Case {
    std::string net, ip;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.100", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"::1", "::1", true},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "fd00::1", false},
      {"10.0.0.0/8", "not-an-ip", false},
      {"10.0.0.0/8", "", false},
  };
  for (const Case& tc : cases) {
    auto net = ParseIPNetwork(tc.net);
    ASSERT_TRUE(net) << tc.net;
    EXPECT_EQ(net->Contains(tc.ip), tc.want) << tc.net << " " << tc.ip;
  }
}

}  // namespace
}  // namespace qelvar::config
