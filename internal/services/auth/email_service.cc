/*
 * Sends three fixed plain-text mails through the SMTP library and keeps the configuration they are
 * sent with. The public send methods each pair a body builder with a subject and log texts and
 * hand them to Send, which logs start and outcome around sendEmail. sendEmail checks the
 * configuration, composes the message and picks one of two transports by the encryption setting.
 * The configuration can be replaced field by field from the caller or from stored settings. The
 * mutex covers only copying and assigning, so neither settings reads nor network traffic happen
 * while it is held.
 */
#include "internal/services/auth/email_service.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "internal/models/base_model.h"
#include "internal/models/settings.h"
#include "internal/repository/settings_repository.h"
#include "internal/utils/log_masking.h"
#include "platform/mail/smtp.h"

namespace qelvar::services {
namespace {

using logger::F;
using utils::maskEmail;
using Steady = std::chrono::steady_clock;

// An optional sign followed by decimal digits, within 64 bits.
std::optional<int64_t> DecimalInteger(std::string_view text) {
  // from_chars accepts a leading minus but not a plus, so one plus is removed first. "+587" gives
  // 587, while "++587" and a lone "-" give nothing.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && digits.size() == 1)) return std::nullopt;
  int64_t n = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  // Parsing must consume the whole text: "587 " or "587x" stops early and is rejected, and a
  // number beyond 64 bits sets err.
  if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

// The 15 minutes are literal text, not derived from any setting, so they must be kept in step by
// hand with the lifetime the code really has. This string goes through fmt, so a literal brace in
// it would have to be doubled.
std::string ResetCodeBody(std::string_view code) {
  return fmt::format(
      "\nHello,\n\nYou have requested to reset your password for Qelvar Controller.\n\n"
      "Your password reset code is: {}\n\nThis reset code will expire in 15 minutes.\n\n"
      "If you did not request a password reset, please ignore this email.\n\nThank you,\nQelvar Controller Team\n\t",
      code);
}

std::string TestEmailBody() {
  return "This is a test email from Qelvar Controller.\n\n"
         "If you receive this email, your SMTP configuration is working correctly.\n\nQelvar Controller Team";
}

std::string SetupCompleteBody() {
  return "\n您好，\n\n您的 Qelvar Controller 管理員帳戶已完成設置。\n\n"
         "您現在可以使用電子郵件地址和密碼登錄系統。\n\n"
         "如果忘記密碼，可以使用「忘記密碼」功能重置密碼。\n\n謝謝，\nQelvar Controller 團隊\n\t";
}

// options_ is const after construction, which lets sendEmail read the timeouts without taking mu_.
EmailService::EmailService(EmailConfig config, const logger::Logger& log, EmailServiceOptions options)
    : log_(log.WithModule("email_service")), options_(options), config_(std::move(config)) {}

std::shared_ptr<EmailService> NewEmailService(EmailConfig config, const logger::Logger& log,
                                              EmailServiceOptions options) {
  return std::make_shared<EmailService>(std::move(config), log, options);
}

// May be called while LoadConfigFromSettings runs: that call holds its own shared_ptr and finishes
// with the earlier repository. A null repo turns later loads into successful no-ops.
void EmailService::SetSettingsRepository(std::shared_ptr<repository::SettingsRepository> repo) {
  std::lock_guard lock(mu_);
  settings_repo_ = std::move(repo);
}

core::Status EmailService::LoadConfigFromSettings() {
  // The pointer is copied under the lock and used after it is released, so slow settings reads do
  // not block senders and the repository stays alive throughout.
  std::shared_ptr<repository::SettingsRepository> repo;
  {
    std::lock_guard lock(mu_);
    repo = settings_repo_;
  }
  if (!repo) return core::Ok();
  static constexpr std::array<std::string_view, 8> kKeys = {"smtp.enabled",   "smtp.host",      "smtp.port",
                                                            "smtp.username",  "smtp.password",  "smtp.from_email",
                                                            "smtp.from_name", "smtp.encryption"};
  // Values sit at the same index as their key in kKeys, and the code below uses those numbers
  // directly. Reordering the keys means changing the indexes too.
  std::array<std::string, 8> v;
  for (size_t i = 0; i < kKeys.size(); ++i) {
    // A missing key, or one that cannot be read, counts as empty.
    auto row = repo->GetSystemSettingByKey(kKeys[i]);
    if (row && *row) v[i] = (*row)->Value;
  }
  // A disabled or host-less setting leaves the configuration alone.
  if (v[0] != "true" || v[1].empty()) return core::Ok();
  // Taken only once all eight values are in hand, so a concurrent send copies either the old
  // fields or the new ones.
  std::lock_guard lock(mu_);
  config_.SMTPHost = v[1];
  // Text that is not a number keeps the previous port. The string fields below have no such
  // fallback: a missing "smtp.from_email", for instance, empties FromAddress, and sendEmail then
  // refuses to send.
  if (auto port = DecimalInteger(v[2])) config_.SMTPPort = *port;
  config_.SMTPUser = v[3];
  config_.SMTPPassword = v[4];
  config_.FromAddress = v[5];
  config_.FromName = v[6];
  config_.Encryption = v[7];
  return core::Ok();
}

void EmailService::UpdateConfig(std::string host, int64_t port, std::string user, std::string password,
                                std::string from_address, std::string from_name, std::string encryption) {
  // Nothing is validated here; a zero port or empty host is stored and only refused when a mail is
  // sent.
  std::lock_guard lock(mu_);
  config_.SMTPHost = std::move(host);
  config_.SMTPPort = port;
  config_.SMTPUser = std::move(user);
  config_.SMTPPassword = std::move(password);
  config_.FromAddress = std::move(from_address);
  config_.FromName = std::move(from_name);
  config_.Encryption = std::move(encryption);
}

// Returns a copy because a reference would be read after the lock is gone.
EmailConfig EmailService::GetConfig() const {
  std::lock_guard lock(mu_);
  return config_;
}

// Not the same test as the one in sendEmail, which also demands FromAddress but does not insist on
// a user name or password.
bool EmailService::IsConfigured() const {
  std::lock_guard lock(mu_);
  return !config_.SMTPHost.empty() && config_.SMTPPort > 0 && !config_.SMTPUser.empty() &&
         !config_.SMTPPassword.empty();
}

// Send logs the subject but not the body, so the code does not appear in its log lines.
core::Status EmailService::SendResetCode(std::string_view to, std::string_view code) {
  return Send(to, kResetCodeSubject, "send_reset_code", "Sending password reset email",
              "Failed to send password reset email", "Password reset email sent successfully", ResetCodeBody(code));
}

core::Status EmailService::SendTestEmail(std::string_view to) {
  return Send(to, kTestEmailSubject, "send_test_email", "Sending SMTP test email", "Failed to send test email",
              "Test email sent successfully", TestEmailBody());
}

core::Status EmailService::SendSetupCompleteNotification(std::string_view to) {
  return Send(to, kSetupCompleteSubject, "send_setup_notification", "Sending setup complete notification",
              "Failed to send setup complete notification", "Setup complete notification sent successfully",
              SetupCompleteBody());
}

// Recipients reach the log masked, like every address of this subsystem.
core::Status EmailService::Send(std::string_view to, std::string_view subject, std::string_view action,
                                std::string_view start_msg, std::string_view fail_msg, std::string_view ok_msg,
                                std::string_view body) {
  // A steady clock keeps duration_ms right when the system time is adjusted during a send.
  const auto start = Steady::now();
  const std::string masked = maskEmail(to);
  log_.Info(start_msg, {F("email_to", masked), F("email_subject", subject), F("action", action)});
  // The temporary copy lives until sendEmail returns, so the reference it receives stays valid
  // without the lock.
  auto st = sendEmail(GetConfig(), to, subject, body);
  if (!st) {
    log_.Error(fail_msg, {F("email_to", masked), F("email_subject", subject), logger::Err(st.error()),
                          F("duration_ms", models::MillisSince(start))});
    return st;
  }
  log_.Info(ok_msg, {F("email_to", masked), F("email_subject", subject), F("duration_ms", models::MillisSince(start))});
  return st;
}

core::Status EmailService::sendEmail(const EmailConfig& config, std::string_view to, std::string_view subject,
                                     std::string_view body) {
  if (config.SMTPHost.empty()) {
    log_.Error("SMTP host not configured");
    return core::Fail("SMTP host not configured");
  }
  // Catches only an unset port. Negative values and ones such as 70000 pass this check and become
  // -1 further down, where the range test comes before the narrowing cast: 4294967883 cut to 32
  // bits would otherwise turn into 587.
  if (config.SMTPPort == 0) {
    log_.Error("SMTP port not configured");
    return core::Fail("SMTP port not configured");
  }
  if (config.FromAddress.empty()) {
    log_.Error("From email address not configured");
    return core::Fail("from email address not configured");
  }
  log_.Debug("Preparing email", {F("smtp_host", config.SMTPHost), F("smtp_port", config.SMTPPort),
                                 F("from_address", config.FromAddress), F("encryption", config.Encryption)});

  mail::SmtpServer server;
  server.host = config.SMTPHost;
  // A port outside the TCP range stays unusable rather than wrapping round.
  server.port = config.SMTPPort < 0 || config.SMTPPort > 65535 ? -1 : static_cast<int>(config.SMTPPort);
  server.username = config.SMTPUser;
  server.password = config.SMTPPassword;
  server.ca_file = config.CAFile;
  server.connect_timeout = options_.connect_timeout;
  server.reply_timeout = options_.reply_timeout;
  // Used for logging only, and shows the port as configured, even where server.port became -1.
  const std::string address = fmt::format("{}:{}", config.SMTPHost, config.SMTPPort);
  const std::string user = maskEmail(config.SMTPUser);

  // A line break in any header value is refused before anything is dialled.
  auto message = mail::ComposeMessage(mail::MailHeader{.from_name = config.FromName,
                                                       .from_address = config.FromAddress,
                                                       .to = std::string(to),
                                                       .subject = std::string(subject)},
                                      body);
  if (!message) {
    log_.Error("SMTP send failed", {F("smtp_host", config.SMTPHost), logger::Err(message.error())});
    return core::Failf("failed to send email: {}", message.error().What());
  }

  // The match is exact and case-sensitive: "SSL" or an empty value takes the STARTTLS branch
  // below.
  if (config.Encryption == "ssl") {
    log_.Debug("Using SSL/TLS connection");
    log_.Debug("Establishing SSL/TLS connection", F("server", address));
    // Captures locals by reference, which outlive the send call below. It is set in this branch
    // only, so the other transport logs no authentication steps.
    server.on_event = [&](mail::SmtpEvent e) {
      if (e == mail::SmtpEvent::kAuthStarting) log_.Debug("Attempting SMTP authentication", F("username", user));
      if (e == mail::SmtpEvent::kAuthSucceeded) log_.Debug("SMTP authentication successful");
    };
    auto st = mail::SendMailImplicitTls(server, config.FromAddress, {std::string(to)}, *message);
    if (!st) {
      // The log line already names the failed stage, so the underlying cause is logged, or the
      // error itself when it has none. Other kinds of failure get no line here, but Send still
      // logs them.
      const core::Error& err = st.error();
      const core::Error& cause = err.Cause() != nullptr ? *err.Cause() : err;
      if (core::Is(err, mail::kConnectFailed)) {
        log_.Error("Failed to establish SSL/TLS connection", {F("server", address), logger::Err(cause)});
      } else if (core::Is(err, mail::kGreetingFailed)) {
        log_.Error("Failed to create SMTP client", logger::Err(cause));
      } else if (core::Is(err, mail::kAuthFailed)) {
        log_.Error("SMTP authentication failed", {F("username", user), logger::Err(cause)});
      }
    }
    // Passed on unchanged, so a caller can still test its kind with core::Is.
    return st;
  }
  log_.Debug("Using STARTTLS or no encryption");
  auto st = mail::SendMailStartTls(server, config.FromAddress, {std::string(to)}, *message);
  if (!st) {
    log_.Error("SMTP send failed", {F("smtp_host", config.SMTPHost), logger::Err(st.error())});
    // Unlike the branch above, this returns a new error built from the text of the original.
    return core::Failf("failed to send email: {}", st.error().What());
  }
  return st;
}

}  // namespace qelvar::services
