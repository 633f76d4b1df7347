// SettingsHandler: the operator's settings pages under "/api/v1/settings":
// own preferences, avatar and password; system settings (list, save,
// defaults, SMTP test, host interfaces); retention policies; kept SSH keys.
// Thin: binds and checks the request, makes one SettingsService call and
// answers through the success and error envelopes. Stateless; any number of
// request threads may use it.
#pragma once

#include <cstddef>
#include <memory>

#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::services {
class SettingsService;
}

namespace qelvar::handlers {

// The avatar route's body limit: a 5 MiB picture plus its multipart frame.
inline constexpr size_t kAvatarBodyLimit = size_t{8} << 20;
// The largest avatar picture accepted.
inline constexpr size_t kAvatarMaxBytes = size_t{5} << 20;

class SettingsHandler {
 public:
  SettingsHandler(std::shared_ptr<services::SettingsService> service, const logger::Logger& log);

  void GetUserSettings(http::Context& c);
  void UpdateUserSettings(http::Context& c);
  void UpdateUserAvatar(http::Context& c);
  void UpdateUserPassword(http::Context& c);
  void GetSystemSettings(http::Context& c);
  void UpdateSystemSettings(http::Context& c);
  void GetSystemDefaults(http::Context& c);
  void TestSMTPConfig(http::Context& c);
  void GetNetworkInterfaces(http::Context& c);
  void GetDataRetentionPolicies(http::Context& c);
  void UpdateDataRetentionPolicies(http::Context& c);
  void GetSSHKeys(http::Context& c);
  void GenerateSSHKey(http::Context& c);
  void PreviewSSHKey(http::Context& c);
  void DeleteSSHKey(http::Context& c);
  void GetSSHKeyFingerprint(http::Context& c);

 private:
  // The operator's id, or false after answering 401/500.
  bool UserID(http::Context& c, std::string& id, std::string_view unauth_log);

  std::shared_ptr<services::SettingsService> service_;
  logger::Logger log_;  // module "settings_handler"
};

std::unique_ptr<SettingsHandler> NewSettingsHandler(std::shared_ptr<services::SettingsService> service,
                                                    const logger::Logger& log);

}  // namespace qelvar::handlers
