/*
 * Checks the token of a request for the browser terminal, then hands the request on. Each failed
 * check ends it with a 401 in JSON, which works because the connection is still plain HTTP at that
 * point. A request that passes gets the user's id and name in its context and an audit entry
 * before the service takes over.
 */
#include "internal/api/handlers/ssh_handler.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/api/middleware/auth.h"
#include "internal/utils/client_ip.h"

namespace qelvar::handlers {

using logger::F;

SSHHandler::SSHHandler(std::shared_ptr<services::SSHService> service, std::shared_ptr<services::AuthService> auth,
                       const logger::Logger& log)
    : service_(std::move(service)), auth_(std::move(auth)), log_(log.WithModule("ssh_handler")) {}

std::unique_ptr<SSHHandler> NewSSHHandler(std::shared_ptr<services::SSHService> service,
                                          std::shared_ptr<services::AuthService> auth, const logger::Logger& log) {
  return std::make_unique<SSHHandler>(std::move(service), std::move(auth), log);
}

void SSHHandler::HandleWebSocketSSH(http::Context& c) {
  const std::string client_ip = utils::ClientIP(c);
  const std::string token = c.Query("token");
  if (token.empty()) {
    log_.Warn("SSH WebSocket connection attempt without token", {F("client_ip", client_ip)});
    c.JSON(401, {{"error", "Missing authentication token"}});
    return;
  }
  // Signature and expiry are not enough: a deleted or deactivated operator
  // must not open a shell with a token issued before.
  const middleware::TokenCheck check = middleware::CheckQueryToken(*auth_, token);
  if (!check.ok()) {
    // Log and reply carry one fixed text whatever the check found, so the caller cannot tell an
    // expired token from an unknown user.
    log_.Warn("SSH WebSocket connection with invalid token",
              {F("client_ip", client_ip), F("error", std::string_view("invalid_token"))});
    c.JSON(401, {{"error", "Invalid authentication token"}});
    return;
  }
  const std::string user_id = check.claims.UserID;
  const std::string username = check.claims.Username;
  log_.Info("SSH WebSocket connection authenticated", {F("user_id", user_id), F("username", username)});
  // Set before the service runs, as the context is all it is given.
  c.Set("user_id", user_id);
  c.Set("username", username);
  // Written before the hand-over, so a request the service then refuses is on record too.
  log_.Audit("SSH session initiation request",
             {F("user_id", user_id), F("username", username), F("client_ip", client_ip),
              F("action", std::string_view("ssh_session_init"))});
  service_->HandleWebSocketSSH(c);
}

}  // namespace qelvar::handlers
