// ConfigService: the one effective configuration of every device and what the
// agents poll, download and report.
//
// A device's configuration is stacked from layers (required, default and
// tag-matched templates, the group's templates and own configuration, the
// device's templates, last its own configuration), merged into one NetJSON
// document, normalised and packed into the configuration archive. The MD5 of
// that archive is the device's checksum. The rule the service keeps: every
// writer of a stored checksum stores the checksum of exactly the archive that
// a download would serve at that moment (DownloadArchive), so an unchanged
// device never downloads twice.
//
// The service keeps no state between calls besides its parts (repositories,
// the template renderer, the normaliser, the logger); any number of request
// threads may use one instance. It is made once per long-lived owner: its
// renderer's logger keeps a background task.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/models/config.h"
#include "internal/models/device.h"
#include "internal/models/device_group.h"
#include "internal/models/template.h"
#include "internal/repository/config_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/repository/template_repository.h"
#include "internal/services/configuration/config_normalizer.h"
#include "internal/services/devices/devices.h"
#include "pkg/logger/logger.h"
#include "pkg/netjson/records.h"
#include "pkg/template/merger.h"
#include "pkg/template/renderer.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {
class SettingsRepository;
}

namespace qelvar::services {

using core::Result;
using core::Status;

// A device's configuration record as the reads return it: the stored record
// with its templates, and what the read attached.
struct DeviceConfiguration : repository::ConfigRecord {
  std::optional<models::DeviceGroup> Group;
  std::vector<models::Template> TagMatchedTemplates;
  // The stored checksum is the one of the archive a download serves now (set
  // by a read that rendered and, when needed, stored it).
  bool ChecksumVerified = false;
};

// The shared rendering inputs (templates with their variables, the required
// and default lists, tag matches, groups and their templates) as they stand at
// one generation (internal/database/rendering_inputs.h), each read once for a
// run that renders many devices instead of once per device. Reads go to the
// repositories the first time and are kept; a read that finds the generation
// moved marks the whole stale and is not kept. Any thread may call it.
class SharedRenderingInputs {
 public:
  SharedRenderingInputs(repository::TemplateRepository& templates, repository::DeviceRepository& devices,
                        repository::ConfigRepository& configs, int64_t generation);
  int64_t Generation() const { return generation_; }
  // True once a read found the inputs changed since the generation.
  bool Stale() const { return stale_.load(); }

  Result<models::Template> TemplateByID(const std::string& uuid);
  Result<std::vector<models::Template>> RequiredTemplates();
  Result<std::vector<models::Template>> DefaultTemplates();
  Result<std::vector<models::Template>> TemplatesByTags(const std::vector<std::string>& tags);
  Result<std::vector<models::Template>> GroupTemplates(const std::string& group_uuid);
  Result<models::DeviceGroup> Group(const std::string& group_uuid);

 private:
  template <typename T, typename Read>
  Result<T> Kept(std::map<std::string, Result<T>>& kept, const std::string& key, Read read);

  repository::TemplateRepository& templates_;
  repository::DeviceRepository& devices_;
  repository::ConfigRepository& configs_;
  const int64_t generation_;
  std::atomic<bool> stale_{false};
  std::mutex mu_;  // guards the maps below
  std::map<std::string, Result<models::Template>> by_id_;
  std::map<std::string, Result<std::vector<models::Template>>> lists_;  // required, default, tags, group templates
  std::map<std::string, Result<models::DeviceGroup>> groups_;
};

// The input of the layered merge.
struct PreviewConfigDetailedRequest {
  std::string DeviceUUID = {};
  // The device templates, in this order; none: the stored ones (device-context
  // mode). An empty list is a list.
  std::optional<std::vector<std::string>> TemplateUUIDs = {};
  std::string DeviceConfig = {};  // the device's own configuration, JSON text; empty: none
  orm::JSON Context = {};
  orm::JSON Variables = {};  // wins over Context
  bool ConvertToUCI = false;
  bool IncludeCurrentConfig = false;  // accepted, not read
  bool UseDeviceContext = false;      // gather the layers from the stored state
  // The device's stored record, when the caller has just read it and took
  // TemplateUUIDs and DeviceConfig from it: it is not read a second time.
  const repository::ConfigRecord* StoredRecord = nullptr;
  // The device row, when the caller has just read it: not read again.
  const models::Device* StoredDevice = nullptr;
  // Where the shared inputs are read from; none: the repositories.
  SharedRenderingInputs* Shared = nullptr;
};

// One path a layer changed. Values are compact JSON text.
struct ConfigChange {
  std::string Path;
  std::optional<std::string> OldValue;
  std::string NewValue = "null";
  bool WasOverridden = false;
};

struct MergeStep {
  std::string Layer;
  std::string TemplateName;
  int Priority = 0;
  std::vector<ConfigChange> Changes;
};

struct AppliedTemplateInfo {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Type;
  int Order = 0;
  int Priority = 0;
};

struct PreviewConfigDetailedResponse {
  std::string NetJSONConfig = "{}";  // compact JSON
  std::string UCIConfig;
  std::vector<pkgtemplate::MergeConflict> Conflicts;
  bool HasConflicts = false;
  std::vector<AppliedTemplateInfo> AppliedTemplates;
  std::vector<MergeStep> MergeSteps;

  // {"netjson_config", "uci_config" (omitted when empty), "conflicts",
  //  "has_conflicts", "applied_templates", "merge_steps" (omitted when empty)}
  std::string MarshalJSON() const;
};

// What a download serves: the archive and its MD5.
struct DownloadArchive {
  std::string checksum;
  std::string archive;
};

// The body of a configuration update; every key optional.
struct UpdateConfigRequest {
  std::optional<std::string> Config;                      // the device's own configuration, JSON text
  std::optional<std::string> Context;                     // stored as given
  orm::JSON Variables;                                    // laid over the context for the generation only; never stored
  std::string Backend;                                    // empty keeps the record's
  std::optional<std::vector<std::string>> TemplateUUIDs;  // present (even empty) replaces the list
  std::string UserID;                                     // never from the body
};

struct ApplyTemplateOptions {
  bool MergeWithExisting = false;  // read by nothing: the template is always added
  bool BackupCurrent = false;
  bool PreserveCustom = false;
};

struct ApplyTemplateRequest {
  std::string TemplateUUID;
  orm::JSON Context;
  orm::JSON Variables;  // wins over Context
  // None: the defaults (merge, backup, do not preserve); an object: its missing flags false.
  std::optional<ApplyTemplateOptions> Options;
};

// A text value that cannot reach a UCI file (NUL, CR or LF outside "files"):
// refused before anything is stored.
inline constexpr core::ErrorKind kUnsafeConfigValue{"configuration value holds NUL, CR or LF"};

// A device a propagation run did not update, and why.
struct SkippedDevice {
  std::string DeviceUUID;
  std::string DeviceName;
  std::vector<std::string> Errors;
};

// The outcome of one propagation run over many devices; lists in processing
// order. An absent list is written as null, an empty one as [].
struct BatchValidationResult {
  int UpdatedCount = 0;
  int SkippedCount = 0;
  std::optional<std::vector<std::string>> UpdatedDevices;
  std::optional<std::vector<SkippedDevice>> SkippedDevices;

  // {"updated_count", "skipped_count", "updated_devices", "skipped_devices"}
  std::string MarshalJSON() const;
};

// The steps of DownloadArchive that can fail, as error kinds (core::Is).
inline constexpr core::ErrorKind kNoEffectiveConfiguration{"no effective configuration"};
inline constexpr core::ErrorKind kSerializeFailed{"failed to serialize configuration"};
inline constexpr core::ErrorKind kPackFailed{"failed to convert configuration"};

// What a caller has read already for the download pipeline, so that it is
// not read again. The device and record were read after the versions that the
// caller records the checksum at; `record` holds the template list (UUIDs and
// positions); `shared` holds the inputs at those versions.
struct KnownInputs {
  const models::Device* device = nullptr;
  const repository::ConfigRecord* record = nullptr;
  SharedRenderingInputs* shared = nullptr;
};

// The service's module logger "config_service".
const logger::Logger& ConfigServiceLogger();

class ConfigService {
 public:
  // `default_system_password` is the setting openwisp.default_system_password
  // that the packager puts on access points whose document sets none.
  ConfigService(std::shared_ptr<repository::ConfigRepository> config_repo,
                std::shared_ptr<repository::TemplateRepository> template_repo,
                std::shared_ptr<repository::DeviceRepository> device_repo,
                std::shared_ptr<repository::SettingsRepository> settings_repo, const logger::Logger& log,
                std::string default_system_password);
  ConfigService(const ConfigService&) = delete;
  ConfigService& operator=(const ConfigService&) = delete;

  // ---- devices

  Result<models::Device> GetDevice(std::string_view uuid);
  Result<models::Device> GetDeviceByUUID(std::string_view uuid) { return GetDevice(uuid); }
  Result<models::Device> GetDeviceByKey(std::string_view key);

  // ---- the effective configuration

  // The record brought up to date: a changed download checksum is stored with
  // status "pending", version + 1 and a history row holding the archive. A
  // device without a record (or with the fallback record registration leaves)
  // gets its default configuration stored.
  Result<DeviceConfiguration> GetDeviceConfiguration(std::string_view device_uuid);
  // The same read storing nothing but a missing default configuration.
  Result<DeviceConfiguration> GetDeviceConfigurationReadOnly(std::string_view device_uuid);
  Result<DeviceConfiguration> getDeviceConfiguration(std::string_view device_uuid, bool read_only);
  // The id of the device's stored record, generating none: kRecordNotFound
  // without one (or with registration's fallback record).
  Result<std::string> StoredConfigID(std::string_view device_uuid);
  // The effective document as compact JSON; stores nothing.
  Result<std::string> GetDeviceConfigurationByID(std::string_view device_uuid);
  // The archive a download serves now and its checksum: the effective
  // document, compact JSON, normalised (unchanged when that fails), packed.
  // Failures carry kNoEffectiveConfiguration, kSerializeFailed or kPackFailed.
  Result<DownloadArchive> BuildDownloadArchive(std::string_view device_uuid, std::string_view device_name);
  Result<DownloadArchive> BuildDownloadArchive(const KnownInputs& known);
  Result<std::string> calculateDeviceChecksumForDownload(std::string_view device_uuid);
  Result<DeviceConfiguration> generateDefaultConfig(std::string_view device_uuid);
  Result<std::string> generateFinalConfiguration(std::string_view device_uuid, const orm::JSON& variables,
                                                 const orm::JSON& context);
  Result<std::string> generateFinalConfigurationWithUserConfig(
      std::string_view device_uuid, const std::optional<std::vector<std::string>>& template_uuids,
      const orm::JSON& variables, const orm::JSON& context, const std::optional<std::string>& user_config);
  static std::vector<std::string> getConfigTypes(const models::Template& tmpl);
  // The checksum and archive of a document text (normalised first when it can be).
  Result<DownloadArchive> calculateTarGzChecksumWithData(std::string_view document, std::string_view device_name);
  // The archive of the normalised text with `value`, its reading; of
  // `document` itself when normalising failed.
  Result<DownloadArchive> PackNormalized(const Result<std::string>& normalized, const nlohmann::json& value,
                                         std::string_view document, std::string_view device_name);

  // ---- checksums and reports

  // The stored checksum when it was verified at the current generation of the
  // rendering inputs; otherwise the write-mode read renders and stores it
  // first. A device without a record (or with the fallback record) gets its
  // default configuration first. `verified` (when given) tells whether the
  // checksum is one verified at the versions read, which the next read
  // serves again while no input changes; otherwise it is the stored one.
  Result<std::string> GetConfigChecksum(std::string_view device_uuid, bool* verified = nullptr);
  // The poll's answers kept in memory (see AgentCache).
  ChecksumCache& PollCache() { return poll_cache_; }
  // Stores the download checksum when it changed ("pending", version + 1).
  Status recalculateChecksumForDevice(std::string_view device_uuid);
  Status UpdateChecksumForDevice(std::string_view device_uuid) { return recalculateChecksumForDevice(device_uuid); }
  // "applied" and "error" are stored as reported, anything else as "pending".
  Status ReportConfigStatus(std::string_view device_uuid, std::string_view status, std::string_view message);
  Status UpdateDeviceFirmwareVersion(std::string_view device_uuid, std::string_view version);
  // The first value of "cpu", "memory", "disk", "wifi_clients" and
  // "signal_strength"; stores them and the health they rate.
  Status UpdateMonitoringStatusFromForm(std::string_view device_uuid,
                                        const std::map<std::string, std::vector<std::string>>& form);

  // ---- the layered merge

  Result<PreviewConfigDetailedResponse> PreviewConfigurationDetailed(const PreviewConfigDetailedRequest& req);
  // Stored default values, then the template's variable defaults, then the
  // context, then the variables.
  static nlohmann::json mergeTemplateContext(std::string_view stored_defaults, const orm::JSON& variables,
                                             const orm::JSON& context, const models::Template* tmpl);
  static std::vector<ConfigChange> detectChanges(const nlohmann::json& before, const nlohmann::json& after);

  // ---- the NetJSON deep merge (pure)

  // Either side absent (nullopt) counts as no members; a present side must be
  // a JSON object ("null" has no members). Compact JSON, keys in byte order.
  static Result<std::string> mergeConfigs(const std::optional<std::string>& base,
                                          const std::optional<std::string>& overlay);
  static nlohmann::json deepMerge(const nlohmann::json& base, const nlohmann::json& overlay);
  static nlohmann::json mergeGeneralConfig(const nlohmann::json& base, const nlohmann::json& overlay);
  static nlohmann::json mergeFirewallConfig(const nlohmann::json& base, const nlohmann::json& overlay);
  // The keyed-list merge on `identity` (interfaces, radios, switch and led on
  // "name", files on "path", routes on "destination", dns_servers on "address").
  static nlohmann::json mergeKeyedArrays(const nlohmann::json& base, const nlohmann::json& overlay,
                                         std::string_view identity);

  // ---- edits (config_edits.cc). Every writer stores the download checksum of
  // the stored state and returns the record as stored.

  // Refuses (kUnsafeConfigValue) text values a UCI file cannot hold.
  static Status CheckSaveValues(const std::optional<std::string>& config, const std::optional<std::string>& context,
                                const orm::JSON& variables);
  // Stores the request's configuration ({} without one), context and template
  // list, "pending", version + 1, the download checksum and a history row with
  // its archive. The variables take part in the generation check only.
  Result<DeviceConfiguration> UpdateDeviceConfiguration(std::string_view device_uuid, const UpdateConfigRequest& req);
  Result<DeviceConfiguration> ApplyTemplate(std::string_view device_uuid, std::string_view template_uuid,
                                            const orm::JSON& context);
  Result<DeviceConfiguration> ApplyTemplateWithOptions(std::string_view device_uuid, const ApplyTemplateRequest& req);
  // Validates the stored custom configuration: "pending" with who and when,
  // or "error" with the reason on the record and the device.
  Status ApplyConfiguration(std::string_view device_uuid, std::string_view user_id);
  Status ValidateConfiguration(std::string_view document);
  static Status validateOpenWrtConfig(const netjson::DeviceConfiguration& config);
  // Restores the recorded version (the oldest row of it) as a new version.
  Result<DeviceConfiguration> RollbackConfiguration(std::string_view config_id, int version, std::string_view user_id);
  Status UpdateTemplateOrder(std::string_view device_uuid, const std::map<std::string, int>& orders);

  // ---- simple preview and conflicts (config_edits.cc); both only read

  // The listed templates rendered and stacked by the typed merge (unknown
  // ids skipped); compact JSON.
  Result<std::string> PreviewConfiguration(std::string_view device_uuid, const std::vector<std::string>& template_uuids,
                                           const orm::JSON& context);
  static nlohmann::json mergeContext(std::string_view default_values, const orm::JSON& context);
  static Status mergeIntoBase(netjson::DeviceConfiguration& base, std::string_view rendered);
  Result<pkgtemplate::MergeResult> GetTemplateConflicts(std::string_view device_uuid);

  // ---- propagation (config_propagation.cc): synchronous, on the caller's thread

  // Each returns the run's result with its error; the result is filled also
  // when the error is set.
  using BatchOutcome = std::pair<BatchValidationResult, Status>;
  // Refreshes every device that uses the template directly or through one of
  // its groups (each record once): the download checksum is compared with the
  // stored one and, when it changed, stored with "pending" and version + 1.
  // Fails (empty result) only when the direct users cannot be read.
  BatchOutcome UpdateChecksumsForTemplate(std::string_view template_uuid);
  // Brings every member (devices."group") up to date through the write-mode
  // read; both lists start empty. Fails when the members cannot be read.
  BatchOutcome UpdateChecksumsForDevicesInGroup(std::string_view group_uuid);
  // Rebuilds each device; the error names the failures
  // ("failed to rebuild %d/%d devices: ...").
  BatchOutcome RebuildDeviceConfiguration(const std::vector<std::string>& device_uuids, std::string_view reason);
  Status rebuildSingleDeviceConfiguration(std::string_view device_uuid, std::string_view reason);
  // The download archive of a device read after `versions` (none: not
  // read), from the shared inputs kept for their generation; `record`: its
  // record as GetRenderingRecord gave it after the versions (none: read here).
  Result<DownloadArchive> RenderAt(const models::Device& device,
                                   const repository::ConfigRepository::InputVersions* versions,
                                   const repository::ConfigRecord* record = nullptr);
  // The records of the members of every group linking the template, in
  // group order (a device in two groups appears twice).
  Result<std::vector<repository::ConfigRecord>> getConfigsUsingTemplateViaGroups(std::string_view template_uuid);

  // ---- history

  Result<std::vector<models::ConfigHistory>> GetConfigHistory(std::string_view device_uuid, int limit);
  Status DeleteConfigHistory(uint64_t id);
  Status BatchDeleteConfigHistory(const std::vector<uint64_t>& ids);
  Status SaveConfigHistoryWithTarGz(const models::Config& config, std::string_view user_id, std::string_view note,
                                    std::string_view archive);
  // The etc/config/ entries of an archive, each after a "# File: <name>" line.
  static Result<std::string> ExtractUCIFromTarGz(std::string_view archive);
  // The fixed two lines shown for history rows without an archive.
  static std::string ConvertToUCI(const nlohmann::json& netjson);

  const std::shared_ptr<repository::ConfigRepository>& ConfigRepo() const { return config_repo_; }
  const std::shared_ptr<repository::TemplateRepository>& TemplateRepo() const { return template_repo_; }
  const std::shared_ptr<repository::DeviceRepository>& DeviceRepo() const { return device_repo_; }

 private:
  struct Layer;
  // False when the read must end here (the record is returned as it is).
  bool ReassignGroup(DeviceConfiguration& record, const models::Device& device);
  // `with_document`: the rendered document is wanted too (RenderedConfig).
  // `versions`: read before the device and its record, when the caller has.
  // `rendering`: the record as the download reads it, read after `versions`.
  void RefreshChecksum(DeviceConfiguration& record, const models::Device& device, bool read_only, bool with_document,
                       const repository::ConfigRepository::InputVersions* versions,
                       const repository::ConfigRecord* rendering);
  // getDeviceConfiguration; without `with_document` RenderedConfig stays empty.
  // With `versions` (read before) the shared inputs come from SharedAt.
  Result<DeviceConfiguration> ReadConfiguration(std::string_view device_uuid, bool read_only, bool with_document,
                                                const repository::ConfigRepository::InputVersions* versions = nullptr);
  // The shared inputs kept for `generation`, begun anew when it is another.
  std::shared_ptr<SharedRenderingInputs> SharedAt(int64_t generation);
  // The device's record read lean (GetRenderingRecord, filling `rows` when
  // given), when every template it lists is among `shared`; none otherwise:
  // the full read then reports what is missing.
  std::optional<repository::ConfigRecord> LeanRecord(SharedRenderingInputs& shared, std::string_view device_uuid,
                                                     std::vector<std::pair<std::string, int>>* rows);
  // What this service renders with that the database does not hold (see
  // internal/database/rendering_inputs.h); computed once.
  const std::string& Fingerprint();
  void RecordVerified(std::string_view device_uuid, std::string_view checksum,
                      const repository::ConfigRepository::InputVersions& versions);
  // The same through `repo` (one bound to a transaction).
  void RecordVerified(std::string_view device_uuid, std::string_view checksum,
                      const repository::ConfigRepository::InputVersions& versions, repository::ConfigRepository& repo);
  std::vector<std::string> RequiredThenDefault();
  Result<std::string> Generate(std::string_view device_uuid,
                               const std::optional<std::vector<std::string>>& template_uuids, bool with_fallbacks,
                               const orm::JSON& variables, const orm::JSON& context,
                               const std::optional<std::string>& user_config);
  std::vector<std::string> CollectTemplateUUIDs(const models::Device& device, const repository::ConfigRecord* record,
                                                bool log);
  void GatherDeviceContext(const PreviewConfigDetailedRequest& req, const models::Device& device,
                           std::vector<Layer>& layers, std::string& custom);
  void GatherExplicit(const PreviewConfigDetailedRequest& req, const models::Device& device,
                      std::vector<Layer>& layers);
  void AddTagMatched(const models::Device& device, std::vector<Layer>& layers, bool device_context,
                     SharedRenderingInputs* shared);
  std::optional<Layer> GroupCustomLayer(const std::string& group_uuid, int priority, SharedRenderingInputs* shared);
  static Layer TemplateLayer(const models::Template& t, int priority, std::string type, int order);
  // The download pipeline; on failure `failed` names the step.
  enum class DownloadStep { kDocument, kSerialize, kPack };
  Result<DownloadArchive> RunDownloadPipeline(std::string_view device_uuid, std::string_view device_name,
                                              DownloadStep& failed, const KnownInputs& known = {});
  Result<DownloadArchive> NamedDownloadFailure(Result<DownloadArchive> archive, DownloadStep failed);
  // GetDeviceConfigurationByID with what the caller knows.
  Result<std::string> EffectiveDocument(std::string_view device_uuid, const KnownInputs& known);
  // The shared reads of the layered merge, from `shared` when there is one.
  Result<models::Template> TemplateFor(const PreviewConfigDetailedRequest& req, const std::string& uuid);
  // Stores the group the read attached when the stored record names another.
  void StoreAttachedGroup(DeviceConfiguration& record, std::string_view stored_group);

  std::shared_ptr<repository::ConfigRepository> config_repo_;
  std::shared_ptr<repository::TemplateRepository> template_repo_;
  std::shared_ptr<repository::DeviceRepository> device_repo_;
  std::shared_ptr<repository::SettingsRepository> settings_repo_;
  std::unique_ptr<pkgtemplate::Renderer> renderer_;
  ConfigNormalizer normalizer_;
  logger::Logger log_;
  std::string default_system_password_;
  std::once_flag fingerprint_once_;
  std::string fingerprint_;
  ChecksumCache poll_cache_;
  std::mutex shared_mu_;
  std::shared_ptr<SharedRenderingInputs> shared_;  // guarded by shared_mu_
};

std::shared_ptr<ConfigService> NewConfigService(std::shared_ptr<repository::ConfigRepository> config_repo,
                                                std::shared_ptr<repository::TemplateRepository> template_repo,
                                                std::shared_ptr<repository::DeviceRepository> device_repo,
                                                std::shared_ptr<repository::SettingsRepository> settings_repo,
                                                const logger::Logger& log, std::string default_system_password);

// A checksum registration leaves on its minimal record: it is no checksum of
// any archive, so a read that meets it regenerates the record.
bool IsFallbackChecksum(std::string_view checksum);

}  // namespace qelvar::services
