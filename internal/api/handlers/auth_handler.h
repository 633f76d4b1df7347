// AuthHandler: the seven routes under "/api/v1/auth/": login, refresh,
// logout, the current operator, forgot and reset password, and the
// completion of the first login. Each binds its JSON body (whatever the
// content type), calls one AuthService operation, and turns its error values
// into fixed statuses and texts; only complete-setup sends a cause, under
// "details". User names, e-mail and management addresses reach the log only
// masked; no password, code or token ever does. The handler holds only
// references, so every request shares the one instance.
#pragma once

#include <memory>

#include "internal/services/auth/auth.h"
#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::services {
class InitializationService;
}

namespace qelvar::handlers {

class AuthHandler {
 public:
  AuthHandler(std::shared_ptr<services::AuthService> auth, std::shared_ptr<services::InitializationService> init,
              const logger::Logger& log);

  void Login(http::Context& c);
  void RefreshToken(http::Context& c);
  void Logout(http::Context& c);
  void GetCurrentUser(http::Context& c);
  void ForgotPassword(http::Context& c);
  void ResetPassword(http::Context& c);
  void CompleteInitialSetup(http::Context& c);

 private:
  std::shared_ptr<services::AuthService> auth_;
  std::shared_ptr<services::InitializationService> init_;  // the setup wizard; may be absent
  logger::Logger log_;                                     // module "auth_handler"
};

// The setup wizard service may be absent.
std::unique_ptr<AuthHandler> NewAuthHandler(std::shared_ptr<services::AuthService> auth,
                                            std::shared_ptr<services::InitializationService> init,
                                            const logger::Logger& log);

}  // namespace qelvar::handlers
