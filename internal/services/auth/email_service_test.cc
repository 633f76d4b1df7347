// EmailService against a real aiosmtpd peer on loopback, and its
// configuration rules over a real settings store.
#include "internal/services/auth/email_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/repository_testing.h"
#include "internal/repository/settings_repository.h"
#include "internal/services/auth/email_service_testing.h"
#include "pkg/logger/test_capture.h"
#include "tests/log_entries.h"

namespace qelvar::services {
namespace {

using ::testing::HasSubstr;
using testing::MailPeer;
using ::testing::StartsWith;

// Members are built in declaration order: peer_ takes its directory from db_, and log_ writes to
// the descriptor of capture_, so neither may move above the member it uses.
class EmailServiceTest : public ::testing::Test {
 protected:
  // Seeds the shipped settings rows. ImplicitTlsThroughTheSettings and ConfigurationRules rely on
  // values found there that they never write themselves, such as the "ssl" encryption word.
  void SetUp() override {
    repo_ = repository::NewSettingsRepository(db_.db(), logger::Logger(), {.packaged = false, .stdout_fd = 1});
    ASSERT_TRUE(repo_->InitializeDefaultSettings());
  }
  // Keeps the reason in skip_ because GTEST_SKIP returns only from the function it stands in, so
  // the test body has to do the skip itself.
  bool NeedPeer() {
    skip_ = MailPeer::Missing();
    return skip_.empty();
  }
  // The configuration file's form: STARTTLS path, no encryption word.
  EmailConfig FileConfig() const {
    EmailConfig c;
    // The host and port are known only after peer_.Start has returned; called earlier, this would
    // give an empty host and port 0.
    c.SMTPHost = peer_.host;
    c.SMTPPort = peer_.port;
    c.SMTPUser = MailPeer::kUser;
    c.SMTPPassword = MailPeer::kPassword;
    c.FromAddress = "noreply@qelvar.local";
    c.FromName = "Qelvar Controller";
    c.CAFile = peer_.CAFile();
    return c;
  }
  // The mail peer answers every step, if slowly on a busy machine; only a
  // peer that never answers gets a short limit.
  std::shared_ptr<EmailService> Service(EmailConfig c, std::chrono::milliseconds limit = qelvar::testing::kEventLimit) {
    EmailServiceOptions o;
    o.connect_timeout = limit;
    o.reply_timeout = limit;
    // The service logs through log_, which is how Log() can show what a send wrote.
    return NewEmailService(std::move(c), log_, o);
  }
  // A failed assertion here ends only this helper: the test is marked failed but its body runs on
  // with the old setting.
  void SetSetting(const std::string& key, const std::string& value) {
    ASSERT_TRUE(repo_->UpdateSystemSetting(key, value));
  }
  std::string Log() const { return capture_.Text(); }

  repository::testing::SchemaDB db_;
  std::shared_ptr<repository::SettingsRepository> repo_;
  MailPeer peer_{db_.dir().path()};
  std::string skip_;
  logger::testing::Capture capture_;
  logger::Logger log_ = tests::CaptureLogger(capture_.Fd());
};

TEST_F(EmailServiceTest, StartTlsResetMailArrivesWhole) {
  if (!NeedPeer()) GTEST_SKIP() << skip_;
  ASSERT_TRUE(peer_.Start("starttls")) << peer_.PeerLog();
  auto email = Service(FileConfig());
  EXPECT_TRUE(email->IsConfigured());
  auto st = email->SendResetCode("op@example.com", "042917");
  ASSERT_TRUE(st) << st.error().What() << peer_.PeerLog();
  auto mails = peer_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["mail_from"], "noreply@qelvar.local");
  EXPECT_EQ(mails[0]["rcpt_tos"], nlohmann::json::array({"op@example.com"}));
  // FileConfig sets no encryption word, so this shows that the session was upgraded by STARTTLS
  // before the mail was handed over.
  EXPECT_EQ(mails[0]["tls"], true);
  EXPECT_EQ(mails[0]["authenticated"], true);
  // Compared byte for byte. The body text uses bare LF (see ConfigurationRules) and arrives with
  // CRLF. It opens with a line break of its own after the blank line that ends the headers, and
  // its last line is a lone tab.
  EXPECT_EQ(MailPeer::Content(mails[0]),
            "From: Qelvar Controller <noreply@qelvar.local>\r\nTo: op@example.com\r\n"
            "Subject: Qelvar Controller - Password Reset Code\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n\r\n"
            "\r\nHello,\r\n\r\nYou have requested to reset your password for Qelvar Controller.\r\n\r\n"
            "Your password reset code is: 042917\r\n\r\nThis reset code will expire in 15 minutes.\r\n\r\n"
            "If you did not request a password reset, please ignore this email.\r\n\r\nThank you,\r\n"
            "Qelvar Controller Team\r\n\t\r\n");
  EXPECT_FALSE(tests::EntriesWith(Log(), "Password reset email sent successfully").empty());
  // Success must be logged without the account password or the reset code, since either would let
  // a reader of the log act as the mailer or the user.
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr(MailPeer::kPassword)));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("042917")));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("op@example.com")));  // recipients only masked
}

TEST_F(EmailServiceTest, ImplicitTlsThroughTheSettings) {
  if (!NeedPeer()) GTEST_SKIP() << skip_;
  ASSERT_TRUE(peer_.Start("implicit")) << peer_.PeerLog();
  EmailConfig file;  // the file names no server at all
  // Only the file form carries the CA here, and it has to survive LoadConfigFromSettings: the
  // peer's certificate is signed by the test's own CA and would not verify without it.
  file.CAFile = peer_.CAFile();
  auto email = Service(file);
  // The store must be attached before the load; without one, LoadConfigFromSettings succeeds and
  // changes nothing.
  email->SetSettingsRepository(repo_);
  SetSetting("smtp.host", peer_.host);
  SetSetting("smtp.port", std::to_string(peer_.port));
  SetSetting("smtp.username", MailPeer::kUser);
  SetSetting("smtp.password", MailPeer::kPassword);
  SetSetting("smtp.from_email", "alerts@qelvar.local");
  // A stored empty name counts as a value and replaces the shipped one, which leaves two spaces
  // after "From:" in the header checked below.
  SetSetting("smtp.from_name", "");
  ASSERT_TRUE(email->LoadConfigFromSettings());  // "smtp.encryption" ships as "ssl"
  ASSERT_TRUE(email->IsConfigured());
  auto st = email->SendTestEmail("op@example.com");
  ASSERT_TRUE(st) << st.error().What() << peer_.PeerLog();
  auto mails = peer_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["authenticated"], true);
  const std::string content = MailPeer::Content(mails[0]);
  EXPECT_THAT(content, StartsWith("From:  <alerts@qelvar.local>\r\n"));  // an empty sender name
  EXPECT_THAT(content, HasSubstr("\r\n\r\nThis is a test email from Qelvar Controller.\r\n\r\n"
                                 "If you receive this email, your SMTP configuration is working correctly.\r\n\r\n"
                                 "Qelvar Controller Team\r\n"));
}

TEST_F(EmailServiceTest, FailuresCarryTheirPrefix) {
  if (!NeedPeer()) GTEST_SKIP() << skip_;
  // An empty address or san leaves the choice to MailPeer::Start: a random loopback address, and a
  // certificate issued for that address.
  struct Case {
    const char* name;
    std::string mode;
    std::string address;
    bool no_auth;
    std::string san;
    std::string encryption;
    std::string password;
    std::string want_prefix;
  };
  // The prefix tells at which stage a send failed. With "ssl", a bad certificate or a missing
  // greeting is a connection failure. A peer without AUTH, a refused login (SMTP reply 535) or a
  // session that stays unencrypted is a sending failure.
  const Case cases[] = {
      {"server without AUTH", "starttls", "", true, "", "", MailPeer::kPassword,
       "failed to send email: smtp: server doesn't support AUTH"},
      {"wrong password", "starttls", "", false, "", "", "not-it", "failed to send email: 535"},
      {"certificate for another name", "implicit", "", false, "DNS:other.example", "ssl", MailPeer::kPassword,
       "failed to connect to SMTP server: "},
      {"no STARTTLS away from localhost", "plain", "127.0.0.2", false, "", "tls", MailPeer::kPassword,
       "failed to send email: unencrypted connection"},
      {"a peer that never greets", "silent", "", false, "", "ssl", MailPeer::kPassword,
       "failed to connect to SMTP server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own peer and output folder, so Mails and AuthLog show that case alone.
    // The directory is shared, so the CA is made once and only the server certificate is renewed.
    MailPeer peer(db_.dir().path());
    ASSERT_TRUE(peer.Start(c.mode, c.address, c.no_auth, c.san)) << peer.PeerLog();
    EmailConfig cfg;
    cfg.SMTPHost = peer.host;
    cfg.SMTPPort = peer.port;
    cfg.SMTPUser = MailPeer::kUser;
    cfg.SMTPPassword = c.password;
    cfg.FromAddress = "noreply@qelvar.local";
    cfg.Encryption = c.encryption;
    cfg.CAFile = peer.CAFile();
    auto st = Service(cfg, c.mode == "silent" ? std::chrono::milliseconds(1500) : qelvar::testing::kEventLimit)
                  ->SendResetCode("op@example.com", "123456");
    // The error may be read only after a failure, so this has to be fatal; it also ends the loop,
    // and later cases do not run.
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), StartsWith(c.want_prefix));
    EXPECT_TRUE(peer.Mails().empty());
    if (c.mode == "plain") {
      EXPECT_EQ(peer.AuthLog(), "");  // the credentials never left
    }
  }
  // All cases log to the same capture, so one check at the end covers them. The wrong password
  // "not-it" is not what it looks for.
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr(MailPeer::kPassword)));
}

TEST_F(EmailServiceTest, LineBreaksInHeaderValuesAreRefusedBeforeConnecting) {
  if (!NeedPeer()) GTEST_SKIP() << skip_;
  // The peer is up and would take a proper mail, so the refusals below come from the service and
  // not from a failed connection.
  ASSERT_TRUE(peer_.Start("starttls")) << peer_.PeerLog();
  EmailConfig name = FileConfig();
  // Written out as it stands, this would end the From header and start a Bcc header with another
  // recipient.
  name.FromName = "Qelvar\r\nBcc: victim@example.com";
  auto st = Service(name)->SendTestEmail("op@example.com");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to send email: smtp: sender name must not contain CR or LF");
  EmailConfig from = FileConfig();
  // A bare LF is refused like CRLF, here in the sender address and below in the recipient.
  from.FromAddress = "noreply@qelvar.local\nRCPT TO:<x@example.com>";
  EXPECT_FALSE(Service(from)->SendTestEmail("op@example.com"));
  EXPECT_FALSE(Service(FileConfig())->SendTestEmail("op@example.com\r\nX: y"));
  EXPECT_TRUE(peer_.Mails().empty());
  EXPECT_EQ(peer_.AuthLog(), "");
}

// Needs no mail peer and never skips: it covers loading, IsConfigured and the checks that fail
// before a connection is opened.
TEST_F(EmailServiceTest, ConfigurationRules) {
  EmailConfig file;
  file.SMTPHost = "file.example";
  file.SMTPPort = 587;
  file.FromAddress = "noreply@qelvar.local";
  auto email = Service(file);
  EXPECT_FALSE(email->IsConfigured());           // no account
  ASSERT_TRUE(email->LoadConfigFromSettings());  // no store yet: nothing happens
  email->SetSettingsRepository(repo_);

  // Shipped settings: enabled but no host, so the file's values stay.
  ASSERT_TRUE(email->LoadConfigFromSettings());
  EXPECT_EQ(email->GetConfig().SMTPHost, "file.example");
  SetSetting("smtp.host", "mail.example");
  // Only the exact word "true" enables the stored settings. A host is stored by now, so it would
  // show at once if one of these words were accepted.
  for (const char* word : {"True", "1", "yes"}) {
    SetSetting("smtp.enabled", word);
    ASSERT_TRUE(email->LoadConfigFromSettings());
    EXPECT_EQ(email->GetConfig().SMTPHost, "file.example") << word;
  }
  SetSetting("smtp.enabled", "true");
  SetSetting("smtp.port", "abc");
  SetSetting("smtp.username", "acct@example.com");
  SetSetting("smtp.password", "pw");
  ASSERT_TRUE(email->LoadConfigFromSettings());
  EmailConfig c = email->GetConfig();
  EXPECT_EQ(c.SMTPHost, "mail.example");
  EXPECT_EQ(c.SMTPPort, 587);  // "abc" keeps the port
  // The test stores neither the encryption word nor the sender name; both come from the shipped
  // rows once the settings are enabled.
  EXPECT_EQ(c.Encryption, "ssl");
  EXPECT_EQ(c.FromName, "Qelvar Team");
  EXPECT_TRUE(email->IsConfigured());
  ASSERT_TRUE(db_.db().Pool().Exec("DELETE FROM system_settings WHERE key = 'smtp.username'"));
  SetSetting("smtp.port", "-25");
  ASSERT_TRUE(email->LoadConfigFromSettings());
  EXPECT_EQ(email->GetConfig().SMTPUser, "");
  // A number is taken as it stands, even a negative one; only text that does not parse, like
  // "abc", keeps the old port.
  EXPECT_EQ(email->GetConfig().SMTPPort, -25);
  EXPECT_FALSE(email->IsConfigured());

  // The checks before any connection.
  struct Case {
    std::string host;
    int64_t port;
    std::string from;
    std::string want;
  };
  // Each row spoils one field and leaves the others usable, so the message can come only from that
  // field's check.
  const Case cases[] = {
      {"", 587, "a@b.example", "SMTP host not configured"},
      {"mail.example", 0, "a@b.example", "SMTP port not configured"},
      {"mail.example", 587, "", "from email address not configured"},
  };
  for (const Case& k : cases) {
    email->UpdateConfig(k.host, k.port, "u", "p", k.from, "n", "tls");
    auto st = email->SendSetupCompleteNotification("op@example.com");
    ASSERT_FALSE(st);
    // Compared whole: these checks return their text without the "failed to send email: " prefix
    // of a started send.
    EXPECT_EQ(st.error().What(), k.want);
  }
  EXPECT_FALSE(tests::EntriesWith(Log(), "From email address not configured").empty());
  // The code is text, so its leading zeros must reach the reader: "000017", not "17".
  EXPECT_NE(ResetCodeBody("000017").find("\nYour password reset code is: 000017\n"), std::string::npos);
  EXPECT_EQ(SetupCompleteBody().front(), '\n');
  EXPECT_EQ(SetupCompleteBody().substr(SetupCompleteBody().size() - 2), "\n\t");
}

}  // namespace
}  // namespace qelvar::services
