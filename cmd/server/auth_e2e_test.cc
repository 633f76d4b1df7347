// End-to-end: operators' authentication against the real qelvar-server, the
// way the web front end talks to it, with reset mails delivered to a real
// aiosmtpd peer on loopback.
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/database/database.h"
#include "internal/repository/settings_repository.h"
#include "internal/services/auth/auth_service_testing.h"
#include "internal/services/auth/email_service_testing.h"
#include "platform/orm/orm.h"
#include "platform/sql/sql.h"
#include "tests/log_entries.h"
#include "tests/seed_settings.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

using nlohmann::json;
using services::testing::MailPeer;
using ::testing::HasSubstr;
using ::testing::Not;

// Options() puts it into the configuration and GuardRefusals signs with it, so tokens made by the
// test verify in the server.
constexpr char kJWTSecret[] = "e2e-jwt-signing-secret";

// Holds up to two server processes, the second for the restart test, and a database handle opened
// on first use. Requests always go to server_, so a test that wants to talk to the second one has
// to swap the pointers.
class AuthE2ETest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }
  // The test's own connections are closed before the servers end. Either pointer may be null, and
  // a server already terminated is passed over.
  void TearDown() override {
    if (db_.Valid()) db_.Pool().Close();
    for (auto* s : {server_.get(), second_.get()}) {
      if (s != nullptr && s->Running()) {
        EXPECT_EQ(tests::Terminate(*s), 0) << s->Describe();
      }
    }
  }

  ServerOptions Options(std::string config_yaml = {}) const {
    ServerOptions o;
    // The extra text follows the jwt block and so has to begin with a top-level key, as the
    // "email:" sections of the mail tests do.
    o.config_yaml = std::string("jwt:\n  secret: ") + kJWTSecret + "\n" + config_yaml;
    if (packaged()) o.env["IS_PACKAGED"] = "true";
    return o;
  }
  static void WaitServing(ServerProcess& s) {
    auto serving = tests::WaitServing(s);
    // The inner call is qualified with tests:: because the member of the same name hides it.
    ASSERT_TRUE(serving) << serving.error().What();
  }
  // Creates, starts and waits in one go. A test that must write to the database before the start
  // performs these steps itself.
  void Start(ServerOptions o) {
    server_ = std::make_unique<ServerProcess>(std::move(o));
    ASSERT_TRUE(server_->Start());
    WaitServing(*server_);
  }
  // The server's database, opened beside it (WAL: both may write).
  orm::DB& DB() {
    // Opened at the first call and then kept, so it stays on the database of the server that was
    // current at that time.
    if (!db_.Valid()) {
      auto pool = tests::OpenDatabase(*server_);
      EXPECT_TRUE(pool) << pool.error().What();
      db_ = orm::DB::Open(*pool);
    }
    return db_;
  }

  // A null body is sent as an empty one and not as the text "null"; an empty token leaves the
  // Authorization header out altogether.
  HttpResponse Call(std::string_view method, std::string_view path, const json& body = json(), std::string token = {}) {
    std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    auto res = server_->Request(method, path, body.is_null() ? "" : body.dump(), headers);
    EXPECT_TRUE(res) << res.error().What();
    return res ? *res : HttpResponse{};
  }
  // A body that is not JSON gives a discarded value instead of throwing, so a wrong reply shows up
  // as a failed comparison.
  static json Body(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }
  // Returns the parsed reply for refusals too; pass 401 as "want" to prove that a password no
  // longer works. The user may be given by name or by e-mail address.
  json Login(const std::string& user, const std::string& password, int want = 200) {
    auto r = Call("POST", "/api/v1/auth/login", {{"username", user}, {"password", password}});
    EXPECT_EQ(r.status, want) << r.body;
    return Body(r);
  }
  // The code of the n-th mail the peer received.
  static std::string CodeOf(const MailPeer& peer, int n) {
    // Waits, since the mail may reach the peer's record later than the HTTP reply. Counting starts
    // at 1, so mail 2 is mails[1]. Any failure gives an empty string, which callers catch by
    // asserting a length of 6.
    EXPECT_TRUE(peer.WaitForMail(n)) << peer.PeerLog();
    auto mails = peer.Mails();
    if (static_cast<int>(mails.size()) < n) return "";
    std::smatch m;
    const std::string content = MailPeer::Content(mails[n - 1]);
    // The pattern includes the line end, so a code of seven digits would not be cut to six but
    // rejected.
    if (!std::regex_search(content, m, std::regex("Your password reset code is: ([0-9]{6})\r\n"))) return "";
    return m[1];
  }
  std::string AllOutput() const { return server_->Stdout() + server_->Stderr(); }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ServerProcess> second_;
  orm::DB db_;
};

INSTANTIATE_TEST_SUITE_P(Modes, AuthE2ETest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

// The first login, its completion, and a forgotten password reset with the
// code from a mail sent over STARTTLS as the configuration file sets it.
TEST_P(AuthE2ETest, FirstLoginAndPasswordReset) {
  // The peer depends on tools outside this program; without them the test is skipped with the
  // reason, not failed.
  if (auto missing = MailPeer::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir mail_dir;
  MailPeer peer(mail_dir.path());
  // The peer has to run before the configuration is written, because its host, port and CA file go
  // into it.
  ASSERT_TRUE(peer.Start("starttls")) << peer.PeerLog();
  Start(
      Options(fmt::format("email:\n  smtp_host: \"{}\"\n  smtp_port: {}\n  smtp_user: {}\n  smtp_password: {}\n"
                          "  from_address: noreply@qelvar.local\n  ca_file: {}\n",
                          peer.host, peer.port, MailPeer::kUser, MailPeer::kPassword, peer.CAFile())));

  // The administrator of a fresh database, with the initial password.
  json admin = Login("admin", "tulip947");
  EXPECT_EQ(admin["setup_completed"], false);
  EXPECT_EQ(admin["user"]["username"], "admin");
  EXPECT_EQ(admin["user"]["email"], "admin@qelvar.local");
  EXPECT_FALSE(admin["user"].contains("password"));
  // Stdout reaches its file through the log capture, a moment after the reply.
  EXPECT_TRUE(server_->WaitForStdout("[AUTH-HANDLER] Login response: setup_completed=false\n")) << server_->Stdout();
  const std::string token = admin["access_token"];

  auto me = Call("GET", "/api/v1/auth/me", json(), token);
  ASSERT_EQ(me.status, 200) << me.body;
  // Pins the number of members, so a field added to the user's reply has to be acknowledged here.
  EXPECT_EQ(Body(me).size(), 12u);
  EXPECT_TRUE(Body(me)["last_login"].is_string());  // stored by the login

  // The address is right, yet a reset is refused until the initial setup is complete.
  auto early = Call("POST", "/api/v1/auth/forgot-password", {{"email", "admin@qelvar.local"}});
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(Body(early), json({{"error", "please complete initial setup first"}}));

  // 300 is above the 255 an octet allows. The same request with a valid address succeeds next with
  // the same token, so the refusal left the setup open.
  auto bad_ip =
      Call("POST", "/api/v1/auth/complete-setup",
           {{"email", "ops@example.com"}, {"new_password", "first-pass-1"}, {"management_ip", "300.1.1.1"}}, token);
  EXPECT_EQ(bad_ip.status, 400);
  auto done =
      Call("POST", "/api/v1/auth/complete-setup",
           {{"email", "ops@example.com"}, {"new_password", "first-pass-1"}, {"management_ip", "192.168.10.5"}}, token);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Body(done), json({{"message", "initial setup completed successfully"}}));
  // The initial password must stop working as soon as setup has set another.
  Login("admin", "tulip947", 401);
  EXPECT_EQ(Login("ops@example.com", "first-pass-1")["setup_completed"], true);
  EXPECT_TRUE(server_->WaitForStdout("[AUTH-HANDLER] Login response: setup_completed=true\n")) << server_->Stdout();
  // Read straight from the table, which proves that the address given at setup was stored.
  EXPECT_EQ(DB().Pool().QueryRow("SELECT value FROM system_settings WHERE key = 'network.management_ip'")->Text(0),
            "192.168.10.5");

  // Forgot password: the code arrives by mail and resets the password once.
  auto forgot = Call("POST", "/api/v1/auth/forgot-password", {{"email", "ops@example.com"}});
  ASSERT_EQ(forgot.status, 200) << forgot.body;
  EXPECT_EQ(Body(forgot), json({{"message", "reset code has been sent"}}));
  const std::string code = CodeOf(peer, 1);
  ASSERT_EQ(code.size(), 6u);
  auto mails = peer.Mails();
  EXPECT_EQ(mails[0]["rcpt_tos"], json::array({"ops@example.com"}));
  // The peer saw the mail over an encrypted connection, so STARTTLS was really used.
  EXPECT_EQ(mails[0]["tls"], true);
  EXPECT_THAT(MailPeer::Content(mails[0]), HasSubstr("Subject: Qelvar Controller - Password Reset Code\r\n"));

  auto reset = Call("POST", "/api/v1/auth/reset-password",
                    {{"email", "ops@example.com"}, {"reset_code", code}, {"new_password", "second-pass-2"}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(Body(reset), json({{"message", "password reset successfully"}}));
  Login("admin", "first-pass-1", 401);
  // The tokens of this login serve the refresh and logout checks below.
  json fresh = Login("admin", "second-pass-2");
  // The same code again, with another new password, must fail: a code is used up by its first
  // success.
  auto again = Call("POST", "/api/v1/auth/reset-password",
                    {{"email", "ops@example.com"}, {"reset_code", code}, {"new_password", "third-pass-3"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Body(again), json({{"error", "invalid or expired reset code"}}));

  // Five wrong codes void the open one.
  ASSERT_EQ(Call("POST", "/api/v1/auth/forgot-password", {{"email", "ops@example.com"}}).status, 200);
  const std::string open = CodeOf(peer, 2);
  ASSERT_EQ(open.size(), 6u);
  // Picks a code that is sure to differ from the open one, even in the rare case that the open one
  // is 000000.
  const std::string wrong = open == "000000" ? "111111" : "000000";
  // Each wrong try gets the same general answer, so the replies do not show that the limit is
  // near.
  for (int i = 0; i < 5; ++i) {
    auto r = Call("POST", "/api/v1/auth/reset-password",
                  {{"email", "ops@example.com"}, {"reset_code", wrong}, {"new_password", "third-pass-3"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r), json({{"error", "invalid or expired reset code"}}));
  }
  // Now the right code is sent and refused as well; the login after it proves that the password
  // was not changed by any of these tries.
  auto voided = Call("POST", "/api/v1/auth/reset-password",
                     {{"email", "ops@example.com"}, {"reset_code", open}, {"new_password", "third-pass-3"}});
  EXPECT_EQ(voided.status, 400);
  Login("admin", "second-pass-2");

  // Refresh (with a refresh token only) and logout, which revokes nothing.
  auto refreshed = Call("POST", "/api/v1/auth/refresh", {{"refresh_token", fresh["refresh_token"]}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(Body(refreshed)["user"]["email"], "ops@example.com");
  // An access token is well signed and unexpired here, so the refusal is due to its kind alone.
  EXPECT_EQ(Call("POST", "/api/v1/auth/refresh", {{"refresh_token", fresh["access_token"]}}).status, 401);
  auto out = Call("POST", "/api/v1/auth/logout");
  EXPECT_EQ(Body(out), json({{"message", "logout successful"}}));
  // The access token from before the logout still works, since it is not recorded as ended
  // anywhere.
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", json(), fresh["access_token"]).status, 200);

  // No secret reaches a log line.
  for (const std::string& secret : {std::string("tulip947"), std::string("first-pass-1"), std::string("second-pass-2"),
                                    code, open, std::string(MailPeer::kPassword)}) {
    // Covers the old and new passwords, both reset codes and the mail password, in stdout and
    // stderr alike.
    EXPECT_THAT(AllOutput(), Not(HasSubstr(secret))) << secret;
  }
  // Looks for the part after the last dot, the JWT's signature. The parts before it are only
  // encoded, and without the signature they cannot be used as a token.
  EXPECT_THAT(AllOutput(), Not(HasSubstr(token.substr(token.rfind('.') + 1))));
}

// Implicit TLS reached only through the smtp. settings, written before the start.
TEST_P(AuthE2ETest, ResetMailOverImplicitTlsFromTheSettings) {
  if (packaged()) GTEST_SKIP() << "the settings path is the same in both modes";
  if (auto missing = MailPeer::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir mail_dir;
  MailPeer peer(mail_dir.path());
  ASSERT_TRUE(peer.Start("implicit")) << peer.PeerLog();

  // The file names the CA alone; host, port and credentials are left to the stored settings, so a
  // mail that arrives proves they were read.
  ServerOptions o = Options(fmt::format("email:\n  ca_file: {}\n", peer.CAFile()));
  // Constructed but not started yet: the object already provides the directory in which the
  // database is prepared.
  server_ = std::make_unique<ServerProcess>(o);
  {
    // The database as start-up would leave it, with the mail settings filled in.
    auto db = tests::OpenServerDatabase(*server_);
    ASSERT_TRUE(db) << db.error().What();
    auto repo = repository::NewSettingsRepository(*db, logger::Logger(), {.packaged = false, .stdout_fd = 1});
    // The defaults go in first and the mail values are written over them.
    ASSERT_TRUE(repo->InitializeDefaultSettings());
    ASSERT_TRUE(repo->BulkUpdateSystemSettings({{"smtp.host", peer.host},
                                                {"smtp.port", std::to_string(peer.port)},
                                                {"smtp.username", MailPeer::kUser},
                                                {"smtp.password", MailPeer::kPassword},
                                                {"smtp.from_email", "alerts@qelvar.local"}}));
    // Closed before the start, so the server finds the file without the test's connections on it.
    db->Pool().Close();
  }
  ASSERT_TRUE(server_->Start());
  WaitServing(*server_);

  const std::string token = Login("admin", "tulip947")["access_token"];
  // No management_ip is sent this time, and setup must succeed without it.
  ASSERT_EQ(
      Call("POST", "/api/v1/auth/complete-setup", {{"email", "ops@example.com"}, {"new_password", "own-pass-1"}}, token)
          .status,
      200);
  ASSERT_EQ(Call("POST", "/api/v1/auth/forgot-password", {{"email", "ops@example.com"}}).status, 200);
  const std::string code = CodeOf(peer, 1);
  ASSERT_EQ(code.size(), 6u);
  auto mails = peer.Mails();
  // The peer accepted a login, so the user name and password came through from the settings.
  EXPECT_EQ(mails[0]["authenticated"], true);
  // Compares the whole message byte for byte, including line ends, blank lines and the tab before
  // the last one. A change to the mail's wording or layout has to be made here too; the code is
  // the one varying part.
  EXPECT_EQ(MailPeer::Content(mails[0]),
            "From: Qelvar Team <alerts@qelvar.local>\r\nTo: ops@example.com\r\n"
            "Subject: Qelvar Controller - Password Reset Code\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n\r\n"
            "\r\nHello,\r\n\r\nYou have requested to reset your password for Qelvar Controller.\r\n\r\n"
            "Your password reset code is: " +
                code +
                "\r\n\r\nThis reset code will expire in 15 minutes.\r\n\r\n"
                "If you did not request a password reset, please ignore this email.\r\n\r\nThank you,\r\n"
                "Qelvar Controller Team\r\n\t\r\n");
  EXPECT_EQ(Call("POST", "/api/v1/auth/reset-password",
                 {{"email", "ops@example.com"}, {"reset_code", code}, {"new_password", "own-pass-2"}})
                .status,
            200);
  Login("admin", "own-pass-2");
  EXPECT_THAT(AllOutput(), Not(HasSubstr(MailPeer::kPassword)));
}

// The guards' refusals on a real route, for user rows the test writes and
// tokens it signs with the configured secret.
TEST_P(AuthE2ETest, GuardRefusals) {
  if (packaged()) GTEST_SKIP() << "the JSON log lines are read in the default mode";
  Start(Options());
  // Three users for three outcomes: one active, one inactive from the start, and one that is
  // marked deleted below.
  const models::User active = services::testing::WriteUser(DB(), services::testing::Spec("e2e-active"));
  const models::User asleep = services::testing::WriteUser(DB(), services::testing::Spec("e2e-asleep", false));
  const models::User gone = services::testing::WriteUser(DB(), services::testing::Spec("e2e-gone"));
  // Signed with the configured secret unless the spec names another.
  auto sign = [](const models::User& u, services::testing::TokenSpec spec = {}) {
    // A spec that still has the test helper's default secret gets the server's own instead.
    // Another secret, such as "not-the-secret", is kept, so that case fails on its signature.
    if (spec.secret == services::testing::kTestSecret) spec.secret = kJWTSecret;
    return services::testing::SignFor(u, spec);
  };
  // The row stays in the table with deleted_at set, and the guard must treat such a user as not
  // found.
  ASSERT_TRUE(DB().Exec("UPDATE users SET deleted_at = ? WHERE uuid = ?", {core::Now(), gone.UUID}));

  // The error is what the client sees; the code appears in the log alone, since the reply must
  // equal an object with just the error.
  struct Case {
    std::string authorization;
    std::string error;
    std::string code;
  };
  // Runs through the guard's checks: no header, a scheme in lower case, four kinds of unusable
  // token, then users who are deleted or inactive. Expired, wrongly signed, refresh and untyped
  // tokens share one message and AUTH003, so a client cannot tell them apart.
  const Case cases[] = {
      {"", "authorization header required", "AUTH001"},
      {"bearer " + sign(active), "invalid authorization header format", "AUTH002"},
      {"Bearer " + sign(active, services::testing::TokenSpec::Lifetime(std::chrono::seconds(-30))),
       "invalid or expired token", "AUTH003"},
      {"Bearer " + sign(active, services::testing::TokenSpec::Secret("not-the-secret")), "invalid or expired token",
       "AUTH003"},
      {"Bearer " + sign(active, services::testing::TokenSpec::Refresh()), "invalid or expired token", "AUTH003"},
      {"Bearer " + sign(active, services::testing::TokenSpec::Untyped(false)), "invalid or expired token", "AUTH003"},
      {"Bearer " + sign(gone), "user not found", "AUTH004"},
      {"Bearer " + sign(asleep), "user account is inactive", "AUTH005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::map<std::string, std::string> headers;
    // An empty string means that the header is not sent at all, which is not the same as sending
    // it empty.
    if (!c.authorization.empty()) headers["Authorization"] = c.authorization;
    auto r = server_->Request("GET", "/api/v1/auth/me", "", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(Body(*r), json({{"error", c.error}}));
  }
  // The control case: an active user's token made by the same helper passes, so the refusals are
  // not caused by the way tokens are signed here.
  auto ok = Call("GET", "/api/v1/auth/me", json(), sign(active));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok)["uuid"], active.UUID);

  // Every refusal is logged with its code, AUTH004 at ERROR, the others as AUDIT.
  // The lines reach the file through the log capture's thread: each is waited for.
  ASSERT_TRUE(server_->WaitForStdout("User lookup failed during authentication")) << server_->Describe();
  // Waiting for a code is satisfied by its first line, so the four AUTH003 cases need just one of
  // theirs to have arrived.
  for (const Case& c : cases) ASSERT_TRUE(server_->WaitForStdout(c.code)) << c.code << server_->Describe();
  ASSERT_TRUE(server_->WaitForStdout("HTTP request failed: authentication/authorization error"));
  std::set<std::string> codes;
  for (const json& e : ParseEntries(server_->Stdout())) {
    const json code = EntryField(e, "error_code");
    // Entries without a code, or from another module, are passed over, so other log lines cannot
    // upset the comparison of sets.
    if (!code.is_string() || e.value("module", "") != "middleware.auth") continue;
    codes.insert(code.get<std::string>());
    EXPECT_EQ(e["level"], code == "AUTH004" ? "ERROR" : "AUDIT") << e.dump();
  }
  // Equality of the sets demands each of the five codes and also rules out any other from this
  // module.
  EXPECT_EQ(codes, std::set<std::string>({"AUTH001", "AUTH002", "AUTH003", "AUTH004", "AUTH005"}));
  EXPECT_FALSE(EntriesWith(server_->Stdout(), "HTTP request failed: authentication/authorization error").empty());
}

// The administrator is created on a fresh database once, and never again.
TEST_P(AuthE2ETest, DefaultAdministratorOnce) {
  Start(Options());
  // Counts the rows in the database directly, so an account that no login reaches would still be
  // noticed.
  auto count = [&] { return DB().Pool().QueryRow("SELECT COUNT(*) FROM users")->Int(0); };
  EXPECT_EQ(count(), 1);
  ASSERT_EQ(Call("POST", "/api/v1/auth/complete-setup", {{"email", "ops@example.com"}, {"new_password", "mine-123"}},
                 Login("admin", "tulip947")["access_token"])
                .status,
            200);
  // The first process has to be gone before another one uses its data directory.
  ASSERT_EQ(tests::Terminate(*server_), 0);

  // A second start on the same data directory keeps the account as it is.
  ServerOptions o = Options();
  // The directory belongs to the first ServerProcess, so that object must stay alive although its
  // process has ended.
  o.env["DATA_PATH"] = (server_->dir().path() / "data").string();
  second_ = std::make_unique<ServerProcess>(o);
  ASSERT_TRUE(second_->Start());
  WaitServing(*second_);
  // The handle opened for the first server still serves, as both processes use the same database
  // file.
  EXPECT_EQ(count(), 1);
  // Login() talks to server_, so the swap directs it to the running process. TearDown() looks at
  // both pointers and finds the running one in either place.
  std::swap(server_, second_);
  Login("admin", "tulip947", 401);
  // The password and the completed setup survive the restart: start-up did not put the initial
  // account back.
  EXPECT_EQ(Login("admin", "mine-123")["setup_completed"], true);
}

}  // namespace
}  // namespace qelvar::tests
