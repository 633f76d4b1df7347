// WifiSessionHandler: the nine Wi-Fi session and client routes under
// "/api/v1/monitoring". Each parses its path and query, calls one operation
// of the shared session engine and writes its own JSON object; malformed
// query values fall back to their defaults. No route answers 404. Built only
// when the engine started; any request thread may use the one instance.
#pragma once

#include <memory>

#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::services {
class WifiSessionV3Service;
}

namespace qelvar::handlers {

class WifiSessionHandler {
 public:
  WifiSessionHandler(services::WifiSessionV3Service* service, const logger::Logger& log);

  void GetWifiSessions(http::Context& c);
  void GetSessionTrends(http::Context& c);
  void GetDeviceWifiSessions(http::Context& c);
  void GetDeviceWifiSessionStats(http::Context& c);
  void DeleteWifiSession(http::Context& c);
  void GetWifiClients(http::Context& c);
  void GetWifiClient(http::Context& c);
  void GetClientHistoryTrends(http::Context& c);
  void DeleteWifiClient(http::Context& c);

 private:
  bool Guarded(http::Context& c) const;

  services::WifiSessionV3Service* wifiSessionService_;  // not owned
  logger::Logger logger_;                               // module "wifi_session"
  std::shared_ptr<logger::LogSampler> sampler_;
};

std::unique_ptr<WifiSessionHandler> NewWifiSessionHandler(services::WifiSessionV3Service* service,
                                                          const logger::Logger& log);

}  // namespace qelvar::handlers
