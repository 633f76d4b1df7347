// FirmwareUpgradeHandler: the eleven upgrade-operation routes under
// "/api/v1/firmware-upgrader": create one or a batch, list, read, cancel,
// retry, delete, queue statistics, eligibility and live statuses. It holds
// no state of its own; any request thread may use the one instance.
#pragma once

#include <memory>

#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::services {
class FirmwareUpgradeService;
}

namespace qelvar::handlers {

class FirmwareUpgradeHandler {
 public:
  FirmwareUpgradeHandler(services::FirmwareUpgradeService* service, const logger::Logger& log);

  void StartBatchUpgradeFromImage(http::Context& c);
  void ListUpgradeOperations(http::Context& c);
  void CreateUpgradeOperation(http::Context& c);
  void GetUpgradeOperation(http::Context& c);
  void DeleteUpgradeOperation(http::Context& c);
  void CancelUpgradeOperation(http::Context& c);
  void RetryUpgradeOperation(http::Context& c);
  void ListDeviceUpgradeOperations(http::Context& c);
  void GetQueueStats(http::Context& c);
  void CheckUpgradeEligibility(http::Context& c);
  void GetUpgradeStatuses(http::Context& c);

 private:
  void List(http::Context& c, const std::string& device_uuid, const std::string& status);

  services::FirmwareUpgradeService* service_;  // not owned
  logger::Logger logger_;                      // module "firmware_upgrade_handler"
};

std::unique_ptr<FirmwareUpgradeHandler> NewFirmwareUpgradeHandler(services::FirmwareUpgradeService* service,
                                                                  const logger::Logger& log);

}  // namespace qelvar::handlers
