// AlertRepository: threshold alerts (table "alerts") and their history
// ("alert_histories"). Every read skips soft-deleted rows. One implementation
// serves both storage modes; where the packaged mode differs in what a caller
// sees (not-found text, failure handling of lists and counts, the null
// history list, the slimmer attached device) it switches on IsPackaged().
// The methods are virtual so that the alert service can be tested against a
// store of its own. No lock and no state beyond the handle: any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/monitoring_records.h"
#include "internal/repository/device_repository.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {

// Equality filters of the alert list: keys "device_uuid", "type", "status",
// "condition"; any other key is ignored.
using AlertFilters = std::map<std::string, std::string, std::less<>>;

// The six counts: total_count, active_count, acknowledged_count,
// cleared_count, alert_count, warning_count.
using AlertStats = std::map<std::string, int64_t, std::less<>>;

class AlertRepository {
 public:
  AlertRepository(orm::DB db, logger::Logger log, RepositoryOptions options = {});
  virtual ~AlertRepository() = default;

  // Stamps both times and inserts; the new id is written into `alert`.
  virtual core::Status Create(models::Alert& alert);
  // With the device attached when it can be read. Missing: "record not
  // found" ("sql: no rows in result set" in packaged mode).
  virtual core::Result<models::Alert> GetByID(uint64_t id);
  // Newest first, devices attached, never null.
  virtual core::Result<std::vector<models::Alert>> GetAll(const AlertFilters& filters);
  // Writes every column of the record back and sets updated_at.
  virtual core::Status Update(models::Alert& alert);
  // Writes only value, details and updated_at, and only while the alert is
  // still active: an acknowledgement or clear made meanwhile stays.
  virtual core::Status RefreshActiveAlert(uint64_t id, double value, std::string_view details);
  virtual core::Status AcknowledgeAlert(uint64_t id, std::string_view by);
  virtual core::Status ClearAlert(uint64_t id, std::string_view clear_type);
  // The same only while the alert is still active; false when it was not
  // (acknowledged or cleared meanwhile), and then nothing changed.
  virtual core::Result<bool> ClearActiveAlert(uint64_t id, std::string_view clear_type);
  // The device's active alert of that condition with the lowest id, or none.
  virtual core::Result<std::optional<models::Alert>> GetActiveAlertByCondition(std::string_view device_uuid,
                                                                               std::string_view condition);
  // Every active alert of the device, lowest id first (one query per check).
  virtual core::Result<std::vector<models::Alert>> GetActiveAlerts(std::string_view device_uuid);
  // The same for many devices at once (a health pass's chunk): by device
  // UUID, each device's lowest id first.
  virtual core::Result<std::vector<models::Alert>> GetActiveAlertsOf(const std::vector<std::string>& device_uuids);
  virtual core::Status CreateHistory(models::AlertHistory& entry);
  // Newest first; the alert itself is not looked at. No entries: an empty
  // list, or no list at all (JSON null) in packaged mode.
  virtual core::Result<std::optional<std::vector<models::AlertHistory>>> GetAlertHistory(uint64_t alert_id);
  virtual core::Result<AlertStats> GetAlertStats();
  // Soft delete; a missing id is no error.
  virtual core::Status Delete(uint64_t id);

 private:
  bool Packaged() const;
  std::string LiveCondition() const;
  core::Result<std::vector<models::Alert>> ReadAlerts(const std::string& where, const std::vector<sql::Value>& args,
                                                      std::string_view order);
  // Attaches devices to `alerts` by one read per chunk of distinct UUIDs.
  core::Status AttachDevices(std::vector<models::Alert>& alerts);

  orm::DB db_;
  orm::DB quiet_;  // the same pool, statement log off: frequent not-found reads
  logger::Logger logger_;
  RepositoryOptions options_;
};

std::shared_ptr<AlertRepository> NewAlertRepository(orm::DB db, const logger::Logger& log,
                                                    RepositoryOptions options = {});

}  // namespace qelvar::repository
