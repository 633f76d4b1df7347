// internal/repository: one repository per table family, the only code above
// platform/ that writes SQL. Each operation has two storage paths over the one
// database handle: the mapper, and hand-written SQL on the raw pool, taken in
// packaged mode. They share one implementation and differ only where a caller
// can tell them apart.
//
// DeviceRepository reads and writes the devices table and the tables that hang
// off a device (device_auths, device_status_records, device_group_members, the
// group column of configs, monitoring_statuses, tags). It holds no cache and
// no lock: concurrent calls on one object are safe because each works only
// through the shared handle. Missing rows are core::kRecordNotFound on both
// paths; every other error is the database's, passed up unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/device.h"
#include "internal/models/device_group.h"
#include "internal/models/template.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {

using core::Result;
using core::Status;

struct RepositoryOptions {
  // The storage path; default: the process mode (IS_PACKAGED == "true" selects
  // the hand-written SQL). Tests run both paths in one process.
  std::optional<bool> packaged;
};

class DeviceRepository {
 public:
  DeviceRepository(orm::DB db, RepositoryOptions options);

  // True when this repository takes the hand-written SQL path.
  bool Packaged() const;
  orm::DB& DB() { return db_; }

  // ---- the devices table

  // Stores a new device; fills its UUID (when empty) and its created and
  // modified times in place. A second live device with the same MAC address
  // fails with SQLite's "UNIQUE constraint failed" error. The hand-written
  // path stores "[]", "{}" and "{}" as templates, context and configuration.
  Status Create(models::Device& device);
  // The live device whose column equals the argument exactly (no case folding).
  Result<models::Device> GetByUUID(std::string_view uuid);
  Result<models::Device> GetByMACAddress(std::string_view mac);
  // GetByUUID narrowed to what an agent's request needs: the record holds
  // the UUID, name, key, last IP and management IP, every other member stays
  // empty. The same live test, errors and log lines as GetByUUID.
  Result<models::Device> GetIdentityByUUID(std::string_view uuid);
  Result<models::Device> GetByKey(std::string_view key);
  // GetByKey without any logging.
  Result<models::Device> FindByKey(std::string_view key);
  // Writes the 23 columns of the record by UUID, without hooks; sets
  // `device.Modified`. An unknown UUID changes nothing and is no error.
  Status Update(models::Device& device);
  // The registration race: the live device of `mac` takes the loser's facts
  // and a fresh key in one statement on the raw pool (both paths); its name
  // stays. Gives that device's UUID and name; not-found when no row changed.
  struct RegistrationOverwrite {
    std::string mac;  // normalised
    std::string last_ip;
    std::string management_ip;
    std::string key;
    std::string model;
    std::string os;
    std::string system;
    std::string notes;
    std::string firmware_version;
    std::string tags;
  };
  struct DeviceName {
    std::string uuid;
    std::string name;
  };
  Result<DeviceName> OverwriteRegistration(const RegistrationOverwrite& o);
  // Pings the pool, and once more after a failed ping; the second ping decides.
  Status CheckAndRefreshConnection();

  // ---- side tables

  // The device's authentication record. The hand-written path overwrites an
  // existing record of the device; the mapper path returns the constraint error.
  Status CreateAuth(models::DeviceAuth& auth);
  Result<models::DeviceAuth> GetAuthByDeviceUUID(std::string_view device_uuid);
  Status UpdateAuth(models::DeviceAuth& auth);

  // The device's configuration record of the highest version as a DeviceConfig.
  Result<models::DeviceConfig> GetLatestDeviceConfig(std::string_view device_uuid);
  Status CreateDeviceStatus(models::DeviceStatusRecord& record);
  // Newest first; limit 0 gives none, a negative limit all.
  Result<std::vector<models::DeviceStatusRecord>> GetDeviceStatusHistory(std::string_view device_uuid, int limit);

  // Membership in device_group_members and the group column of the device's
  // configuration record; a failure to keep the latter in step is only logged.
  Status AddDeviceToGroup(std::string_view device_uuid, std::string_view group_uuid);
  Status RemoveDeviceFromGroup(std::string_view device_uuid, std::string_view group_uuid);

  // The groups the device belongs to. The hand-written path returns the plain
  // columns of every such group, soft-deleted ones included; the mapper path
  // whole live groups.
  Result<std::vector<models::DeviceGroup>> GetDeviceGroups(std::string_view device_uuid);
  // The live group with its templates in ascending association order (a
  // missing order counts as 999), disabled and soft-deleted templates
  // included. A failed template query leaves the group without templates.
  // Hand-written: "group not found: <uuid>" for no group.
  Result<models::DeviceGroup> GetGroupByUUID(std::string_view group_uuid);
  Result<std::vector<models::Template>> GetGroupTemplates(std::string_view group_uuid);

  // ---- status columns (no lookup first: an unknown UUID changes nothing)

  Status UpdateHealthStatus(std::string_view device_uuid, std::string_view health_status);
  Status UpdateConfigStatus(std::string_view device_uuid, std::string_view config_status);
  // One upsert of monitoring_statuses from an agent's plain figures; an
  // existing row keeps created_at and every column not named here.
  Status UpdateMonitoringStatusFromForm(std::string_view device_uuid, double cpu_usage, double memory_usage,
                                        double disk_usage, int wifi_clients, int signal_strength);

  // ---- tags

  Status CreateTag(models::Tag& tag);
  Result<models::Tag> GetTagByName(std::string_view name);
  Result<std::vector<models::Tag>> ListTags();

  // ---- lists (device_repository_lists.cc); live devices only

  // The page of devices passing the filters and the count of all of them.
  // Search is a bound LIKE pattern ("%" and "_" stay wildcards); OrderBy is a
  // sortable column, optionally after "-", else the default newest first.
  struct ListPage {
    std::vector<models::Device> devices;
    int64_t total = 0;
  };
  Result<ListPage> List(const models::ListParams& params);
  Result<std::vector<models::Device>> ListAll();
  // UUID, name and tags of the devices ListAll returns, in its order: the
  // three columns a summary of every device needs, nothing else decoded.
  struct NameAndTags {
    std::string uuid, name, tags;
  };
  Result<std::vector<NameAndTags>> ListAllNamesAndTags();
  // Devices carrying at least one of the tags (each device once).
  Result<std::vector<models::Device>> GetDevicesByTags(const std::vector<std::string>& tags);
  Result<std::vector<models::Device>> GetDevicesWithTags();
  Result<std::vector<models::Device>> GetByTemplateID(std::string_view template_uuid);
  Result<std::vector<models::Device>> GetDevicesByGroupUUID(std::string_view group_uuid);

  // ---- deletion (device_repository_delete.cc); exact text matches, no MAC normalising

  // Soft deletes; no row changed is no error.
  Status Delete(std::string_view uuid);
  Status DeleteByMAC(std::string_view mac);
  // The device row and its rows in nine side tables, in one transaction, all
  // or nothing; "device not found" when no row (live or soft-deleted) has the UUID.
  Status HardDelete(std::string_view uuid);
  // HardDelete of the row holding the MAC, soft-deleted ones included;
  // core::kRecordNotFound when there is none.
  Status HardDeleteByMAC(std::string_view mac);

  // ---- the plain view of groups (hand-written reads include soft-deleted ones)

  Status CreateGroup(models::Group& group);
  Result<models::Group> GetGroupByID(std::string_view id);
  Result<std::vector<models::Group>> ListGroups();

 private:
  enum class LookupLog { kNone, kErrors };
  Result<sql::ExecResult> Exec(bool packaged, std::string_view statement, sql::Args args);
  Result<sql::Row> QueryRow(bool packaged, std::string_view statement, sql::Args args);
  Result<std::vector<models::Template>> GroupTemplatesHandWritten(std::string_view group_uuid);
  Result<std::vector<models::Template>> GroupTemplatesMapper(std::string_view group_uuid);
  Result<models::Device> Lookup(std::string_view column, std::string_view value, std::string_view operation,
                                LookupLog log);
  // A lookup's failure other than "record not found", as each path words it.
  void LogLookupFailure(std::string_view operation, const core::Error& error,
                        std::chrono::steady_clock::duration elapsed) const;
  // A lookup by UUID that took past the slow-query threshold.
  void WarnSlowUUIDLookup(std::string_view uuid, std::chrono::steady_clock::duration elapsed) const;

  orm::DB db_;
  RepositoryOptions options_;
  logger::Logger log_;
  // The last counts the hand-written List logged, guarded by its mutex; shared
  // so the repository stays copyable.
  struct ListMemory {
    std::mutex mu;
    int64_t total = -1;        // guarded by mu
    int64_t returned = -1;     // guarded by mu
    core::TimePoint logged{};  // guarded by mu
  };
  std::shared_ptr<ListMemory> last_list_result_ = std::make_shared<ListMemory>();
};

// A repository over `db`; cannot fail. Repositories share nothing but the handle.
std::shared_ptr<DeviceRepository> NewDeviceRepository(orm::DB db, RepositoryOptions options = {});

// Over the time of a write or lookup, "慢查詢檢測" is logged.
inline constexpr std::chrono::milliseconds kSlowQueryThreshold{100};

}  // namespace qelvar::repository
