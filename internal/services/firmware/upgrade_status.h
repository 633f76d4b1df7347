// UpgradeStatusManager: the process's in-memory board of upgrade runs, keyed
// by operation ID: what the queue is working on or has just finished. It is a
// live view only, never stored. One reader-writer lock guards the whole map;
// readers get copies. Ended entries are swept every 10 minutes.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"
#include "platform/core/time.h"

namespace qelvar::services {

struct UpgradeStatus {
  std::string OperationID;
  std::string DeviceUUID;
  std::string DeviceName;
  std::string ImageID;
  std::string Phase;  // "queued", "upgrading", "completed", "failed", or a caller's word
  int Progress = 0;
  std::string Message;
  std::string ErrorMessage;
  core::TimePoint StartedAt{};
  core::TimePoint UpdatedAt{};
};

// Every key always present; times in RFC 3339 with fractions and the offset.
std::string UpgradeStatusListJson(const std::vector<UpgradeStatus>& list);

class UpgradeStatusManager {
 public:
  explicit UpgradeStatusManager(const logger::Logger& log);

  void StartUpgrade(std::string_view operation_id, std::string_view device_uuid, std::string_view device_name,
                    std::string_view image_id);
  void UpdatePhase(std::string_view operation_id, std::string_view phase, int progress, std::string_view message);
  void SetError(std::string_view operation_id, std::string_view error_message);
  void CompleteUpgrade(std::string_view operation_id);

  std::vector<UpgradeStatus> GetAllActiveStatuses() const;
  // Entries changed within the last 5 minutes, whatever their phase.
  std::vector<UpgradeStatus> GetRecentStatuses() const;
  bool HasActiveUpgrades() const;
  // Removes ended entries last changed before now minus 5 minutes; returns how many.
  size_t Cleanup(core::TimePoint now);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, UpgradeStatus, std::less<>> statuses_;  // guarded by mu_
  logger::Logger logger_;                                       // module "upgrade_status"
};

// The one board; the first call makes it (and its sweep) with `log`.
UpgradeStatusManager& GetUpgradeStatusManager(const logger::Logger& log);

}  // namespace qelvar::services
