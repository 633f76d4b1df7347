// TemplateService: the life cycle of configuration templates (create, list
// with device associations, read, partial update, delete with the in-use
// check, clone, preview, UCI conversion, export and import). Every change that
// can alter what a device receives is propagated to the affected device
// configurations inside the same call (template_propagation.cc).
//
// One instance for the process, wired by Setup before the first request; the
// setters are not called afterwards, so the references need no lock. Updates
// of one template are serialised by a per-UUID lock (the read-modify-write of
// the row); propagation runs outside it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/models/device.h"
#include "internal/models/template.h"
#include "internal/repository/capability_repository.h"
#include "internal/repository/config_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/repository/template_repository.h"
#include "internal/services/configuration/configuration.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"

namespace qelvar::services {

class StatsCache;

// A mutex per key, made on first use and dropped when its last holder leaves.
// Process-wide instances serialise read-modify-write sequences of one record.
class KeyedLocks {
 public:
  class Guard {
   public:
    Guard(KeyedLocks& owner, std::string key);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedLocks& owner_;
    std::string key_;
    std::shared_ptr<std::mutex> mu_;
  };
  Guard Lock(std::string key) { return Guard(*this, std::move(key)); }

 private:
  struct Slot {
    std::shared_ptr<std::mutex> mu;
    int users = 0;
  };
  std::mutex mu_;  // guards slots_
  std::unordered_map<std::string, Slot> slots_;
};

// The refusal of a non-forced delete of a template with explicit users.
struct TemplateInUseError {
  std::string TemplateID;
  std::string TemplateName;
  std::vector<std::string> DeviceNames;
  bool IsRequired = false;
  std::string Text() const;
};
inline constexpr core::ErrorKind kTemplateInUse{"template in use"};

struct CreateTemplateRequest {
  std::string Name;
  std::string Type;
  std::string Backend;
  std::string Config;  // raw JSON text
  std::string DefaultValues;
  std::string Description;
  bool Required = false;
  bool Default = false;
  std::optional<bool> Enabled;  // absent and false differ
  std::string Tags;
  std::string Notes;
  std::string ValidationStatus;
  std::string ValidationErrors;
  std::vector<models::TemplateVariable> Variables;
  std::string OrganizationID;
  std::string UserID;
};

// Every member optional: absent (and null for the flags and "variables")
// means "not present".
struct UpdateTemplateRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Config;
  std::optional<std::string> DefaultValues;  // "null" stores JSON null
  std::optional<std::string> Description;
  std::optional<std::string> Notes;
  std::optional<std::string> Tags;
  std::optional<bool> Required;
  std::optional<bool> Default;
  std::optional<bool> Enabled;
  std::optional<std::string> ValidationStatus;
  std::optional<std::string> ValidationErrors;
  std::optional<std::vector<models::TemplateVariable>> Variables;
  std::string UserID;
};

// Decodes the JSON bodies; a key of the wrong JSON type is an error.
core::Result<CreateTemplateRequest> DecodeCreateTemplateRequest(const nlohmann::json& body);
core::Result<UpdateTemplateRequest> DecodeUpdateTemplateRequest(const nlohmann::json& body);

// A template as read by GetTemplate: "variables" and "device_count" always present.
struct TemplateDetail {
  models::Template Template;
  std::optional<std::vector<models::TemplateVariable>> Variables;  // null when absent
  int DeviceCount = 0;
  std::string ToJson() const;
};

// One template of an export file (no UUID: templates travel by name).
struct ExportedTemplate {
  std::string Name;
  std::string Description;
  std::string Type;
  std::string Backend;
  std::string Config;         // raw JSON; empty when the entry had none
  std::string DefaultValues;  // raw JSON; empty: omitted
  bool Required = false;
  bool Default = false;
  bool Enabled = true;  // an entry without "enabled" imports enabled
  std::string Tags;     // raw JSON; empty: omitted
  std::string Notes;
  std::vector<models::TemplateVariable> Variables;
};

struct TemplateExportData {
  core::TimePoint ExportedAt{};
  std::vector<ExportedTemplate> Templates;
  // {"version": "1.0", "exported_at", "templates"}
  std::string ToJson() const;
};

struct ImportResult {
  int Imported = 0;
  int Skipped = 0;
  int Errors = 0;
  std::vector<std::string> Details;
  std::string ToJson() const;
};

// The shape both import bodies share: "mode" exactly "replace" or
// "incremental" (into `mode`) and the list under `list_key` (not null).
core::Result<const nlohmann::json*> ReadImportBody(const nlohmann::json& body, std::string_view list_key,
                                                   std::string& mode);

// The import body: "mode" exactly "replace" or "incremental", "templates" a
// list (present, not null). Any fault: "Invalid request format" for the caller.
core::Status DecodeImportTemplatesRequest(const nlohmann::json& body, std::string& mode,
                                          std::vector<ExportedTemplate>& templates);

struct TemplateListPage {
  models::PaginatedResult<models::Template> Page;
  std::string ToJson() const;
};

class TemplateService {
 public:
  // `default_system_password` is the setting openwisp.default_system_password,
  // which the UCI conversion fills in where a document names none.
  TemplateService(std::shared_ptr<repository::TemplateRepository> repo,
                  std::shared_ptr<repository::ConfigRepository> config_repo, logger::Logger log,
                  std::string default_system_password);

  void SetConfigService(std::shared_ptr<ConfigService> config_service);
  void SetDeviceRepositories(std::shared_ptr<repository::DeviceRepository> device_repo,
                             std::shared_ptr<repository::DeviceCapabilityRepository> capability_repo);
  void SetStatsCache(StatsCache* cache);

  core::Result<models::Template> CreateTemplate(const CreateTemplateRequest& req);
  core::Result<TemplateListPage> ListTemplates(models::TemplateListParams& params);
  core::Result<TemplateDetail> GetTemplate(std::string_view id);
  core::Result<models::Template> UpdateTemplate(std::string_view id, const UpdateTemplateRequest& req);
  // A TemplateInUseError refusal is kTemplateInUse with InUseDetail() set.
  core::Status DeleteTemplate(std::string_view id, std::string_view user_id, bool force,
                              TemplateInUseError* in_use = nullptr);
  core::Result<models::Template> CloneTemplate(std::string_view source_id, std::string_view new_name,
                                               std::string_view user_id);
  core::Result<nlohmann::json> PreviewTemplate(std::string_view id, const nlohmann::json& context);
  core::Result<nlohmann::json> ApplyVariables(const nlohmann::json& config, const nlohmann::json& variables);
  core::Result<std::string> ConvertToUCI(const nlohmann::json& config);
  core::Result<std::vector<models::Template>> GetDefaultTemplates();
  core::Result<std::vector<models::Template>> GetRequiredTemplates();
  core::Result<std::vector<std::string>> GetAllTags();

  // Export and import (template_export.cc). The import is one transaction
  // and refreshes no device.
  core::Result<TemplateExportData> ExportTemplates();
  core::Result<ImportResult> ImportTemplates(std::string_view mode, const std::vector<ExportedTemplate>& templates,
                                             std::string_view user_id);

  // Display names of the configuration's known top-level sections, sorted;
  // none when it does not parse as an object.
  static std::optional<std::vector<std::string>> getConfigTypes(const models::Template& tmpl);
  // An accepted ordering value, or "" for the default order.
  static std::string SafeOrdering(std::string_view ordering);
  // "invalid JSON: ..." unless an object or null.
  static core::Status validateTemplateConfig(std::string_view config);
  static models::TemplateDeviceAssociation getDeviceAssociationsOptimized(
      const models::Template& tmpl, const std::vector<repository::DeviceRepository::NameAndTags>& devices,
      const std::unordered_map<std::string, std::vector<std::string>>& explicit_map,
      const std::unordered_map<std::string, std::optional<std::vector<models::GroupDeviceAssociation>>>& group_map);

  // Propagation (template_propagation.cc); results are JSON objects in the
  // form of a batch validation result.
  core::Result<BatchValidationResult> rebuildTagMatchedDeviceConfigs(std::string_view uuid, std::string_view name,
                                                                     std::string_view tags, std::string_view operation,
                                                                     const std::vector<std::string>& exclude);
  core::Result<BatchValidationResult> applyRequiredTemplateToDevices(std::string_view uuid, std::string_view name,
                                                                     std::string_view config);
  core::Result<BatchValidationResult> applyDefaultTemplateToDevices(std::string_view uuid, std::string_view name);
  core::Status syncDeviceConfigs(std::string_view uuid, bool old_required, bool new_required);
  core::Status cleanupSystemAssignedTemplateAssociations(std::string_view uuid);

 private:
  void InvalidateSidebar(std::string_view what);
  // Devices whose configuration holds the template (system associations too).
  core::Result<int> InUseCount(std::string_view uuid);
  // Steps 7 to 9 of a create (and of a clone).
  void PropagateNew(models::Template& tmpl, bool clone);

  // The steps of ImportTemplates (template_export.cc). A step's error ends
  // the import, its transaction rolled back; an entry's own fault is counted
  // in the result instead.
  struct ImportRun;
  // The stored templates the decisions rest on: all of them and their usage
  // for a replace, their names for an incremental import.
  core::Status ReadStoredTemplates(ImportRun& run, const std::unordered_map<std::string, int>* earlier);
  // Devices using a stored template; the count in `earlier` while its use has
  // neither begun nor ended.
  core::Result<int> StoredUsage(const std::string& uuid, const std::unordered_map<std::string, int>* earlier);
  // Replace: deletes the stored templates the file does not name, keeping
  // (and noting) those in use.
  core::Status DeleteUnlistedTemplates(ImportRun& run);
  // One entry: skipped, updated in place, or queued as a new template.
  core::Status ImportEntry(ImportRun& run, size_t index);
  // Replace: an entry named like a stored template rewrites it unless in use.
  core::Status UpdateStoredTemplate(ImportRun& run, size_t index, const models::Template& stored);
  // Adds the entry to the batch of new templates, or counts its invalid configuration.
  void QueueNewTemplate(ImportRun& run, size_t index);
  // Stores the batch and tells each of its entries' outcomes in its own slot.
  core::Status StoreNewBatch(ImportRun& run);
  core::Status TellCreated(ImportRun& run, repository::TemplateRepository::NewTemplateRow& row, size_t index);

  std::shared_ptr<repository::TemplateRepository> repo_;
  std::shared_ptr<repository::ConfigRepository> config_repo_;
  std::shared_ptr<repository::DeviceRepository> device_repo_;
  std::shared_ptr<repository::DeviceCapabilityRepository> capability_repo_;
  std::shared_ptr<ConfigService> config_service_;
  StatsCache* stats_cache_ = nullptr;
  logger::Logger log_;
  std::string default_system_password_;
};

std::shared_ptr<TemplateService> NewTemplateService(std::shared_ptr<repository::TemplateRepository> repo,
                                                    std::shared_ptr<repository::ConfigRepository> config_repo,
                                                    const logger::Logger& log,
                                                    std::string default_system_password = "kiwis");

// Rule M: T merged into P (P kept when T updated nothing).
std::optional<BatchValidationResult> MergeValidationResults(std::optional<BatchValidationResult> primary,
                                                            const std::optional<BatchValidationResult>& tag_matched);

}  // namespace qelvar::services
