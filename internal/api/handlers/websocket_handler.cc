/*
 * Upgrades a browser's request to a WebSocket and passes the connection to the hub, which owns it
 * from then on. HubConnection wraps this as a route handler that builds a fresh WebSocketHandler
 * for each request.
 */
#include "internal/api/handlers/websocket_handler.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/utils/client_ip.h"
#include "platform/http/websocket.h"

namespace qelvar::handlers {

WebSocketHandler::WebSocketHandler(std::shared_ptr<services::WebSocketHub> hub, const logger::Logger& logger,
                                   std::vector<std::string> allowed_origins)
    : hub_(std::move(hub)), logger_(logger.WithModule("websocket")), allowed_origins_(std::move(allowed_origins)) {}

WebSocketHandler NewWebSocketHandler(std::shared_ptr<services::WebSocketHub> hub, const logger::Logger& logger,
                                     std::vector<std::string> allowed_origins) {
  return WebSocketHandler(std::move(hub), logger, std::move(allowed_origins));
}

void WebSocketHandler::HandleWebSocket(http::Context& c) const {
  if (!hub_) {
    // The composition root makes the hub before any route; without it there
    // is nothing to connect to.
    logger_.Error("WebSocket hub is not running", {{"module", "websocket"}});
    c.JSON(503, {{"error", "WebSocket hub is not running"}});
    return;
  }
  // The options carry the accepted origins, so the origin is judged as part of the upgrade. On
  // failure this handler only logs and writes no reply of its own.
  auto conn = c.UpgradeWebSocket(services::HubConnectionOptions(allowed_origins_));
  if (!conn) {
    const std::string client_ip = utils::ClientIP(c);
    logger_.Error("WebSocket連接升級失敗", {{"error", conn.error()},
                                            {"client_ip", client_ip},
                                            {"user_agent", c.GetHeader("User-Agent")},
                                            {"module", "websocket"}});
    return;
  }
  const std::string client_ip = utils::ClientIP(c);
  const std::string remote_addr = c.RemoteAddr();
  logger_.Info("WebSocket連接建立成功",
               {{"client_ip", client_ip}, {"remote_addr", remote_addr}, {"module", "websocket"}});
  // The connection is moved away and must not be used after this line.
  hub_->ServeWS(std::move(*conn));
}

http::HandlerFunc HubConnection(const logger::Logger& logger, std::vector<std::string> allowed_origins) {
  // The hub is looked up when a request arrives, not when the route is made. The captured origins
  // are copied for each call, so they remain for the next request.
  return [logger, allowed_origins = std::move(allowed_origins)](http::Context& c) {
    NewWebSocketHandler(services::GlobalWebSocketHub(), logger, allowed_origins).HandleWebSocket(c);
  };
}

}  // namespace qelvar::handlers
