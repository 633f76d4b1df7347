// ConfigRepository: the configuration tables of a device. One record per
// device in "configs", the device's ordered template list in
// "device_config_templates" (and the legacy "config_templates"), and one
// history row per saved version in "config_history".
//
// Storage paths as in device_repository.h: hand-written SQL on the raw pool in
// packaged mode, the mapper otherwise, one implementation that switches where a
// caller can tell them apart. No state, no lock: concurrent calls on one object
// are safe. Missing rows are core::kRecordNotFound unless an operation says
// otherwise; other errors are the database's, passed up unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/config.h"
#include "internal/models/template.h"
#include "internal/repository/device_repository.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {

// A configuration record with the device's templates that reads attach, in
// association order, each with its position in Order.
struct ConfigRecord : models::Config {
  std::vector<models::Template> Templates;
};

// One association row; Template is attached by GetTemplatesByConfigID only.
struct DeviceConfigTemplateRow : models::DeviceConfigTemplate {
  std::optional<models::Template> Template;
};

// What "applied_by" records about who wrote an association row.
inline constexpr std::string_view kAppliedBySystem = "system";
inline constexpr std::string_view kAppliedByUser = "user";

class ConfigRepository {
 public:
  ConfigRepository(orm::DB db, RepositoryOptions options);

  bool Packaged() const;

  // ---- records ("configs")

  // Inserts one row. Hand-written: id (a new UUID when empty), device_uuid,
  // group_uuid, backend, config, context, status, checksum, version,
  // error_message and both row times (set in place); no defaults filled.
  // Mapper: the record's hooks fill id and defaults. A second record of a
  // device fails on the unique device_uuid.
  Status Create(models::Config& config);
  // The record with its live device and its templates (a failed template load
  // leaves the list empty and logs a WARN).
  Result<ConfigRecord> GetByID(std::string_view id);
  Result<ConfigRecord> GetByDeviceUUID(std::string_view device_uuid);
  // "" when the record has no checksum.
  Result<std::string> GetChecksumByDeviceUUID(std::string_view device_uuid);
  // The versions of a device's rendering inputs (internal/database/rendering_inputs.h).
  struct InputVersions {
    int64_t generation = 0;      // of the shared inputs
    int64_t device_version = 0;  // of the device's own
  };
  // The stored checksum, whether it was verified by a renderer of this
  // `fingerprint` against the inputs as they are now, and their versions.
  // One statement.
  struct ChecksumState {
    std::string checksum;
    bool verified = false;
    InputVersions versions;
  };
  Result<ChecksumState> GetChecksumState(std::string_view device_uuid, std::string_view fingerprint);
  // The generation of the shared rendering inputs now (0 before the first).
  Result<int64_t> GetSharedInputsGeneration();
  // What the download reads of a device's record to render it: the record
  // itself and its template list as UUIDs with their positions, each once (its
  // first position), missing templates included. Two statements; no device,
  // no template row. `rows` (when given) gets every association row as
  // (template UUID, order), in order.
  Result<ConfigRecord> GetRenderingRecord(std::string_view device_uuid,
                                          std::vector<std::pair<std::string, int>>* rows = nullptr);
  // Records `checksum` as the download checksum at `versions`, read before the
  // rendering that gave it.
  Status RecordVerifiedChecksum(std::string_view device_uuid, std::string_view checksum, const InputVersions& versions,
                                std::string_view fingerprint);
  // Rewrites the row by id. Hand-written: config, context, status, checksum,
  // version, error_message, last_applied, applied_by, updated_at; the other
  // columns (last_modified included) keep their values. Mapper: every column,
  // last_modified becomes now.
  Status Update(models::Config& config);
  Status Delete(std::string_view id);
  // Insert or rewrite keyed by device_uuid; the record takes the stored id and
  // created_at, and last_modified and updated_at become now.
  Status CreateOrUpdate(models::Config& config);
  // Stores a reported status and message; "applied" also stamps last_applied
  // and marks the history rows of the record's version applied.
  Status UpdateConfigStatus(std::string_view id, std::string_view status, std::string_view message);
  Result<std::vector<ConfigRecord>> GetConfigsByStatus(std::string_view status);
  Result<std::vector<ConfigRecord>> GetPendingConfigs();
  // version + 1 and nothing else, on both paths.
  Status IncrementVersion(std::string_view id);
  Result<std::vector<ConfigRecord>> GetAllConfigs();
  // The device's templates in list order, each once (its first position). A
  // configuration id without a row gives an empty list; a missing template is
  // left out with a WARN.
  Result<std::vector<models::Template>> GetConfigTemplates(std::string_view config_id);

  // ---- the device's template list ("device_config_templates")

  // The device's rows by ascending order with their templates. Hand-written:
  // rows whose template is missing are left out; mapper: they come without one.
  Result<std::vector<DeviceConfigTemplateRow>> GetTemplatesByConfigID(std::string_view config_id);
  // Replaces the device's list in one transaction: row i gets order i; empty
  // UUIDs are skipped and leave a gap. All or nothing.
  Status UpdateTemplates(std::string_view device_uuid, const std::vector<std::string>& template_uuids,
                         std::string_view applied_by);
  // Appends after the highest order (0 for an empty list); no applied_by.
  Status AddTemplate(std::string_view device_uuid, std::string_view template_uuid);
  Status AddTemplateWithOrder(std::string_view device_uuid, std::string_view template_uuid, int order);
  // Sets the given orders in one transaction; the record is read through the
  // mapper on both paths (not found: kRecordNotFound).
  Status UpdateTemplateOrder(std::string_view config_id, const std::map<std::string, int>& orders);
  Status RemoveTemplate(std::string_view config_id, std::string_view template_uuid);
  Result<bool> HasDeviceConfigTemplates(std::string_view device_uuid);
  Status CleanupConfigTemplateAssociations(std::string_view config_id);
  // The legacy table: insert, or a new priority for an existing pair.
  Status AssociateTemplateWithConfig(std::string_view config_id, std::string_view template_uuid, int priority);

  // ---- template usage (config_repository_usage.cc); nothing here logs

  // The record of every device with a row naming the template, once each,
  // with every column. Hand-written: the device row attached even when
  // soft-deleted (with its deletion time); mapper: only a live device.
  // Without `attach_devices` no device is read (the mapper read one per record).
  Result<std::vector<ConfigRecord>> GetConfigsByTemplateUUID(std::string_view template_uuid,
                                                             bool attach_devices = true);
  // How many records GetConfigsByTemplateUUID gives, counted by the database.
  Result<int64_t> CountConfigsByTemplateUUID(std::string_view template_uuid);
  // Whether that count is above zero: it stops at the first record.
  Result<bool> HasConfigsByTemplateUUID(std::string_view template_uuid);
  // A live device holds the template, whatever applied_by says.
  Result<bool> IsTemplateInUse(std::string_view template_uuid);
  // Distinct live devices holding it with applied_by NULL or other than
  // "system". Hand-written: uuid, name, mac_address and key only.
  Result<std::vector<models::Device>> GetDevicesUsingTemplate(std::string_view template_uuid);
  // For each of the templates, the devices GetDevicesUsingTemplate would
  // return, as (device UUID, template UUID) pairs, in one query.
  Result<std::vector<std::pair<std::string, std::string>>> GetExplicitHolders(
      const std::vector<std::string>& template_uuids);
  // Live groups linking the template, each with its live members.
  Result<std::vector<models::GroupDeviceAssociation>> GetGroupsUsingTemplate(std::string_view template_uuid);
  // The template's rows of soft-deleted devices (rows of vanished devices stay).
  Status CleanupOrphanedTemplateAssociations(std::string_view template_uuid);
  // In one transaction: rows of vanished devices, then of soft-deleted ones.
  Status CleanupAllOrphanedTemplateAssociations();

  // ---- history ("config_history")

  // A row copied from the record now, with who, why and the archive (none when
  // empty). The mapper path refuses a record without id or device.
  Status SaveConfigHistoryWithTarGz(const models::Config& config, std::string_view user_id,
                                    std::string_view change_note, std::string_view archive);
  Status SaveConfigHistory(const models::Config& config, std::string_view user_id, std::string_view change_note);
  // Newest first; limit > 0 caps the list.
  Result<std::vector<models::ConfigHistory>> GetConfigHistory(std::string_view device_uuid, int limit);
  // The oldest row (by id) of that record and version. Hand-written reads no archive.
  Result<models::ConfigHistory> GetConfigHistoryByVersion(std::string_view config_id, int version);
  // kRecordNotFound when no row was deleted.
  Status DeleteConfigHistory(uint64_t id);
  Status BatchDeleteConfigHistory(const std::vector<uint64_t>& ids);
  // The "applied" row of the highest version (lowest id among equals).
  Result<models::ConfigHistory> GetLastStableVersion(std::string_view device_uuid);

 private:
  Result<ConfigRecord> ReadOne(std::string_view column, std::string_view value, std::string_view operation);
  void AttachTemplates(ConfigRecord& record, std::string_view operation);
  Result<std::string> DeviceOfConfig(std::string_view config_id, bool missing_is_error);
  Result<std::vector<ConfigRecord>> ReadList(std::string_view status, bool filter);
  Result<models::ConfigHistory> ReadHistoryRow(std::string_view where, std::string_view order, sql::Args args);

  orm::DB db_;
  RepositoryOptions options_;
  logger::Logger log_;
};

// Cannot fail.
std::shared_ptr<ConfigRepository> NewConfigRepository(orm::DB db, RepositoryOptions options = {});

}  // namespace qelvar::repository
