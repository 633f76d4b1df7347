// SSHHandler: the token check in front of the browser SSH terminal. The token
// comes in the "token" query parameter (a browser cannot set headers on a
// WebSocket); it must validate and belong to an existing, active user. The
// terminal service then takes the connection over.
#pragma once

#include <memory>

#include "internal/services/auth/auth.h"
#include "internal/services/credentials/credentials.h"
#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::handlers {

class SSHHandler {
 public:
  SSHHandler(std::shared_ptr<services::SSHService> service, std::shared_ptr<services::AuthService> auth,
             const logger::Logger& log);

  void HandleWebSocketSSH(http::Context& c);

 private:
  std::shared_ptr<services::SSHService> service_;
  std::shared_ptr<services::AuthService> auth_;
  logger::Logger log_;  // module "ssh_handler"
};

std::unique_ptr<SSHHandler> NewSSHHandler(std::shared_ptr<services::SSHService> service,
                                          std::shared_ptr<services::AuthService> auth, const logger::Logger& log);

}  // namespace qelvar::handlers
