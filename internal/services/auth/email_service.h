// EmailService: the system's only sender of e-mail: the password-reset code,
// the SMTP test mail and the setup-complete notice, plain text, one
// recipient each, over platform/mail on the caller's thread.
//
// It holds one SMTP configuration, seeded from the configuration file's email
// section and replaced as a whole from the "smtp." system settings by
// LoadConfigFromSettings. Every send works on one copy of the configuration
// taken under mu_, so a concurrent replacement never mixes two of them.
// One instance per process; every method is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"

namespace qelvar::repository {
class SettingsRepository;
}

namespace qelvar::services {

struct EmailConfig {
  std::string SMTPHost;  // also the name the server's certificate must carry
  int64_t SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPassword;  // never logged
  std::string FromAddress;
  std::string FromName;
  // "ssl": TLS from the first byte; anything else: plain, upgraded with STARTTLS when offered.
  std::string Encryption;
  // One extra PEM file of trusted CAs beside the system's roots (email.ca_file); empty: none.
  std::string CAFile;
};

inline constexpr std::string_view kResetCodeSubject = "Qelvar Controller - Password Reset Code";
inline constexpr std::string_view kTestEmailSubject = "Qelvar Controller - SMTP Test";
inline constexpr std::string_view kSetupCompleteSubject = "Qelvar Controller - 初始設置完成";

// The mail bodies (single line feeds; the sending turns them into CR LF).
std::string ResetCodeBody(std::string_view code);
std::string TestEmailBody();
std::string SetupCompleteBody();

// For tests; the defaults are the real limits.
struct EmailServiceOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(30)};
};

class EmailService {
 public:
  EmailService(EmailConfig config, const logger::Logger& log, EmailServiceOptions options = {});
  EmailService(const EmailService&) = delete;
  EmailService& operator=(const EmailService&) = delete;

  void SetSettingsRepository(std::shared_ptr<repository::SettingsRepository> repo);
  // Only when "smtp.enabled" is exactly "true" and "smtp.host" is set, the
  // eight "smtp." settings replace the configuration (the port only when it
  // is a decimal integer); otherwise it stays as it is. Always succeeds.
  core::Status LoadConfigFromSettings();
  // Replaces the seven SMTP fields at once; the CA file stays.
  void UpdateConfig(std::string host, int64_t port, std::string user, std::string password, std::string from_address,
                    std::string from_name, std::string encryption);
  // Host, a port above 0, user name and password are set.
  bool IsConfigured() const;
  EmailConfig GetConfig() const;

  core::Status SendResetCode(std::string_view to, std::string_view code);
  core::Status SendTestEmail(std::string_view to);
  core::Status SendSetupCompleteNotification(std::string_view to);

 private:
  core::Status Send(std::string_view to, std::string_view subject, std::string_view action, std::string_view start_msg,
                    std::string_view fail_msg, std::string_view ok_msg, std::string_view body);
  core::Status sendEmail(const EmailConfig& config, std::string_view to, std::string_view subject,
                         std::string_view body);

  logger::Logger log_;  // module "email_service"
  const EmailServiceOptions options_;
  mutable std::mutex mu_;  // guards config_ and settings_repo_
  EmailConfig config_;
  std::shared_ptr<repository::SettingsRepository> settings_repo_;
};

std::shared_ptr<EmailService> NewEmailService(EmailConfig config, const logger::Logger& log,
                                              EmailServiceOptions options = {});

}  // namespace qelvar::services
