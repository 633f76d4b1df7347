// DeviceGroupService: device groups with their own configuration layer,
// ordered templates and members; capability pre-validation of the members on
// update (rolling the configuration back when one cannot carry it), and the
// refresh of the members' checksums after every change.
//
// The group handlers build one per request and drop it afterwards; building
// one starts no thread. Updates of one group are serialised by a process-wide
// per-UUID lock, rollback included.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/device.h"
#include "internal/models/device_group.h"
#include "internal/repository/capability_repository.h"
#include "internal/repository/device_group_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/repository/template_repository.h"
#include "internal/services/configuration/configuration.h"
#include "internal/services/templates/template_service.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"

namespace qelvar::pkgtemplate {
class Renderer;
}

namespace qelvar::services {

class StatsCache;

// One group of an export file: name, description, the four objects (absent
// when empty) and its template links by order.
struct ExportedGroup {
  std::string Name;
  std::string Description;
  orm::JSON Metadata;
  orm::JSON Context;
  orm::JSON Config;
  orm::JSON Variables;
  std::vector<models::TemplateOrder> Templates;
};

struct GroupExportData {
  core::TimePoint ExportedAt{};
  std::vector<ExportedGroup> Groups;
  // {"version": "1.0", "exported_at", "groups"}
  std::string ToJson() const;
};

using ImportGroupResult = ImportResult;

// The import body: "mode" exactly "replace" or "incremental", "groups" a list.
// Entries are taken as far as they read; a value of the wrong kind is left unset.
core::Status DecodeImportGroupsRequest(const nlohmann::json& body, std::string& mode,
                                       std::vector<ExportedGroup>& groups);

class DeviceGroupService {
 public:
  DeviceGroupService(std::shared_ptr<repository::DeviceGroupRepository> repo,
                     std::shared_ptr<repository::DeviceRepository> device_repo,
                     std::shared_ptr<repository::TemplateRepository> template_repo,
                     std::shared_ptr<ConfigService> config_service);
  ~DeviceGroupService();

  void SetStatsCache(StatsCache* cache) { stats_cache_ = cache; }

  core::Result<models::DeviceGroupListResponse> List(const models::ListParams& params);
  core::Result<models::DeviceGroupResponse> GetByUUID(std::string_view uuid);
  core::Result<models::DeviceGroupResponse> Create(const models::DeviceGroupRequest& req);
  core::Result<models::DeviceGroupResponse> UpdateByUUID(std::string_view uuid, const models::DeviceGroupRequest& req);
  core::Status DeleteByUUID(std::string_view uuid);
  core::Status AddDevicesToGroupByUUID(std::string_view uuid, const std::vector<std::string>& device_uuids);
  core::Status RemoveDevicesFromGroupByUUID(std::string_view uuid, const std::vector<std::string>& device_uuids);
  core::Result<std::vector<models::Device>> GetGroupDevicesByUUID(std::string_view uuid);
  core::Status ApplyTemplatesByUUID(std::string_view uuid);

  // Export (at most 1000 groups) and import in one transaction (device_group_export.cc).
  core::Result<GroupExportData> ExportGroups();
  core::Result<ImportGroupResult> ImportGroups(std::string_view mode, const std::vector<ExportedGroup>& groups,
                                               std::string_view user_id);

 private:
  models::DeviceGroupResponse convertToResponse(const models::DeviceGroup& group);
  models::DeviceGroupResponse buildResponseWithValidation(const models::DeviceGroup& group,
                                                          std::string validation_result);
  core::Result<orm::JSON> RenderConfig(const models::DeviceGroupRequest& req);
  core::Result<models::DeviceGroupResponse> UpdateLocked(std::string_view uuid, const models::DeviceGroupRequest& req);
  void InvalidateSidebar(std::string_view what);

  std::shared_ptr<repository::DeviceGroupRepository> repo_;
  std::shared_ptr<repository::DeviceRepository> device_repo_;  // may be absent
  std::shared_ptr<repository::TemplateRepository> template_repo_;
  std::shared_ptr<ConfigService> config_service_;  // may be absent
  std::shared_ptr<ConfigServiceWithValidation> validation_;
  std::unique_ptr<pkgtemplate::Renderer> renderer_;
  StatsCache* stats_cache_ = nullptr;
};

// The group layer's module loggers: JSON lines at DEBUG with a 60 s / 100
// entry rate limit (none in packaged mode) and the four sensitive names.
logger::Logger NewGroupModuleLogger(std::string_view module);
// The service's own, made once for the process.
const logger::Logger& DeviceGroupServiceLogger();

std::unique_ptr<DeviceGroupService> NewDeviceGroupServiceWithAllDeps(
    std::shared_ptr<repository::DeviceGroupRepository> repo, std::shared_ptr<repository::DeviceRepository> device_repo,
    std::shared_ptr<repository::TemplateRepository> template_repo, std::shared_ptr<ConfigService> config_service);

}  // namespace qelvar::services
