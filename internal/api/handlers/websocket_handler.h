// The handler of GET "/ws/firmware-upgrade": upgrades a browser's request
// and hands the connection to the WebSocket hub. The route's guard has
// checked the operator's token (query "token") before it runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/services/common/common.h"
#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::handlers {

// Made per request; holds no state between requests.
class WebSocketHandler {
 public:
  // `allowed_origins`: full origins accepted besides the request's own host
  // (the server section's "allowed_origins").
  WebSocketHandler(std::shared_ptr<services::WebSocketHub> hub, const logger::Logger& logger,
                   std::vector<std::string> allowed_origins = {});

  // Upgrades (400 for a request that is no handshake, 403 for a refused
  // origin, both logged) and registers the connection with the hub.
  void HandleWebSocket(http::Context& c) const;

 private:
  std::shared_ptr<services::WebSocketHub> hub_;
  logger::Logger logger_;  // module "websocket"
  std::vector<std::string> allowed_origins_;
};

WebSocketHandler NewWebSocketHandler(std::shared_ptr<services::WebSocketHub> hub, const logger::Logger& logger,
                                     std::vector<std::string> allowed_origins = {});

// The route's handler: for each request a WebSocketHandler over the hub in
// GlobalWebSocketHub and `logger` (the routes logger).
http::HandlerFunc HubConnection(const logger::Logger& logger, std::vector<std::string> allowed_origins);

}  // namespace qelvar::handlers
