// The SMTP client against a real aiosmtpd server on loopback (smtp_peer.py),
// with certificates from a CA that each test makes with openssl.
#include "platform/mail/smtp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"
#include "platform/mail/test_peer.h"
#include "tests/server_harness.h"

namespace qelvar::mail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An absolute path, because PeerProcess::Start uses execv, which does not search PATH. The
// aiosmtpd probe and the peer itself run under this same interpreter, so the probe's answer holds
// for the peer.
constexpr const char* kPython = "/usr/bin/python3";

// The braces make the redirection cover a whole chain of commands joined by &&, not just the last
// one. True only when the chain ends with exit status 0.
bool Shell(const std::string& command) { return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0; }

class SmtpTest : public ::testing::Test {
 protected:
  // Runs once, before any fixture object exists, so the result goes into a static. When both tools
  // are missing, the openssl text replaces the first one.
  static void SetUpTestSuite() {
    if (!Shell(std::string(kPython) + " -c 'import aiosmtpd'")) skip_ = "aiosmtpd is missing for /usr/bin/python3";
    if (!Shell("openssl version")) skip_ = "openssl is not installed";
  }

  void SetUp() override {
    // A skip in SetUp returns at once, and gtest then leaves out the test body, so no peer or
    // certificate is made.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    const std::string d = dir_.path().string();
    // The cd happens in the child shell and leaves the test's own working directory alone.
    // MakeCert later signs with the ca.key and ca.pem made here, and the client is given ca.pem.
    ASSERT_TRUE(Shell("cd " + d +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                      " -subj '/CN=Qelvar Test CA' -keyout ca.key -out ca.pem"));
  }

  // A server certificate from the test's CA for `san` ("IP:127.0.0.5", "DNS:other.example").
  void MakeCert(const std::string& san) {
    const std::string d = dir_.path().string();
    dir_.Write("ext.cnf", "subjectAltName=" + san + "\n");
    // Each call overwrites server.key and server.pem, while the CA stays the same for the whole
    // test. A second StartPeer thus gets a fresh certificate that the same ca.pem still vouches
    // for.
    ASSERT_TRUE(Shell("cd " + d +
                      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=peer"
                      " -keyout server.key -out server.csr"
                      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                      " -extfile ext.cnf -out server.pem"));
  }

  // Tests fill this with designated initializers and name only what they change. C++ wants those
  // in declaration order, so moving a field here can break the calls.
  struct Peer {
    std::string mode = "starttls";  // starttls, implicit, plain or silent
    std::string address = {};       // default: a random 127.0.0.x
    bool no_auth = false;
    std::string cert_san = {};  // default: the address itself
  };

  // Starts the peer and fills server_ for it.
  void StartPeer(Peer p) {
    if (p.address.empty()) p.address = testing::RandomLoopback();
    if (p.mode == "starttls" || p.mode == "implicit") MakeCert(p.cert_san.empty() ? "IP:" + p.address : p.cert_san);
    // Without the variable the script is looked up from the current directory, which then has to
    // be the source root.
    const char* src = std::getenv("QELVAR_SOURCE_DIR");
    const fs::path script = fs::path(src ? src : ".") / "platform/mail/smtp_peer.py";
    // Each peer gets its own folder: out-1, then out-2. A second peer's "ready", mails and auth
    // log therefore cannot be mixed up with those of the first.
    out_ = dir_.path() / ("out-" + std::to_string(++peers_));
    fs::create_directories(out_);
    // The peer takes its port itself and names it in "ready": a port chosen
    // here could be taken by another test before the peer binds it.
    std::vector<std::string> argv = {kPython,  script.string(), "--host", p.address, "--out",      out_.string(),
                                     "--mode", p.mode,          "--user", "mailer",  "--password", "s3cret-pw"};
    if (p.mode == "starttls" || p.mode == "implicit") {
      argv.insert(argv.end(),
                  {"--cert", (dir_.path() / "server.pem").string(), "--key", (dir_.path() / "server.key").string()});
    }
    if (p.no_auth) argv.push_back("--no-auth");
    // Success here means only that the fork worked. A script that cannot run shows up in the wait
    // for "ready" below, which prints the log that the peers of this test append to.
    ASSERT_TRUE(peer_.Start(argv, dir_.path() / "peer.log"));
    ASSERT_TRUE(testing::WaitForPath(out_ / "ready")) << dir_.Read("peer.log");
    // Read takes a path relative to the temporary folder, hence the conversion. atoi gives 0 for
    // text that is no number, and the next check catches that.
    const int port = std::atoi(dir_.Read(fs::relative(out_ / "ready", dir_.path()).string()).c_str());
    ASSERT_GT(port, 0);

    server_.host = p.address;
    // Everything set from here on is overwritten by each StartPeer, so a test changes server_
    // after the call and again after a restart.
    server_.port = port;
    server_.username = "mailer";
    server_.password = "s3cret-pw";
    server_.ca_file = (dir_.path() / "ca.pem").string();
    // The peer answers every step, if slowly on a busy machine.
    server_.connect_timeout = server_.reply_timeout = testing::kEventLimit;
    // Events pile up over all sends of a test. One that looks at a single send clears events_
    // before it.
    server_.on_event = [this](SmtpEvent e) { events_.push_back(e); };
  }

  // The mails the peer received, in order.
  std::vector<nlohmann::json> Mails() {
    std::vector<nlohmann::json> mails;
    // Mails are numbered from 1 without gaps, so the first missing number ends the list. With
    // mail-1.json and mail-2.json present, the loop stops at 3.
    for (int i = 1;; ++i) {
      const fs::path f = out_ / ("mail-" + std::to_string(i) + ".json");
      if (!fs::exists(f)) break;
      mails.push_back(nlohmann::json::parse(dir_.Read(fs::relative(f, dir_.path()).string())));
    }
    return mails;
  }
  // Content that is not valid base64 turns into "?", so the comparison fails with a readable
  // difference instead of reading an empty result.
  static std::string Content(const nlohmann::json& mail) {
    return crypto::Base64Decode(mail.at("content_b64").get<std::string>()).value_or("?");
  }
  // The path follows out_, so after a restart this is the log of the new peer alone.
  std::string AuthLog() { return dir_.Read(out_.filename().string() + "/auth.log"); }

  static inline std::string skip_;
  tests::TempDir dir_;
  fs::path out_;  // the current peer's output folder
  int peers_ = 0;
  // Declared after dir_ and therefore destroyed before it: the process is stopped while its output
  // folder still belongs to the test.
  testing::PeerProcess peer_;
  SmtpServer server_;
  std::vector<SmtpEvent> events_;
  // Mixes CRLF with a bare LF and has no final line end, so the delivered content shows whether
  // the client evens out line ends.
  const std::string message_ = "Subject: hi\r\n\r\nline one\nline two";
};

TEST_F(SmtpTest, StartTlsWithAuthDeliversTheMessage) {
  StartPeer({.mode = "starttls"});
  ASSERT_TRUE(SendMailStartTls(server_, "noreply@qelvar.test", {"op@example.test"}, message_));

  auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0]["tls"].get<bool>());
  EXPECT_TRUE(mails[0]["authenticated"].get<bool>());
  EXPECT_EQ(mails[0]["mail_from"], "noreply@qelvar.test");
  EXPECT_EQ(mails[0]["rcpt_tos"], nlohmann::json::array({"op@example.test"}));
  // The bare LF after "line one" has become CRLF, and the last line has gained the CRLF it lacked.
  EXPECT_EQ(Content(mails[0]), "Subject: hi\r\n\r\nline one\r\nline two\r\n");
  EXPECT_EQ(AuthLog(), "mailer ok\n");
  // The comparison covers order as well as content: one start, then one success, and nothing else.
  EXPECT_EQ(events_, (std::vector<SmtpEvent>{SmtpEvent::kAuthStarting, SmtpEvent::kAuthSucceeded}));
}

TEST_F(SmtpTest, ImplicitTlsAuthenticatesOnlyWithUserAndPassword) {
  StartPeer({.mode = "implicit"});
  ASSERT_TRUE(SendMailImplicitTls(server_, "noreply@qelvar.test", {"op@example.test"}, message_));
  EXPECT_EQ(AuthLog(), "mailer ok\n");

  server_.username.clear();  // no AUTH at all, the send still goes through
  events_.clear();
  ASSERT_TRUE(SendMailImplicitTls(server_, "noreply@qelvar.test", {"op@example.test"}, message_));
  // The same peer is still running, so its log still holds the line of the first send. An
  // unchanged log proves that the second send made no login attempt.
  EXPECT_EQ(AuthLog(), "mailer ok\n");
  EXPECT_TRUE(events_.empty());

  auto mails = Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_TRUE(mails[0]["tls"].get<bool>());
  EXPECT_TRUE(mails[0]["authenticated"].get<bool>());
  EXPECT_FALSE(mails[1]["authenticated"].get<bool>());
  EXPECT_EQ(Content(mails[1]), "Subject: hi\r\n\r\nline one\r\nline two\r\n");
}

// The client has a user name here but the server offers no AUTH. The send must fail rather than go
// on without a login, so no mail may arrive.
TEST_F(SmtpTest, ServerWithoutAuthFailsTheStartTlsSend) {
  StartPeer({.mode = "starttls", .no_auth = true});
  auto s = SendMailStartTls(server_, "noreply@qelvar.test", {"op@example.test"}, message_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "smtp: server doesn't support AUTH");
  EXPECT_TRUE(Mails().empty());
  EXPECT_EQ(AuthLog(), "");
}

TEST_F(SmtpTest, WrongPasswordIsRefusedOnBothPaths) {
  StartPeer({.mode = "implicit"});
  server_.password = "wrong";
  auto s = SendMailImplicitTls(server_, "noreply@qelvar.test", {"op@example.test"}, message_);
  ASSERT_FALSE(s);
  // The implicit TLS path puts its own text before the server's reply, and keeps the bare reply as
  // the cause.
  EXPECT_EQ(s.error().What(), "SMTP authentication failed: 535 5.7.8 Authentication credentials invalid");
  EXPECT_TRUE(core::Is(s.error(), kAuthFailed));
  ASSERT_NE(s.error().Cause(), nullptr);
  EXPECT_EQ(s.error().Cause()->What(), "535 5.7.8 Authentication credentials invalid");
  // The start event fires before the server has answered, so a refused login leaves it without its
  // success event.
  EXPECT_EQ(events_, (std::vector<SmtpEvent>{SmtpEvent::kAuthStarting}));
  // peer_ holds a single PID and Start overwrites it. Without this Stop the first process would no
  // longer be tracked and would outlive the test.
  peer_.Stop();

  StartPeer({.mode = "starttls"});
  // StartPeer has just put the right password back, so the wrong one is set again.
  server_.password = "wrong";
  s = SendMailStartTls(server_, "noreply@qelvar.test", {"op@example.test"}, message_);
  ASSERT_FALSE(s);
  // The STARTTLS path returns the server's reply as it is, without the prefix seen above.
  EXPECT_EQ(s.error().What(), "535 5.7.8 Authentication credentials invalid");
  EXPECT_EQ(AuthLog(), "mailer refused\n");
  EXPECT_TRUE(Mails().empty());
}

TEST_F(SmtpTest, CertificateForAnotherNameIsRefused) {
  // The certificate comes from the CA the client is told to accept, so its chain is fine and the
  // name alone is wrong.
  StartPeer({.mode = "implicit", .cert_san = "DNS:other.example"});
  auto s = SendMailImplicitTls(server_, "noreply@qelvar.test", {"op@example.test"}, message_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().What(), StartsWith("failed to connect to SMTP server: tls: failed to verify certificate: "));
  // The opening text is the same for every failed verification. This word tells a wrong name from
  // an unknown issuer.
  EXPECT_THAT(s.error().What(), HasSubstr("mismatch"));
  EXPECT_TRUE(core::Is(s.error(), kConnectFailed));
  peer_.Stop();

  StartPeer({.mode = "starttls", .cert_san = "DNS:other.example"});
  s = SendMailStartTls(server_, "noreply@qelvar.test", {"op@example.test"}, message_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().What(), StartsWith("tls: failed to verify certificate: "));
  EXPECT_EQ(AuthLog(), "");
  EXPECT_TRUE(Mails().empty());
}

TEST_F(SmtpTest, OnlyTheExtraCaFileMakesTheTestCaTrusted) {
  StartPeer({.mode = "implicit"});
  // The certificate still names the right address, so the missing CA is the one thing left to
  // fail.
  server_.ca_file.clear();
  auto s = SendMailImplicitTls(server_, "noreply@qelvar.test", {"op@example.test"}, message_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().What(), StartsWith("failed to connect to SMTP server: tls: failed to verify certificate: "));

  // A CA file that is named but cannot be loaded is an error of its own. The client does not fall
  // back to verifying without it.
  server_.ca_file = (dir_.path() / "missing.pem").string();
  s = SendMailImplicitTls(server_, "noreply@qelvar.test", {"op@example.test"}, message_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().What(), StartsWith("failed to connect to SMTP server: tls: cannot load CA file "));
  EXPECT_TRUE(Mails().empty());
}

TEST_F(SmtpTest, WithoutStartTlsCredentialsGoOnlyToLocalhost) {
  StartPeer({.mode = "plain", .address = "127.0.0.2"});
  auto s = SendMailStartTls(server_, "noreply@qelvar.test", {"op@example.test"}, message_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "unencrypted connection");
  EXPECT_EQ(AuthLog(), "");
  EXPECT_TRUE(Mails().empty());
  peer_.Stop();

  // The same kind of server reached as "localhost" gets them.
  StartPeer({.mode = "plain", .address = "127.0.0.1"});
  server_.host = "localhost";
  ASSERT_TRUE(SendMailStartTls(server_, "noreply@qelvar.test", {"op@example.test"}, message_));
  EXPECT_EQ(AuthLog(), "mailer ok\n");
  auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_FALSE(mails[0]["tls"].get<bool>());
}

TEST_F(SmtpTest, PeerThatNeverGreetsFailsWithinTheLimits) {
  StartPeer({.mode = "silent"});
  // These must follow StartPeer, which sets both limits to the much more patient kEventLimit.
  server_.connect_timeout = 300ms;
  server_.reply_timeout = 300ms;

  auto s = SendMailStartTls(server_, "noreply@qelvar.test", {"op@example.test"}, message_);
  ASSERT_FALSE(s);
  // The text shows where the time ran out: the connection was made, and the wait for the greeting
  // hit the reply limit.
  EXPECT_EQ(s.error().What(), "smtp: read reply: timed out after 300ms");
  EXPECT_TRUE(core::Is(s.error(), core::kTimeout));

  // TLS from the first byte: the handshake is what never finishes.
  s = SendMailImplicitTls(server_, "noreply@qelvar.test", {"op@example.test"}, message_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "failed to connect to SMTP server: smtp: TLS handshake: timed out after 300ms");
}

TEST_F(SmtpTest, LineBreaksInAddressesAreRefusedBeforeDialling) {
  // Nothing listens here: a dial would fail with a different error.
  server_.host = testing::RandomLoopback();
  // FreePortOn closes its socket before it returns, so the port has no listener.
  server_.port = testing::FreePortOn(server_.host);
  // Written out as it stands, this address would end the MAIL line early and add a RCPT command of
  // its own.
  const std::string bad = "a@example.test\r\nRCPT TO:<victim@example.test>";

  auto s = SendMailStartTls(server_, bad, {"op@example.test"}, message_);
  EXPECT_EQ(s.error().What(), "smtp: A line must not contain CR or LF");
  // The bad address comes second, so a check of the first recipient alone would not be enough to
  // pass.
  s = SendMailStartTls(server_, "noreply@qelvar.test", {"op@example.test", bad}, message_);
  EXPECT_EQ(s.error().What(), "smtp: A line must not contain CR or LF");
  s = SendMailImplicitTls(server_, bad, {"op@example.test"}, message_);
  EXPECT_EQ(s.error().What(), "failed to set sender: smtp: A line must not contain CR or LF");
  // A lone LF is refused just like a CR LF pair.
  s = SendMailImplicitTls(server_, "noreply@qelvar.test", {"x@example.test\n"}, message_);
  EXPECT_EQ(s.error().What(), "failed to set recipient: smtp: A line must not contain CR or LF");

  // The dial itself fails plainly when the addresses are fine.
  s = SendMailStartTls(server_, "noreply@qelvar.test", {"op@example.test"}, message_);
  EXPECT_THAT(s.error().What(), StartsWith("smtp: dial tcp " + server_.host));
}

TEST(ComposeMessageTest, BuildsTheHeaderAndRefusesLineBreaks) {
  auto m =
      ComposeMessage({"", "noreply@qelvar.test", "op@example.test", "Qelvar Controller - 初始設置完成"}, "\nHi\n\t");
  ASSERT_TRUE(m);
  // An empty sender name leaves two spaces after "From:". The subject stays plain UTF-8, and the
  // body keeps its bare LF, as line ends are not touched at this step.
  EXPECT_EQ(*m,
            "From:  <noreply@qelvar.test>\r\nTo: op@example.test\r\nSubject: Qelvar Controller - 初始設置完成\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n\nHi\n\t");

  // Each row spoils one field, with CR LF, a lone LF or a lone CR, and expects the error to name
  // that field.
  const struct {
    MailHeader header;
    const char* error;
  } bad[] = {
      {{"Qelvar\r\nBcc: x@evil.test", "a@b.test", "c@d.test", "s"}, "smtp: sender name must not contain CR or LF"},
      {{"Q", "a@b.test\n", "c@d.test", "s"}, "smtp: sender address must not contain CR or LF"},
      {{"Q", "a@b.test", "c@d.test\r", "s"}, "smtp: recipient address must not contain CR or LF"},
      {{"Q", "a@b.test", "c@d.test", "s\nX: y"}, "smtp: subject must not contain CR or LF"},
  };
  for (const auto& c : bad) {
    auto r = ComposeMessage(c.header, "body");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().What(), c.error);
  }
}

// Empty input stays empty, but other text always ends in CRLF, and a trailing lone CR is completed
// rather than doubled. A line "." becomes "..", because in SMTP a lone dot ends the message.
TEST(EncodeDataTest, LineEndsAndDotStuffing) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"a", "a\r\n"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb", "a\r\nb\r\n"},
      {".a\n.\n..b", "..a\r\n..\r\n...b\r\n"},
      {"x.y\n", "x.y\r\n"},
      {"a\r", "a\r\n"},
      {"\n\t", "\r\n\t\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeData(c.in), c.out) << c.in;
}

// The server takes the added dots off again, so the text must arrive as written. Without stuffing,
// the line "." would end the mail after ".hidden", and "..two" would be read as a command.
TEST_F(SmtpTest, BodyLinesStartingWithADotArriveWhole) {
  StartPeer({.mode = "starttls"});
  const std::string body = "Subject: dots\r\n\r\nfirst\n.hidden\n.\n..two\nlast";
  ASSERT_TRUE(SendMailStartTls(server_, "noreply@qelvar.test", {"op@example.test"}, body));
  auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Content(mails[0]), "Subject: dots\r\n\r\nfirst\r\n.hidden\r\n.\r\n..two\r\nlast\r\n");
}

}  // namespace
}  // namespace qelvar::mail
