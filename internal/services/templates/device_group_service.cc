/*
 * Creates, changes and deletes device groups, and brings their template links, device memberships
 * and device checksums in line afterwards. Each operation writes through the group repository
 * first and returns an error if that write fails; failures in the membership records and checksums
 * that follow are logged and do not fail the call. An update spans several separate repository
 * calls and may restore the former config and templates after validation, so it runs under a lock
 * for its group. The device repository, config service and stats cache may be null, and the steps
 * that need them are then skipped or replaced by a fallback.
 */
#include "internal/services/templates/device_group_service.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/database/database.h"
#include "internal/services/common/common.h"
#include "internal/services/templates/template_service.h"
#include "pkg/logger/module_logger.h"
#include "pkg/template/renderer.h"
#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"

namespace qelvar::services {

using json = nlohmann::json;

namespace {

const logger::Logger& Log() { return DeviceGroupServiceLogger(); }

// One set of locks serves the whole process, so updates of the same group exclude each other even
// across service instances. It is allocated once and never freed, which keeps it usable while
// other statics are being destroyed at exit.
KeyedLocks& GroupLocks() {
  static KeyedLocks* locks = new KeyedLocks();
  return *locks;
}

// Starts counting when constructed. The steady clock keeps durations right when the system time is
// adjusted, and Ms() truncates, so 1.9 ms reads as 1.
class Stopwatch {
 public:
  int64_t Ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// An absent value counts as 0. For an object this is the number of top-level keys, not the length
// of its text.
int64_t KeyCount(const orm::JSON& j) { return j.has_value() ? static_cast<int64_t>(j.get().size()) : 0; }
// has_value() is tested first so that get() is reached only when there is a value. Absent values,
// arrays, scalars and {} all give false.
bool NonEmptyObject(const orm::JSON& j) { return j.has_value() && j.get().is_object() && !j.get().empty(); }

// Items are separated by one space: a and b give [a b], and an empty list gives [].
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

// The logger is built on the first call and shared from then on; initialization of a
// function-local static is thread-safe.
const logger::Logger& DeviceGroupServiceLogger() {
  static const logger::Logger log = NewGroupModuleLogger("device_group_service");
  return log;
}

logger::Logger NewGroupModuleLogger(std::string_view module) {
  return logger::NewModuleLogger({.module = module,
                                  .global_level = "DEBUG",
                                  .own_level = "DEBUG",
                                  .rate_interval = std::chrono::seconds(60),
                                  .rate_burst = 100,
                                  .sensitive = {"key", "secret", "password", "token"}});
}

DeviceGroupService::DeviceGroupService(std::shared_ptr<repository::DeviceGroupRepository> repo,
                                       std::shared_ptr<repository::DeviceRepository> device_repo,
                                       std::shared_ptr<repository::TemplateRepository> template_repo,
                                       std::shared_ptr<ConfigService> config_service)
    : repo_(std::move(repo)),
      device_repo_(std::move(device_repo)),
      template_repo_(std::move(template_repo)),
      config_service_(std::move(config_service)),
      renderer_(std::make_unique<pkgtemplate::Renderer>()) {
  // The member is tested because the parameter has been moved from. validation_ exists only
  // together with config_service_, so code that uses validation_ must first check config_service_.
  // This branch also takes the process-wide database, which a service without a config service
  // does not touch here.
  if (config_service_) {
    validation_ = NewConfigServiceWithValidation(
        config_service_, repository::NewDeviceCapabilityRepository(database::DB()), device_repo_);
    validation_->SetValidationEnabled(true);
  }
}

// Defined here because destroying a unique_ptr member needs its complete type, and this file
// includes the renderer's header.
DeviceGroupService::~DeviceGroupService() = default;

std::unique_ptr<DeviceGroupService> NewDeviceGroupServiceWithAllDeps(
    std::shared_ptr<repository::DeviceGroupRepository> repo, std::shared_ptr<repository::DeviceRepository> device_repo,
    std::shared_ptr<repository::TemplateRepository> template_repo, std::shared_ptr<ConfigService> config_service) {
  return std::make_unique<DeviceGroupService>(std::move(repo), std::move(device_repo), std::move(template_repo),
                                              std::move(config_service));
}

// Does nothing without a stats cache. The text in what appears only in the log message; the key
// dropped is the same for each operation.
void DeviceGroupService::InvalidateSidebar(std::string_view what) {
  if (stats_cache_ == nullptr) return;
  stats_cache_->Invalidate("sidebar:stats");
  // The level is checked first so that the message is not formatted when debug logging is off.
  if (Log().IsLevelEnabled(logger::Level::kDebug)) Log().Debug(fmt::format("已清除側邊欄緩存（群組{}）", what));
}

// Leaves DeviceCount unset, so List and GetByUUID fill it in afterwards. It asks the repository
// for the order of each template separately, which makes one lookup per link.
models::DeviceGroupResponse DeviceGroupService::convertToResponse(const models::DeviceGroup& group) {
  models::DeviceGroupResponse r;
  r.UUID = group.UUID;
  r.Name = group.Name;
  r.Description = group.Description;
  r.Metadata = group.Metadata;
  r.Context = group.Context;
  r.Config = group.Config;
  r.Variables = group.Variables;
  r.CreatedAt = group.CreatedAt;
  r.UpdatedAt = group.UpdatedAt;
  int position = 0;
  for (const auto& t : group.Templates) {
    ++position;
    int order = position;
    // A stored order is used only if the lookup succeeds and gives at least 1; otherwise the
    // 1-based position stands. Stored orders 5 and 0 for two templates therefore come out as 5 and
    // 2.
    if (auto stored = repo_->GetTemplateOrderByUUID(group.UUID, t.UUID); stored && *stored >= 1) order = *stored;
    r.Templates.push_back(models::TemplateBasicInfo{t.UUID, t.Name, t.Type, t.Backend, order});
  }
  return r;
}

// Builds the reply for updates that carry a validation outcome. validation_result is wrapped as
// raw JSON, so callers must pass text that is already encoded. Unlike convertToResponse, it fills
// in DeviceCount itself and numbers the templates by position without a lookup for each.
models::DeviceGroupResponse DeviceGroupService::buildResponseWithValidation(const models::DeviceGroup& group,
                                                                            std::string validation_result) {
  models::DeviceGroupResponse r;
  r.UUID = group.UUID;
  r.Name = group.Name;
  r.Description = group.Description;
  r.Metadata = group.Metadata;
  r.Context = group.Context;
  r.Config = group.Config;
  r.Variables = group.Variables;
  r.CreatedAt = group.CreatedAt;
  r.UpdatedAt = group.UpdatedAt;
  int position = 0;
  for (const auto& t : group.Templates) {
    r.Templates.push_back(models::TemplateBasicInfo{t.UUID, t.Name, t.Type, t.Backend, ++position});
  }
  r.ValidationResult = orm::RawJSON(std::move(validation_result));
  r.DeviceCount = repo_->CountDevicesByGroupUUID(group.UUID).first;
  return r;
}

core::Result<models::DeviceGroupListResponse> DeviceGroupService::List(const models::ListParams& params) {
  Stopwatch sw;
  auto listed = repo_->List(params);
  if (!listed) {
    Log().Error("設備群組列表查詢失敗", {{"error", listed.error()},
                                         {"page", params.Page},
                                         {"page_size", params.PageSize},
                                         {"search", params.Search},
                                         {"duration_ms", sw.Ms()}});
    return core::Unexpected(listed.error());
  }
  // Taken before the loop, so the slow-query warning below measures the list query alone and not
  // the count and order lookups made for each group.
  const int64_t ms = sw.Ms();
  // The bindings refer into listed, so the groups are not copied and remain valid for the rest of
  // the function.
  auto& [groups, total] = *listed;
  models::DeviceGroupListResponse out;
  for (const auto& g : groups) {
    auto r = convertToResponse(g);
    r.DeviceCount = repo_->CountDevicesByGroupUUID(g.UUID).first;
    out.Groups.push_back(std::move(r));
  }
  out.Total = total;
  // Rounds up: 21 groups at 10 per page give (21 + 9) / 10 = 3 pages, 20 give 2, and none give 0.
  // The test on PageSize avoids a division by zero.
  out.TotalPages = params.PageSize > 0 ? static_cast<int>((total + params.PageSize - 1) / params.PageSize) : 0;
  if (ms > 500) {
    Log().Warn("設備群組列表查詢異常緩慢", {{"duration_ms", ms}, {"threshold_ms", 500}, {"total_groups", total}});
  }
  out.CurrentPage = params.Page;
  out.PerPage = params.PageSize;
  return out;
}

// Create and UpdateLocked also end here, so their replies show what the repository holds rather
// than what the request asked for.
core::Result<models::DeviceGroupResponse> DeviceGroupService::GetByUUID(std::string_view uuid) {
  Stopwatch sw;
  auto group = repo_->GetByUUID(uuid);
  if (!group) {
    Log().Error("設備群組查詢失敗", {{"group_uuid", uuid}, {"error", group.error()}, {"duration_ms", sw.Ms()}});
    return core::Unexpected(group.error());
  }
  auto r = convertToResponse(*group);
  r.DeviceCount = repo_->CountDevicesByGroupUUID(group->UUID).first;
  Log().Debug("設備群組查詢完成", {{"group_uuid", uuid},
                                   {"group_name", group->Name},
                                   {"device_count", r.DeviceCount},
                                   {"template_count", static_cast<int64_t>(group->Templates.size())},
                                   {"duration_ms", sw.Ms()}});
  return r;
}

// Fills the request's variables into its config. If either is absent, empty or not an object, the
// config passes through unchanged. Create and UpdateLocked call this before their first write, so
// a rendering error leaves the stored group as it was.
core::Result<orm::JSON> DeviceGroupService::RenderConfig(const models::DeviceGroupRequest& req) {
  if (!NonEmptyObject(req.Config) || !NonEmptyObject(req.Variables)) return req.Config;
  auto rendered = renderer_->ApplyTemplateVariables(req.Config.get(), req.Variables.get());
  if (!rendered) return core::Unexpected(core::Wrap(rendered.error(), "failed to apply template variables"));
  // Only an object is accepted as a rendered config; for any other result the config is kept as
  // requested.
  if (rendered->is_object()) return orm::JSON(*rendered);
  return req.Config;
}

core::Result<models::DeviceGroupResponse> DeviceGroupService::Create(const models::DeviceGroupRequest& req) {
  Stopwatch sw;
  Log().Info("開始創建設備群組", {{"group_name", req.Name},
                                  {"description", req.Description},
                                  {"template_count", static_cast<int64_t>(req.Templates.size())}});
  auto config = RenderConfig(req);
  if (!config) return core::Unexpected(config.error());
  models::DeviceGroup group;
  group.Name = req.Name;
  group.Description = req.Description;
  group.Metadata = req.Metadata;
  group.Context = req.Context;
  // The rendered config is stored next to the variables as requested, so the stored config already
  // has the values filled in.
  group.Config = *config;
  group.Variables = req.Variables;
  // The steps below rely on group.UUID being set once this call has succeeded, because the request
  // carries no UUID.
  if (auto st = repo_->Create(group); !st) {
    Log().Error("設備群組創建失敗", {{"group_name", req.Name}, {"error", st.error()}, {"duration_ms", sw.Ms()}});
    return core::Unexpected(st.error());
  }
  if (!req.Templates.empty()) {
    if (auto st = repo_->UpdateTemplates(group, req.Templates); !st) return core::Unexpected(st.error());
    // Orders belong to the links between group and templates, so they are written after
    // UpdateTemplates. Without any orders in the request, the links keep what UpdateTemplates gave
    // them.
    if (!req.TemplateOrders.empty()) {
      if (auto st = repo_->UpdateTemplateOrdersByUUID(group.UUID, req.TemplateOrders); !st) {
        return core::Unexpected(st.error());
      }
    }
  }
  auto reply = GetByUUID(group.UUID);
  if (!reply) return reply;
  Log().Info("設備群組創建成功", {{"group_uuid", group.UUID},
                                  {"group_name", group.Name},
                                  {"template_count", static_cast<int64_t>(reply->Templates.size())},
                                  {"duration_ms", sw.Ms()}});
  InvalidateSidebar("創建");
  return reply;
}

core::Result<models::DeviceGroupResponse> DeviceGroupService::UpdateByUUID(std::string_view uuid,
                                                                           const models::DeviceGroupRequest& req) {
  // The whole update, rollback included, under the group's lock: concurrent
  // updates apply one after the other.
  auto guard = GroupLocks().Lock(std::string(uuid));
  return UpdateLocked(uuid, req);
}

// The caller must hold the group's lock, as UpdateByUUID does. The row, template links and orders
// are saved first, then system-made links of removed templates are deleted, then the stored result
// is validated for each member device. A failed validation restores the former config and
// templates and returns early; otherwise the checksums are updated.
core::Result<models::DeviceGroupResponse> DeviceGroupService::UpdateLocked(std::string_view uuid,
                                                                           const models::DeviceGroupRequest& req) {
  Stopwatch sw;
  Log().Info("開始更新設備群組", {{"group_uuid", uuid},
                                  {"group_name", req.Name},
                                  {"template_count", static_cast<int64_t>(req.Templates.size())},
                                  {"has_config", NonEmptyObject(req.Config)},
                                  {"config_size", KeyCount(req.Config)}});
  auto group = repo_->GetByUUID(uuid);
  if (!group) {
    Log().Error("設備群組更新失敗 - 群組不存在",
                {{"group_uuid", uuid}, {"error", group.error()}, {"duration_ms", sw.Ms()}});
    return core::Unexpected(group.error());
  }
  auto config = RenderConfig(req);
  if (!config) return core::Unexpected(config.error());
  Log().Debug("準備保存群組配置", {{"group_uuid", uuid},
                                   {"original_config_size", KeyCount(req.Config)},
                                   {"final_config_size", KeyCount(*config)},
                                   {"has_variables", NonEmptyObject(req.Variables)}});
  // The former templates and config are copied before the fields are overwritten, because group is
  // reused for the new values. The template list also serves to find removed templates, and both
  // copies are what a rollback writes back.
  std::vector<std::string> former_templates;
  for (const auto& t : group->Templates) former_templates.push_back(t.UUID);
  const orm::JSON former_config = group->Config;

  group->Name = req.Name;
  group->Description = req.Description;
  group->Metadata = req.Metadata;
  group->Context = req.Context;
  group->Config = *config;
  group->Variables = req.Variables;
  if (auto st = repo_->Update(*group); !st) return core::Unexpected(core::Wrap(st.error(), "failed to update group"));

  // Collects former templates that the request no longer names: with A, B, C before and B, D
  // requested, this is A and C. D is new and plays no part here.
  std::vector<std::string> removed;
  for (const auto& t : former_templates) {
    if (std::find(req.Templates.begin(), req.Templates.end(), t) == req.Templates.end()) removed.push_back(t);
  }
  if (!removed.empty()) {
    const json list = removed;
    Log().Info("檢測到從群組移除的模板", {{"group_uuid", uuid},
                                          {"removed_template_count", static_cast<int64_t>(removed.size())},
                                          {"removed_templates", list}});
  }
  if (auto st = repo_->UpdateTemplates(*group, req.Templates); !st) {
    return core::Unexpected(core::Wrap(st.error(), "failed to update templates"));
  }
  if (!req.TemplateOrders.empty()) {
    if (auto st = repo_->UpdateTemplateOrdersByUUID(group->UUID, req.TemplateOrders); !st) {
      return core::Unexpected(core::Wrap(st.error(), "failed to update template orders"));
    }
  }

  // Only links marked as applied by 'system' are deleted; a link to the same template with any
  // other applied_by value stays on the device.
  if (!removed.empty() && device_repo_) {
    Log().Info("開始清理移除模板的系統自動關聯",
               {{"group_uuid", uuid}, {"removed_template_count", static_cast<int64_t>(removed.size())}});
    auto members = device_repo_->GetDevicesByGroupUUID(uuid);
    if (members && !members->empty()) {
      orm::DB& db = database::DB();
      for (const auto& t : removed) {
        int64_t cleaned = 0;
        for (const auto& d : *members) {
          // Runs once for each pair of removed template and member, so two templates and three
          // members make six statements. A statement that fails is passed over and the loop goes
          // on.
          auto res = db.Exec(
              "DELETE FROM device_config_templates WHERE device_uuid = ? AND template_uuid = ? AND applied_by = "
              "'system'",
              {d.UUID, t});
          if (res && res->rows_affected > 0) {
            ++cleaned;
            Log().Debug("已清理設備的系統自動關聯模板",
                        {{"device_uuid", d.UUID}, {"device_name", d.Name}, {"template_uuid", t}});
          }
        }
        if (cleaned > 0) {
          Log().Info("已清理被移除模板的系統自動關聯",
                     {{"group_uuid", uuid}, {"template_uuid", t}, {"cleaned_device_count", cleaned}});
        }
      }
    }
  }

  // The new state has to be stored before this point, because the preview request names only a
  // device and carries no group config or templates. An absent or empty config skips the
  // validation and with it any rollback.
  if (config_service_ && NonEmptyObject(*config)) {
    Log().Debug("開始預驗證群組配置", {{"group_uuid", uuid}, {"group_name", group->Name}});
    // Without a device repository the member list is empty, so there is nothing to validate and
    // the update stands.
    auto members = device_repo_ ? device_repo_->GetDevicesByGroupUUID(uuid)
                                : core::Result<std::vector<models::Device>>(std::vector<models::Device>{});
    if (members && !members->empty()) {
      // Reloaded after the writes above; a rollback starts from this copy.
      auto saved = repo_->GetByUUID(uuid);
      if (!saved) {
        Log().Warn("無法重新載入群組", {{"group_uuid", uuid}, {"error", saved.error()}});
        return core::Unexpected(saved.error());
      }
      if (!saved->Templates.empty()) {
        json names = json::array();
        for (const auto& t : saved->Templates) names.push_back(t.Name);
        Log().Debug("使用已更新的群組模板進行預驗證",
                    {{"group_uuid", uuid},
                     {"template_count", static_cast<int64_t>(saved->Templates.size())},
                     {"template_names", names}});
      }
      // Together these may hold fewer entries than there are members: a device whose preview or
      // validation call fails is logged and put in neither. With three members, one failed preview
      // and two valid configs, failed stays empty and no rollback happens.
      std::vector<std::string> passed;
      json failed = json::array();
      for (const auto& d : *members) {
        Log().Debug("開始生成設備配置預覽", {{"device_uuid", d.UUID}, {"device_name", d.Name}});
        PreviewConfigDetailedRequest preview_req;
        preview_req.DeviceUUID = d.UUID;
        preview_req.UseDeviceContext = true;
        auto preview = config_service_->PreviewConfigurationDetailed(preview_req);
        if (!preview) {
          Log().Warn("無法生成設備配置預覽", {{"device_uuid", d.UUID}, {"error", preview.error()}});
          continue;
        }
        const std::string& doc = preview->NetJSONConfig;
        // Only the log entry is cut, to 500 bytes plus dots; the validator receives the whole
        // document.
        const std::string shown = doc.size() > 500 ? doc.substr(0, 500) + "..." : doc;
        Log().Debug("準備驗證合併後的配置", {{"device_uuid", d.UUID},
                                             {"device_name", d.Name},
                                             {"config_size", static_cast<int64_t>(doc.size())},
                                             {"config_preview", shown}});
        auto v = validation_->ValidateDeviceConfiguration(d.UUID, doc);
        if (!v) {
          Log().Warn("配置驗證失敗", {{"device_uuid", d.UUID}, {"error", v.error()}});
          continue;
        }
        // Errors and Warnings may be absent, which counts as zero.
        const int64_t errors = v->Errors ? static_cast<int64_t>(v->Errors->size()) : 0;
        const int64_t warnings = v->Warnings ? static_cast<int64_t>(v->Warnings->size()) : 0;
        Log().Debug("配置驗證結果", {{"device_uuid", d.UUID},
                                     {"device_name", d.Name},
                                     {"is_valid", v->IsValid},
                                     {"error_count", errors},
                                     {"warning_count", warnings}});
        if (v->IsValid) {
          passed.push_back(d.UUID);
          Log().Info("設備配置驗證通過", {{"device_uuid", d.UUID}, {"device_name", d.Name}});
          continue;
        }
        json texts = json::array();
        if (v->Errors) {
          for (const auto& e : *v->Errors) {
            // The offending value is added only if there is one; an empty text or a JSON null
            // leaves the message alone.
            if (e.ConfigValue.empty() || e.ConfigValue.text() == "null") {
              texts.push_back(e.Message);
            } else {
              json value = core::ParseJsonOrDiscarded(e.ConfigValue.text());
              // A JSON string is shown without its quotes, so "lan" becomes (Value: lan). Other
              // values, and text that does not parse, are shown as they stand.
              std::string shown_value = value.is_string() ? value.get<std::string>() : e.ConfigValue.text();
              texts.push_back(fmt::format("{} (Value: {})", e.Message, shown_value));
            }
          }
        }
        Log().Error("設備配置驗證失敗", {{"device_uuid", d.UUID}, {"device_name", d.Name}, {"errors", texts}});
        failed.push_back(json{{"device_uuid", d.UUID}, {"device_name", d.Name}, {"errors", texts}});
      }
      // One invalid device is enough to roll back the config for the whole group, however many
      // others passed.
      if (!failed.empty()) {
        Log().Warn("群組配置驗證失敗，回滾配置", {{"group_uuid", uuid},
                                                  {"skipped_count", static_cast<int64_t>(failed.size())},
                                                  {"updated_count", static_cast<int64_t>(passed.size())}});
        // Only the config and, below, the template list go back to their former values. The name,
        // description, metadata, context and variables keep what this update wrote.
        saved->Config = former_config;
        if (auto st = repo_->Update(*saved); !st) {
          Log().Error("回滾群組配置失敗", {{"group_uuid", uuid}, {"error", st.error()}});
        } else {
          Log().Info("群組配置已回滾", {{"group_uuid", uuid}});
        }
        // The former list comes back; a group that held none loses the links this update added too.
        if (auto st = repo_->UpdateTemplates(*saved, former_templates); !st) {
          Log().Error("回滾群組模板失敗", {{"group_uuid", uuid}, {"error", st.error()}});
        }
        // Read again so that the reply shows the stored state after the rollback, even if one of
        // its writes failed. The call returns a response and not an error, so a caller learns of
        // the rejected config from ValidationResult. The checksum step below is not reached.
        auto reread = repo_->GetByUUID(uuid);
        if (!reread) return core::Unexpected(reread.error());
        std::string result;
        core::JsonWriter w(result);
        w.BeginObject();
        // The skipped counts stand for devices that failed validation, and the updated ones for
        // devices that passed it. With one failure and four passes, skipped_count is 1 and
        // updated_count is 4.
        w.Key("skipped_count").Int(static_cast<int64_t>(failed.size()));
        w.Key("skipped_devices").Value(failed);
        w.Key("updated_count").Int(static_cast<int64_t>(passed.size()));
        w.Key("updated_devices");
        // With no passing device, updated_devices is null and not an empty array.
        if (passed.empty()) {
          w.Null();
        } else {
          w.Value(json(passed));
        }
        w.EndObject();
        return buildResponseWithValidation(*reread, std::move(result));
      }
      Log().Info("群組配置預驗證通過", {{"group_uuid", uuid}, {"device_count", static_cast<int64_t>(members->size())}});
    }
  }

  // Stays empty without a config service or when the checksum update fails; the plain reply from
  // GetByUUID is then returned without a validation result.
  std::optional<BatchValidationResult> result;
  if (config_service_) {
    Log().Info("開始更新群組設備的校驗和", {{"group_uuid", uuid}});
    // The group is already saved at this point, so a failure here is logged as a warning and the
    // update still succeeds.
    auto [r, st] = config_service_->UpdateChecksumsForDevicesInGroup(uuid);
    if (st) {
      Log().Info("群組設備校驗和更新成功",
                 {{"group_uuid", uuid}, {"updated_count", r.UpdatedCount}, {"skipped_count", r.SkippedCount}});
      result = std::move(r);
    } else {
      Log().Warn("群組設備校驗和更新失敗", {{"group_uuid", uuid}, {"error", st.error()}});
    }
  }
  auto reply = GetByUUID(uuid);
  if (!reply) return reply;
  InvalidateSidebar("更新");
  if (!result) return reply;
  // buildResponseWithValidation needs the group model, while reply is already a converted
  // response, so the group is read once more.
  auto stored = repo_->GetByUUID(uuid);
  if (!stored) return core::Unexpected(stored.error());
  std::string encoded = result->MarshalJSON();
  // Parsed only for the log entry. This has to come before the return, which moves encoded away.
  const json shown = core::ParseJsonOrDiscarded(encoded);
  Log().Info("返回包含驗證結果的響應", {{"group_uuid", uuid}, {"validation_result", shown}});
  return buildResponseWithValidation(*stored, std::move(encoded));
}

// A failed lookup of the group does not stop the deletion: the log then shows the name as unknown,
// no members are processed, and the repository's own delete decides the outcome.
core::Status DeviceGroupService::DeleteByUUID(std::string_view uuid) {
  Stopwatch sw;
  std::string name = "unknown";
  int64_t count = 0;
  std::vector<models::Device> members;
  if (auto group = repo_->GetByUUID(uuid); group) {
    name = group->Name;
    count = repo_->CountDevicesByGroupUUID(uuid).first;
    // Members are collected before the deletion, while the group still exists, because the steps
    // after it need to know which devices belonged to the group.
    if (device_repo_) {
      if (auto m = device_repo_->GetDevicesByGroupUUID(uuid); m) members = std::move(*m);
    }
  }
  Log().Info("開始刪除設備群組", {{"group_uuid", uuid}, {"group_name", name}, {"device_count", count}});
  if (auto st = repo_->DeleteByUUID(uuid); !st) {
    Log().Error("設備群組刪除失敗",
                {{"group_uuid", uuid}, {"group_name", name}, {"error", st.error()}, {"duration_ms", sw.Ms()}});
    return st;
  }
  Log().Info("設備群組刪除成功",
             {{"group_uuid", uuid}, {"group_name", name}, {"device_count", count}, {"duration_ms", sw.Ms()}});
  InvalidateSidebar("刪除");
  // members can be filled only through device_repo_, so the pointer is not null inside this loop.
  // A record that cannot be removed is logged and the others are still handled.
  for (const auto& d : members) {
    if (auto st = device_repo_->RemoveDeviceFromGroup(d.UUID, uuid); !st) {
      Log().Warn("移除設備群組成員記錄失敗", {{"device_uuid", d.UUID}, {"group_uuid", uuid}, {"error", st.error()}});
    }
  }
  // Comes after the group and its membership records have been removed, since the recalculation is
  // given only a device UUID and has to find the group gone from the stored data.
  if (config_service_ && !members.empty()) {
    Log().Info("開始更新原群組設備的校驗和",
               {{"group_uuid", uuid}, {"group_name", name}, {"device_count", static_cast<int64_t>(members.size())}});
    std::vector<std::string> failed;
    int64_t updated = 0;
    for (const auto& d : members) {
      // Each device is handled on its own: a failure is collected for the summary below and does
      // not keep the rest from being recalculated.
      if (auto st = config_service_->recalculateChecksumForDevice(d.UUID); !st) {
        Log().Warn("設備配置校驗和更新失敗",
                   {{"device_uuid", d.UUID}, {"device_name", d.Name}, {"group_uuid", uuid}, {"error", st.error()}});
        failed.push_back(d.Name);
      } else {
        ++updated;
        Log().Debug("設備配置校驗和已更新（群組刪除後）", {{"device_uuid", d.UUID}, {"device_name", d.Name}});
      }
    }
    if (!failed.empty()) {
      const json names = failed;
      Log().Warn("部分設備校驗和更新失敗", {{"group_uuid", uuid},
                                            {"updated_count", updated},
                                            {"failed_count", static_cast<int64_t>(failed.size())},
                                            {"failed_devices", names}});
    } else {
      Log().Info("所有設備校驗和更新成功（群組刪除後）", {{"group_uuid", uuid}, {"updated_count", updated}});
    }
  }
  return core::Ok();
}

// All devices must be found before anything is written. After the group's own write, each device's
// membership record is moved from its former group to this one, and the checksums follow last.
core::Status DeviceGroupService::AddDevicesToGroupByUUID(std::string_view uuid,
                                                         const std::vector<std::string>& device_uuids) {
  Stopwatch sw;
  const auto requested = static_cast<int64_t>(device_uuids.size());
  Log().Info("開始添加設備到群組", {{"group_uuid", uuid}, {"device_count", requested}});
  auto group = repo_->GetByUUID(uuid);
  if (!group) {
    Log().Error(
        "設備添加到群組失敗 - 群組不存在",
        {{"group_uuid", uuid}, {"device_count", requested}, {"error", group.error()}, {"duration_ms", sw.Ms()}});
    return core::Unexpected(group.error());
  }
  std::vector<models::Device> devices;
  std::vector<std::string> missing;
  for (const auto& d : device_uuids) {
    // Without a device repository each lookup counts as failed, so any non-empty request is
    // refused as not found.
    auto found = device_repo_ ? device_repo_->GetByUUID(d) : core::Result<models::Device>(core::Fail("no repository"));
    if (found) {
      devices.push_back(std::move(*found));
    } else {
      missing.push_back(d);
    }
  }
  if (!missing.empty()) {
    const json list = missing;
    Log().Error("部分設備未找到", {{"group_uuid", uuid}, {"not_found_devices", list}, {"duration_ms", sw.Ms()}});
    // The error names all the missing devices at once: if b and c are unknown, it ends in [b c].
    return core::Fail("devices not found: " + ListText(missing));
  }
  if (auto st = repo_->AddDevices(*group, devices); !st) {
    Log().Error("設備添加到群組失敗", {{"group_uuid", uuid},
                                       {"group_name", group->Name},
                                       {"device_count", static_cast<int64_t>(devices.size())},
                                       {"error", st.error()},
                                       {"duration_ms", sw.Ms()}});
    return st;
  }
  for (const auto& d : devices) {
    // d was loaded before AddDevices ran, which is how the device's former group is still known
    // here. A device that had no group, or was already in this one, has no old record to remove.
    if (!d.Group.empty() && d.Group != uuid) {
      if (auto st = device_repo_->RemoveDeviceFromGroup(d.UUID, d.Group); !st) {
        Log().Warn("移除設備原群組成員記錄失敗",
                   {{"device_uuid", d.UUID}, {"group_uuid", d.Group}, {"error", st.error()}});
      }
    }
    if (auto st = device_repo_->AddDeviceToGroup(d.UUID, uuid); !st) {
      Log().Warn("寫入設備群組成員記錄失敗", {{"device_uuid", d.UUID}, {"group_uuid", uuid}, {"error", st.error()}});
    }
  }
  Log().Info("設備成功添加到群組", {{"group_uuid", uuid},
                                    {"group_name", group->Name},
                                    {"device_count", static_cast<int64_t>(devices.size())},
                                    {"duration_ms", sw.Ms()}});
  // Recalculated after the membership records have changed, so that the new group is in the stored
  // data by then.
  if (config_service_) {
    for (const auto& d : devices) {
      if (auto st = config_service_->recalculateChecksumForDevice(d.UUID); !st) {
        Log().Warn("設備加入群組後配置更新失敗",
                   {{"device_uuid", d.UUID}, {"device_name", d.Name}, {"group_uuid", uuid}, {"error", st.error()}});
      } else {
        Log().Info("設備加入群組後配置已更新",
                   {{"device_uuid", d.UUID}, {"device_name", d.Name}, {"group_uuid", uuid}});
      }
    }
  }
  return core::Ok();
}

// More lenient than adding: devices that are not found are left out and the rest are removed. A
// request for three devices with one unknown removes two, and the logged device_count after the
// removal is 2.
core::Status DeviceGroupService::RemoveDevicesFromGroupByUUID(std::string_view uuid,
                                                              const std::vector<std::string>& device_uuids) {
  Stopwatch sw;
  const auto requested = static_cast<int64_t>(device_uuids.size());
  Log().Info("開始從群組移除設備", {{"group_uuid", uuid}, {"device_count", requested}});
  auto group = repo_->GetByUUID(uuid);
  if (!group) {
    Log().Error(
        "設備從群組移除失敗 - 群組不存在",
        {{"group_uuid", uuid}, {"device_count", requested}, {"error", group.error()}, {"duration_ms", sw.Ms()}});
    return core::Unexpected(group.error());
  }
  std::vector<models::Device> devices;
  // Without a device repository the list stays empty, so RemoveDevices is called with no devices
  // and the loops below do nothing.
  if (device_repo_) {
    for (const auto& d : device_uuids) {
      if (auto found = device_repo_->GetByUUID(d); found) devices.push_back(std::move(*found));
    }
  }
  const auto count = static_cast<int64_t>(devices.size());
  if (auto st = repo_->RemoveDevices(*group, devices); !st) {
    Log().Error("設備從群組移除失敗", {{"group_uuid", uuid},
                                       {"group_name", group->Name},
                                       {"device_count", count},
                                       {"error", st.error()},
                                       {"duration_ms", sw.Ms()}});
    return st;
  }
  Log().Info("設備成功從群組移除", {{"group_uuid", uuid},
                                    {"group_name", group->Name},
                                    {"device_count", count},
                                    {"removed_devices", count},
                                    {"duration_ms", sw.Ms()}});
  for (const auto& d : devices) {
    if (auto st = device_repo_->RemoveDeviceFromGroup(d.UUID, uuid); !st) {
      Log().Warn("移除設備群組成員記錄失敗", {{"device_uuid", d.UUID}, {"group_uuid", uuid}, {"error", st.error()}});
    }
  }
  // Comes after both the group and the membership records have dropped the devices, so the new
  // checksums can reflect the state without this group.
  if (config_service_) {
    for (const auto& d : devices) {
      if (auto st = config_service_->recalculateChecksumForDevice(d.UUID); !st) {
        Log().Warn("設備移出群組後配置更新失敗",
                   {{"device_uuid", d.UUID}, {"group_uuid", uuid}, {"error", st.error()}});
      }
    }
  }
  return core::Ok();
}

core::Result<std::vector<models::Device>> DeviceGroupService::GetGroupDevicesByUUID(std::string_view uuid) {
  Stopwatch sw;
  // The device repository is preferred when there is one; the group repository answers the same
  // question as a fallback.
  auto devices = device_repo_ ? device_repo_->GetDevicesByGroupUUID(uuid) : repo_->GetDevicesByGroupUUID(uuid);
  if (!devices) {
    Log().Error("群組設備查詢失敗", {{"group_uuid", uuid}, {"error", devices.error()}, {"duration_ms", sw.Ms()}});
    return devices;
  }
  Log().Debug(
      "群組設備查詢完成",
      {{"group_uuid", uuid}, {"device_count", static_cast<int64_t>(devices->size())}, {"duration_ms", sw.Ms()}});
  return devices;
}

// Changes no template links; it has the config service recalculate the checksum of each member.
// Once the group is found the call succeeds, and the log shows through device_count and
// updated_devices how many recalculations went through.
core::Status DeviceGroupService::ApplyTemplatesByUUID(std::string_view uuid) {
  Stopwatch sw;
  Log().Info("開始應用群組模板", {{"group_uuid", uuid}});
  auto group = repo_->GetByUUID(uuid);
  if (!group) {
    Log().Error("群組模板應用失敗 - 群組不存在",
                {{"group_uuid", uuid}, {"error", group.error()}, {"duration_ms", sw.Ms()}});
    return core::Unexpected(group.error());
  }
  std::vector<models::Device> members;
  if (device_repo_) {
    // A failed member lookup is treated like a group without devices.
    if (auto m = device_repo_->GetDevicesByGroupUUID(uuid); m) members = std::move(*m);
  }
  int64_t updated = 0;
  if (config_service_) {
    for (const auto& d : members) {
      if (auto st = config_service_->recalculateChecksumForDevice(d.UUID); !st) {
        Log().Warn("更新設備配置校驗和失敗", {{"device_uuid", d.UUID}, {"group_uuid", uuid}, {"error", st.error()}});
      } else {
        ++updated;
        Log().Debug("設備配置校驗和已更新", {{"device_uuid", d.UUID}, {"device_name", d.Name}});
      }
    }
  }
  Log().Info("群組模板應用完成", {{"group_uuid", uuid},
                                  {"group_name", group->Name},
                                  {"device_count", static_cast<int64_t>(members.size())},
                                  {"template_count", static_cast<int64_t>(group->Templates.size())},
                                  {"updated_devices", updated},
                                  {"duration_ms", sw.Ms()}});
  return core::Ok();
}

}  // namespace qelvar::services
