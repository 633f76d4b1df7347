// DiscoveryHandler: the twelve routes under "/api/v1/discovery" — start and
// stop by mode and filter, clear, status, statistics, the list of discovered
// APs, one AP, the inventory check, confirm and reclaim, and the fixed
// configuration with its interval update. Each request becomes calls on the
// one discovery coordinator; replies are plain JSON objects ({"error": text}
// on failure). Holds no state of its own; any request thread may call it.
#pragma once

#include <memory>

#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::discovery {
class Service;
}

namespace qelvar::handlers {

class DiscoveryHandler {
 public:
  DiscoveryHandler(discovery::Service* service, const logger::Logger& parent);

  void StartDiscovery(http::Context& c);
  void StopDiscovery(http::Context& c);
  void ClearDiscovery(http::Context& c);
  void GetStatus(http::Context& c);
  void GetStats(http::Context& c);
  void GetDiscoveredDevices(http::Context& c);
  void GetDevice(http::Context& c);
  void CheckDeviceInList(http::Context& c);
  void ConfirmDevice(http::Context& c);
  void ReclaimDevice(http::Context& c);
  void GetConfig(http::Context& c);
  void UpdateConfig(http::Context& c);

 private:
  void Confirm(http::Context& c, bool reclaim);

  discovery::Service* service_;  // lives for the process
  logger::Logger log_;           // module "discovery_handler"
};

std::unique_ptr<DiscoveryHandler> NewDiscoveryHandler(discovery::Service* service, const logger::Logger& parent);

}  // namespace qelvar::handlers
