// End-to-end: the browser SSH terminal on the real qelvar-server, against an
// sshd on a loopback address whose ForceCommand stands in for the AP's shell:
// it prints a prompt, answers a few lines from a table and records its input;
// it never hands what it is sent to a shell.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/ssh_terminal_testing.h"
#include "internal/services/devices/device_peers_testing.h"
#include "pkg/jwt/jwt.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"
#include "platform/ssh/test_keys.h"
#include "tests/log_entries.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using handlers::testing::Browser;
using handlers::testing::kShell;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kPassphrase[] = "terminal e2e pass phrase";
// Goes into the server's configuration and also signs the tokens made in
// TokenChecksBeforeTheUpgrade, so those are refused for their content and not for their signature.
constexpr char kJwtSecret[] = "terminal-e2e-secret";

// Linux lists one directory per thread under /proc/<pid>/task; the entries "." and ".." are left
// out. Gives 0 when the directory cannot be opened, for instance once the process has gone.
size_t ThreadCount(pid_t pid) {
  size_t n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

class TerminalTest : public ::testing::Test {
 protected:
  // Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the whole test
  // process. Ignored, the write returns an error instead.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // The server's limits. The loopback sshd and the browser answer every step,
  // if slowly on a busy machine; a case about a limit shortens it in a fixture
  // of its own, against a peer that never answers.
  std::string handshake_limit_ = "120s";
  // SetUp reads both limits when it starts the server, so a derived fixture has to change them in
  // its constructor.
  std::string connect_frame_limit_ = "120s";

  // Starts the server, logs an operator in and then starts the sshd. A skip or a failed assertion
  // leaves at once, with the later members still empty.
  void SetUp() override {
    if (const std::string why = services::testing::SshdUnavailable(); !why.empty()) GTEST_SKIP() << why;
    keys_ = &ssh::testing::SharedKeys();
    ASSERT_TRUE(keys_->error.empty()) << keys_->error;
    tests::ServerOptions o;
    o.config_yaml = std::string("jwt:\n  secret: ") + kJwtSecret + "\n";
    o.env["QELVAR_CREDENTIALS.ENCRYPTION_PASSPHRASE"] = kPassphrase;
    o.env["QELVAR_SSH.CONNECT_TIMEOUT"] = "120s";
    o.env["QELVAR_SSH.HANDSHAKE_TIMEOUT"] = handshake_limit_;
    o.env["QELVAR_SSH.TERMINAL_CONNECT_FRAME_TIMEOUT"] = connect_frame_limit_;
    // SessionCap counts on exactly this number; the other tests hold one terminal at a time.
    o.env["QELVAR_SSH.TERMINAL_MAX_SESSIONS"] = "3";
    server_ = std::make_unique<tests::ServerProcess>(std::move(o));
    auto session = tests::StartOperatorSession(*server_);
    ASSERT_TRUE(session) << session.error().What();
    token_ = session->token;
    refresh_ = session->login["refresh_token"];
    admin_uuid_ = session->login["user"]["uuid"];
    pool_ = session->db;
    ASSERT_TRUE(sshd_.Start(ap_, keys_->Read("authorized_keys"), "host_key", kShell));
  }
  // Runs after a skipped or failed SetUp as well, when `pool_` may still be null.
  void TearDown() override {
    if (pool_) pool_->Close();
    sshd_.Stop();
  }

  // Sends an empty body for a null `body`. A wrong status is reported but the reply is still
  // returned; without a reply the result is null, and a body that is not JSON gives a discarded
  // value instead of an exception.
  json Api(std::string_view method, const std::string& path, const json& body, int want) {
    auto r = server_->Request(method, path, body.is_null() ? "" : body.dump(), tests::ApiHeaders(token_));
    EXPECT_TRUE(r);
    if (!r) return json();
    EXPECT_EQ(r->status, want) << method << " " << path << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }
  // Stores a key from the shared set through the API and returns the new credential's id. The
  // login name is the account running the test, and `port` belongs to the credential, so it
  // decides where a terminal using it connects.
  std::string Credential(const std::string& key_file, int port, const std::string& name = "") {
    json c = Api("POST", "/api/v1/controller/credential/",
                 {{"name", name.empty() ? key_file : name},
                  {"private_key", keys_->Read(key_file)},
                  {"username", services::testing::CurrentUser()},
                  {"port", port}},
                 201);
    return c.value("id", "");
  }
  std::string Device(const std::string& name, const std::string& ip) {
    std::string uuid = handlers::testing::SeedDevice(*pool_, name, ip);
    EXPECT_FALSE(uuid.empty());
    return uuid;
  }
  std::string Target(const std::string& token) const { return "/ws/ssh?token=" + token; }
  // A browser past "connected".
  std::unique_ptr<Browser> Connect(const json& connect) {
    // Consumes the "connected" frame, so the caller's first read starts with what follows it. On a
    // mismatch the server's own description is printed too.
    auto b = std::make_unique<Browser>();
    EXPECT_EQ(b->Open(server_->port(), Target(token_)), 101);
    b->Send({{"type", "connect"}, {"data", connect}});
    auto f = b->Next();
    EXPECT_TRUE(f && (*f)["type"] == "connected") << (f ? f->dump() : "ended") << "\n" << server_->Describe();
    return b;
  }
  // The single error frame a refused connection gets, after which it is dropped.
  std::string Refusal(const std::string& first_frame) {
    // These refusals come after the upgrade: the browser gets its 101 first and the reason in a
    // frame. With no frame at all the returned text matches no expected message, so the comparison
    // at the caller fails legibly.
    Browser b;
    EXPECT_EQ(b.Open(server_->port(), Target(token_)), 101);
    b.SendText(first_frame);
    auto f = b.Next();
    if (!f) return "no frame";
    EXPECT_EQ((*f)["type"], "error");
    EXPECT_TRUE(b.DroppedWithoutCloseFrame()) << first_frame;
    return (*f)["data"].value("message", "");
  }
  // Counts over everything the server has printed so far, so the numbers add up within a test: the
  // second session to close is awaited with 2.
  size_t Entries(std::string_view message) const { return tests::EntriesWith(server_->Stdout(), message).size(); }
  // Satisfied by `n` or more; a test that needs an exact number checks Entries as well.
  bool WaitForEntries(std::string_view message, size_t n) const {
    return qelvar::testing::WaitUntil([&] { return Entries(message) >= n; });
  }

  // Borrowed from the key set shared between tests, not owned.
  const ssh::testing::KeySet* keys_ = nullptr;
  std::unique_ptr<tests::ServerProcess> server_;
  std::shared_ptr<sql::Pool> pool_;
  tests::TempDir ap_;
  services::testing::ApSshd sshd_;
  std::string token_, refresh_, admin_uuid_;
};

// One session from login to "exit", then the server's log is read against what was typed. Each
// typed step waits for its own output where later checks depend on it.
TEST_F(TerminalTest, SessionRelaysAuditsAndEndsWithTheShell) {
  const std::string dev = Device("lab-ap", sshd_.address());
  const std::string cred = Credential("openssh_ed25519", sshd_.port());
  // Links the credential to the device, so the connect frame below needs to name only the device.
  Api("POST", "/api/v1/controller/credential/" + cred + "/apply/", {{"device_uuids", {dev}}}, 200);

  Browser b;
  ASSERT_EQ(b.Open(server_->port(), Target(token_)), 101);
  b.Send({{"type", "connect"}, {"data", {{"device_uuid", dev}}}});
  b.Type("echo early\n");  // before "connected": waits and is read in order
  auto raw = b.NextRaw();
  ASSERT_TRUE(raw) << server_->Describe();
  const json connected = json::parse(*raw);
  EXPECT_EQ(connected["type"], "connected");
  EXPECT_THAT(connected["data"]["session_id"].get<std::string>(), StartsWith("ssh-"));
  EXPECT_EQ(connected["data"]["device"], "lab-ap");
  // The first line feed is also the last byte, so the frame holds exactly one.
  EXPECT_EQ(raw->back(), '\n');
  EXPECT_EQ(raw->find('\n'), raw->size() - 1) << "one object and a line feed";
  EXPECT_THAT(b.OutputUntil("early\r\n"), HasSubstr("early"));

  b.Send({{"type", "resize"}, {"data", {{"cols", 100.5}, {"rows", 30}}}});  // skipped
  b.Send({{"type", "resize"}, {"data", {{"cols", 120}, {"rows", 40}}}});
  // stty prints rows before columns, so 120 columns by 40 rows reads "40 120".
  b.Type("stty size\n");
  EXPECT_THAT(b.OutputUntil("40 120"), HasSubstr("40 120"));

  b.Send({{"type", "ping"}});
  std::vector<json> others;
  // The echo gives the reading an end: frames other than output that arrive before it are gathered
  // in `others`, which must then hold just the pong.
  b.Type("echo after ping\n");
  b.OutputUntil("after ping\r\n", &others);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0], (json{{"type", "pong"}, {"data", nullptr}}));

  // Lines are rebuilt across frames (a letter, then a lone Enter, is the
  // line "l"); what is typed at the passwd prompts is not audited.
  b.Type(std::string(300, 'x') + "\n");
  // The argument of passwd is redacted in the audit entry, and the two lines after it answer the
  // password prompts.
  b.Type("passwd root\n");
  b.Type("n3w-pass\n");
  b.Type("n3w-pass\n");
  b.Type("l");
  b.Type("\n");
  b.Type("echo mkdir\n");
  b.OutputUntil("mkdir\r\n");

  // A character split across reads arrives as one U+FFFD per byte.
  b.Type("utf8\n");
  const std::string euro = "\xE2\x82\xAC", bad = "\xEF\xBF\xBD";
  // The text ends in a whole euro sign or, if the last one was split, in replacement characters,
  // so both endings are tried before the prompt.
  std::string out = b.OutputUntil(euro + "\r\n$ ");
  if (out.find(euro + "\r\n$ ") == std::string::npos) out = b.OutputUntil(bad + "\r\n$ ");
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t p = out.find(what); p != std::string::npos; p = out.find(what, p + what.size())) ++n;
    return n;
  };
  // At least one character must have been split, or the replacement rule would not have been
  // exercised.
  EXPECT_GT(count(bad), 0u);
  EXPECT_EQ(count(bad) % 3, 0u);
  // A split euro sign is three bytes and so three replacements. With 39,998 whole signs and 6
  // replacements the sum is 39,998 + 6 / 3 = 40,000: nothing was lost or doubled.
  EXPECT_EQ(count(euro) + count(bad) / 3, 40000u);

  b.Type("exit\n");
  EXPECT_TRUE(b.DroppedWithoutCloseFrame()) << b.last_error.message();
  // The log comes from another process; waiting for the closing entry keeps the checks below from
  // reading it too early.
  ASSERT_TRUE(WaitForEntries("SSH session closed", 1)) << server_->Stdout();

  std::vector<std::string> commands;
  for (const auto& e : tests::EntriesWith(server_->Stdout(), "SSH command executed")) {
    EXPECT_EQ(tests::EntryField(e, "action"), "ssh_command");
    commands.push_back(tests::EntryField(e, "command").get<std::string>());
  }
  // Eleven lines were entered and eleven entries are expected, in the same order. The 300 letters
  // are cut to 200 plus "...", and "l", sent in two frames, is one entry.
  EXPECT_EQ(commands,
            (std::vector<std::string>{"echo early", "stty size", "echo after ping", std::string(200, 'x') + "...",
                                      "passwd [ARGS_REDACTED]", "[INPUT_REDACTED]", "[INPUT_REDACTED]", "l",
                                      "echo mkdir", "utf8", "exit"}));
  // The shell's own record shows that redaction changes the audit entry and not the input.
  EXPECT_THAT(ap_.Read("shell_input.log"), HasSubstr("xxx\npasswd root\nn3w-pass\n")) << "written to the shell as sent";
  EXPECT_THAT(server_->Stdout(), Not(HasSubstr("n3w-pass")));
  const auto opened = tests::EntriesWith(server_->Stdout(), "SSH session established");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(tests::EntryField(opened[0], "ssh_user"), services::testing::CurrentUser());
  EXPECT_EQ(tests::EntryField(opened[0], "device_ip"), sshd_.address());
  const auto closed = tests::EntriesWith(server_->Stdout(), "SSH session closed");
  EXPECT_EQ(tests::EntryField(closed[0], "action"), "ssh_session_close");
  EXPECT_EQ(server_->Stdout().find(token_), std::string::npos) << "the query token is masked in every line";
  EXPECT_EQ(server_->Stderr().find(token_), std::string::npos);
}

// Stores each key form that can log in as a credential of its own and runs one echo through it,
// which shows that the key was parsed, stored and accepted by the sshd.
TEST_F(TerminalTest, EveryKeyFormLogsIn) {
  const std::string dev = Device("keys-ap", sshd_.address());
  for (const auto& k : ssh::testing::KeyFixtures()) {
    if (!k.logs_in) continue;
    SCOPED_TRACE(k.file);
    const std::string id = Credential(k.file, sshd_.port());
    // A named credential is used even when it is inactive.
    Api("PUT", "/api/v1/controller/credential/" + id + "/", {{"is_active", false}}, 200);
    auto b = Connect({{"device_uuid", dev}, {"credential_id", id}});
    b->Type("echo key ok\n");
    EXPECT_THAT(b->OutputUntil("key ok\r\n"), HasSubstr("key ok"));
    // Closed on every round, since the server allows only three sessions at once.
    b->ws.close(websocket::close_code::going_away);
  }
}

// Ends four sessions in four ways and counts the closing entries from 1 to 4. Waiting for each
// entry before the next session keeps the counts attributable.
TEST_F(TerminalTest, CloseCodesAndFaults) {
  const std::string dev = Device("close-ap", sshd_.address());
  Credential("openssh_ed25519", sshd_.port());  // not linked: the newest active one is taken
  // Taken before the first session, as the level the thread count must fall back to.
  const size_t idle_threads = ThreadCount(server_->pid());
  {
    auto b = Connect({{"device_uuid", dev}});
    b->ws.close(websocket::close_code::going_away);
  }
  ASSERT_TRUE(WaitForEntries("SSH session closed", 1));
  EXPECT_EQ(Entries("WebSocket connection closed unexpectedly"), 0u);
  {
    auto b = Connect({{"device_uuid", dev}});
    b->ws.close(websocket::close_code::normal);
  }
  ASSERT_TRUE(WaitForEntries("SSH session closed", 2));
  // Code 1000 does write this entry, unlike the 1001 above.
  EXPECT_TRUE(WaitForEntries("WebSocket connection closed unexpectedly", 1));

  // The AP's sshd dies mid-session.
  {
    auto b = Connect({{"device_uuid", dev}});
    b->Type("drop\n");
    EXPECT_TRUE(b->DroppedWithoutCloseFrame());
  }
  ASSERT_TRUE(WaitForEntries("SSH session closed", 3));

  // The browser's TCP connection drops: the SSH side goes and so do the session's threads.
  // The earlier sessions' threads end after their last entry.
  EXPECT_TRUE(qelvar::testing::WaitUntil([&] { return ThreadCount(server_->pid()) <= idle_threads; }));
  // Measured anew, because the wait above accepts a count lower than `idle_threads`.
  const size_t before = ThreadCount(server_->pid());
  {
    auto b = Connect({{"device_uuid", dev}});
    b->Type("echo up\n");
    b->OutputUntil("up\r\n");
    // Shows that a session really adds threads; without this the later return to `before` would
    // prove nothing.
    EXPECT_GT(ThreadCount(server_->pid()), before);
    // Closes the TCP socket beneath the WebSocket, so no close frame is sent and the server sees
    // an abnormal end, code 1006.
    b->ws.next_layer().close();
  }
  ASSERT_TRUE(WaitForEntries("SSH session closed", 4));
  EXPECT_TRUE(qelvar::testing::WaitUntil([&] { return ThreadCount(server_->pid()) <= before; }))
      << ThreadCount(server_->pid()) << " threads, " << before << " before";
  // The one entry is still that of the normal close; the sessions after it added none.
  EXPECT_EQ(Entries("WebSocket connection closed unexpectedly"), 1u) << "1001 and 1006 write no ERROR";
}

TEST_F(TerminalTest, TokenChecksBeforeTheUpgrade) {
  // A GET without upgrade headers shows how far a request came: 401 means the token check stopped
  // it, 400 that it passed and failed at the upgrade.
  auto plain = [&](const std::string& target) {
    auto r = server_->Get(target);
    EXPECT_TRUE(r);
    return r ? std::make_pair(r->status, json::parse(r->body, nullptr, false)) : std::make_pair(0, json());
  };
  EXPECT_EQ(plain("/ws/ssh"), std::make_pair(401, json{{"error", "Missing authentication token"}}));
  EXPECT_EQ(plain(Target(token_)), std::make_pair(400, json{{"error", "Failed to upgrade connection"}}));

  // Gives the "inactive user" token a stored owner, so it is the account's state that is tested
  // and not a missing row.
  ASSERT_TRUE(tests::SeedInactiveAdmin(*pool_, "t-id", "t-inactive"));
  auto tokens = jwt::NewTokenManager(kJwtSecret, std::chrono::hours(1), std::chrono::hours(2));
  jwt::Claims expired;
  expired.UserID = admin_uuid_;
  expired.Username = "admin";
  expired.ExpiresAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      60;
  jwt::Claims expired_not = expired;
  // Carries no expiry, so the foreign signature is the only thing wrong with that token.
  expired_not.ExpiresAt.reset();
  std::map<std::string, std::string> refused = {
      {"bad signature", *jwt::SignToken(expired_not, "another-secret")},
      {"expired", *jwt::SignToken(expired, kJwtSecret)},
      {"inactive user", *tokens->GenerateAccessToken("t-inactive", "inactive", "i@example.com", "admin")},
      {"unknown user", *tokens->GenerateAccessToken(*core::NewUUID(), "ghost", "g@example.com", "admin")},
      {"not a token", "abc"},
      {"refresh token of an active operator", refresh_},
  };
  // All six get the same reply, so `why` is what tells them apart when one fails.
  for (const auto& [why, token] : refused) {
    EXPECT_EQ(plain(Target(token)), std::make_pair(401, json{{"error", "Invalid authentication token"}})) << why;
  }
}

TEST_F(TerminalTest, RefusedSessions) {
  const std::string dev = Device("refusals-ap", sshd_.address());
  const std::string no_ip = Device("no-ip", "");
  auto connect = [](const json& data) { return json{{"type", "connect"}, {"data", data}}.dump(); };

  // Must come before any credential is stored, because an active one would be used even without a
  // link to the device.
  EXPECT_EQ(Refusal(connect({{"device_uuid", dev}})), "No SSH credentials available");
  EXPECT_EQ(Refusal(R"({"type":"data","data":{"data":"ls\n"}})"), "Expected connect message");
  EXPECT_EQ(Refusal(R"({"type":"connect"})"), "Invalid connect message");
  EXPECT_EQ(Refusal("not json"), "Failed to read connect message");
  EXPECT_EQ(Refusal(connect({{"device_uuid", *core::NewUUID()}})), "Device not found");
  EXPECT_EQ(Refusal(connect({{"device_uuid", no_ip}})), "Device IP not available");
  EXPECT_EQ(Refusal(connect({{"device_uuid", dev}, {"credential_id", *core::NewUUID()}})), "Credential not found");
  EXPECT_EQ(Entries("SSH session closed"), 0u) << "no session record before a credential";

  // Connections that fail after the session record: each still closes it.
  tests::TempDir other;
  // Makes a fresh key pair that the sshd's authorized_keys does not list, so the dial reaches the
  // sshd and fails at authentication.
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -C '' -f '" + (other.path() / "stranger").string() +
                         "' >/dev/null 2>&1")
                            .c_str()),
            0);
  json stranger = Api("POST", "/api/v1/controller/credential/",
                      {{"name", "stranger"},
                       {"private_key", other.Read("stranger")},
                       {"username", services::testing::CurrentUser()},
                       {"port", sshd_.port()}},
                      201);
  // A port with no listener makes the connection itself fail, before any SSH exchange.
  const int closed_port = tests::FreePort();
  const std::string closed = Credential("openssh_ed25519", closed_port, "closed-port");
  const std::string local = Device("local", "127.0.0.1");

  const std::string failed = "SSH connection failed: failed to dial: ";
  EXPECT_THAT(Refusal(connect({{"device_uuid", dev}, {"credential_id", stranger["id"]}})),
              AllOf(StartsWith(failed), HasSubstr("unable to authenticate")));
  EXPECT_THAT(Refusal(connect({{"device_uuid", local}, {"credential_id", closed}})),
              AllOf(StartsWith(failed), HasSubstr("refused")));
  // Two closing entries for the two dials: the refusals further up never opened a session record.
  EXPECT_TRUE(WaitForEntries("SSH session closed", 2));
  EXPECT_EQ(Entries("SSH connection failed"), 2u);
}

class ShortLimitsTest : public TerminalTest {
 protected:
  // Runs before SetUp, which passes the limits to the server. The values are short because the
  // peers in these tests stay silent and the limit is always waited out.
  ShortLimitsTest() {
    handshake_limit_ = "1500ms";
    connect_frame_limit_ = "2s";
  }
};

TEST_F(ShortLimitsTest, AListenerThatNeverSpeaksMeetsTheHandshakeLimit) {
  asio::io_context ioc;
  // Port 0 lets the system pick a free one. Nothing calls accept, yet the kernel completes TCP
  // connections to a listening socket by itself, so the dial succeeds and the wait falls into the
  // SSH handshake.
  asio::ip::tcp::acceptor silent(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string mute = Credential("openssh_ed25519", silent.local_endpoint().port(), "silent");
  const std::string local = Device("local", "127.0.0.1");
  EXPECT_THAT(Refusal(json{{"type", "connect"}, {"data", {{"device_uuid", local}, {"credential_id", mute}}}}.dump()),
              AllOf(StartsWith("SSH connection failed: failed to dial: "), HasSubstr("handshake")));
  EXPECT_TRUE(WaitForEntries("SSH session closed", 1));
}

TEST_F(ShortLimitsTest, ABrowserThatNeverSendsMeetsTheFirstFrameLimit) {
  Browser idle;
  ASSERT_EQ(idle.Open(server_->port(), Target(token_)), 101);
  // Nothing was sent, so this read lasts until the server gives up after 2 s. The message is the
  // same as for a first frame that cannot be parsed.
  auto e = idle.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["data"]["message"], "Failed to read connect message");
  EXPECT_TRUE(idle.DroppedWithoutCloseFrame());
}

// The cap holds before the upgrade: over it a browser gets a plain 503, never
// a WebSocket; a place given back is taken again.
TEST_F(TerminalTest, SessionCap) {
  // Holding the objects keeps the connections open. None sends a connect frame, so a place is
  // taken by the upgrade alone, and the 120 s first-frame limit keeps them from being dropped
  // during the test.
  std::vector<std::unique_ptr<Browser>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Browser>());
    ASSERT_EQ(idle.back()->Open(server_->port(), Target(token_)), 101);
  }
  // Each took its place before its 101: the handler counts it, then the reply is written.
  for (int i = 0; i < 5; ++i) {
    Browser over;
    // Open returns the HTTP status, here of a plain reply, whose body is then read from `res`.
    ASSERT_EQ(over.Open(server_->port(), Target(token_)), 503);
    EXPECT_EQ(json::parse(over.res.body(), nullptr, false), json({{"error", "Too many SSH sessions"}}));
  }

  idle.front().reset();  // its thread ends with the connection and gives the place back
  // The place comes back some time after the disconnect, so the upgrade is tried repeatedly, with
  // a new browser each time.
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] {
    Browser again;
    return again.Open(server_->port(), Target(token_)) == 101;
  }));
}

}  // namespace
}  // namespace qelvar
