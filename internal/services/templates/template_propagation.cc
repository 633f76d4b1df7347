// The propagation routines of TemplateService: after a template change, every
// device whose effective configuration depends on it gets a fresh checksum.
// All run on the caller's thread and hand their devices to one rebuild call.
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/database/database.h"
#include "internal/services/configuration/configuration.h"
#include "internal/services/templates/template_service.h"
#include "platform/core/json_parse.h"

namespace qelvar::services {

using json = nlohmann::json;

namespace {

std::vector<std::string> UUIDsOf(const std::vector<models::Device>& devices) {
  std::vector<std::string> out;
  out.reserve(devices.size());
  for (const auto& d : devices) out.push_back(d.UUID);
  return out;
}

}  // namespace

core::Result<BatchValidationResult> TemplateService::rebuildTagMatchedDeviceConfigs(
    std::string_view uuid, std::string_view name, std::string_view tags_text, std::string_view operation,
    const std::vector<std::string>& exclude) {
  std::vector<std::string> tags;
  if (!tags_text.empty() && tags_text != "null" && tags_text != "[]") {
    json parsed = core::ParseJsonOrDiscarded(tags_text);
    bool ok = parsed.is_array();
    if (ok) {
      for (const auto& e : parsed) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        tags.push_back(e.get<std::string>());
      }
    }
    if (!ok) {
      std::string err = "tags are not a JSON list of strings";
      log_.Warn("解析模板 tags 失敗", {{"template_uuid", uuid}, {"error", err}});
      return BatchValidationResult{};
    }
  }
  const bool no_tags = tags.empty();
  std::vector<models::Device> devices;
  std::string reason;
  if (no_tags) {
    if (operation != "updated" && operation != "deleted") {
      log_.Debug("模板沒有 tags，跳過 tag-matched 設備配置重建",
                 {{"template_uuid", uuid}, {"template_name", name}, {"operation", operation}});
      return BatchValidationResult{};
    }
    log_.Info("模板 tags 已清空或刪除，重建所有有 tags 的設備配置以移除此模板",
              {{"template_uuid", uuid}, {"template_name", name}, {"operation", operation}});
    if (!device_repo_) {
      log_.Warn("設備倉庫為空，無法查找設備", {{"template_uuid", uuid}});
      return BatchValidationResult{};
    }
    auto found = device_repo_->GetDevicesWithTags();
    if (!found) {
      log_.Error("查找有 tags 的設備失敗", {{"template_uuid", uuid}, {"error", found.error()}});
      return core::Unexpected(core::Wrap(found.error(), "failed to get devices with tags"));
    }
    if (found->empty()) return BatchValidationResult{};
    log_.Info(
        "找到有 tags 的設備，重建配置以移除模板",
        {{"template_uuid", uuid}, {"template_name", name}, {"device_count", static_cast<int64_t>(found->size())}});
    devices = std::move(*found);
    reason = fmt::format("Template '{}' {} (tags removed)", name, operation);
  } else {
    log_.Info("查找與模板 tags 匹配的設備",
              {{"template_uuid", uuid}, {"template_name", name}, {"tags", tags_text}, {"operation", operation}});
    if (!device_repo_) {
      log_.Warn("設備倉庫為空，無法查找匹配的設備", {{"template_uuid", uuid}});
      return BatchValidationResult{};
    }
    auto found = device_repo_->GetDevicesByTags(tags);
    if (!found) {
      log_.Error("查找匹配設備失敗", {{"template_uuid", uuid}, {"tags", tags_text}, {"error", found.error()}});
      return core::Unexpected(core::Wrap(found.error(), "failed to get devices by tags"));
    }
    if (found->empty()) {
      log_.Debug("沒有找到匹配的設備", {{"template_uuid", uuid}, {"tags", tags_text}});
      return BatchValidationResult{};
    }
    log_.Info("找到匹配的設備", {{"template_uuid", uuid},
                                 {"template_name", name},
                                 {"device_count", static_cast<int64_t>(found->size())},
                                 {"tags", tags_text}});
    devices = std::move(*found);
    reason = fmt::format("Template '{}' {} (tag-matched)", name, operation);
  }

  std::vector<std::string> remaining;
  if (!exclude.empty()) {
    const std::unordered_set<std::string> skip(exclude.begin(), exclude.end());
    for (const auto& d : devices) {
      if (!skip.contains(d.UUID)) remaining.push_back(d.UUID);
    }
    if (remaining.size() < devices.size()) {
      log_.Info("⚡️ 過濾已處理的設備（性能優化）",
                {{"template_uuid", uuid},
                 {"excluded_count", static_cast<int64_t>(devices.size() - remaining.size())},
                 {"remaining_count", static_cast<int64_t>(remaining.size())}});
    }
  } else {
    remaining = UUIDsOf(devices);
  }
  if (remaining.empty()) {
    if (no_tags) {
      log_.Info("所有有 tags 的設備都已在前面處理過，跳過重複處理", {{"template_uuid", uuid}, {"template_name", name}});
    } else {
      log_.Info("所有 tag-matched 設備都已在前面處理過，跳過重複處理",
                {{"template_uuid", uuid}, {"template_name", name}, {"tags", tags_text}});
    }
    return BatchValidationResult{};
  }
  if (!config_service_) {
    log_.Warn("配置服務為空，無法重建設備配置", {{"template_uuid", uuid}});
    return BatchValidationResult{};
  }
  auto [result, st] = config_service_->RebuildDeviceConfiguration(remaining, reason);
  const auto count = static_cast<int64_t>(remaining.size());
  if (!st) {
    log_.Error(no_tags ? "重建設備配置失敗" : "重建 tag-matched 設備配置失敗",
               {{"template_uuid", uuid}, {"template_name", name}, {"device_count", count}, {"error", st.error()}});
    return core::Unexpected(core::Wrap(st.error(), "failed to rebuild device configurations"));
  }
  log_.Info(no_tags ? "成功重建設備配置（tags 已移除）" : "成功重建 tag-matched 設備配置",
            {{"template_uuid", uuid}, {"template_name", name}, {"device_count", count}, {"operation", operation}});
  return result;
}

core::Result<BatchValidationResult> TemplateService::applyRequiredTemplateToDevices(std::string_view uuid,
                                                                                    std::string_view name,
                                                                                    std::string_view config) {
  if (!device_repo_) return BatchValidationResult{};
  auto devices = device_repo_->ListAll();
  if (!devices) {
    log_.Error("獲取所有設備失敗", {{"template_uuid", uuid}, {"error", devices.error()}});
    return core::Unexpected(core::Wrap(devices.error(), "failed to get all devices"));
  }
  if (devices->empty()) return BatchValidationResult{};
  json parsed = core::ParseJsonOrDiscarded(config);
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_null())) {
    std::string err = "configuration is not a JSON object";
    log_.Error("解析模板配置失敗", {{"template_uuid", uuid}, {"error", err}});
    return core::Fail("failed to parse template config: " + err);
  }
  auto validator = NewCapabilityValidator(capability_repo_, device_repo_);
  const std::string serialised = parsed.dump();
  std::vector<const models::Device*> compatible;
  int64_t incompatible = 0;
  for (const auto& d : *devices) {
    auto v = validator->ValidateConfiguration(d.UUID, serialised);
    if (!v) {
      log_.Warn("設備能力驗證失敗", {{"device_uuid", d.UUID}, {"device_name", d.Name}, {"error", v.error()}});
      ++incompatible;
    } else if (v->IsValid) {
      compatible.push_back(&d);
    } else {
      ++incompatible;
    }
  }
  if (incompatible > 0) {
    log_.Warn("部分設備與 required 模板不兼容",
              {{"template_uuid", uuid}, {"template_name", name}, {"incompatible_count", incompatible}});
  }
  if (compatible.empty() || !config_repo_) return BatchValidationResult{};
  std::vector<std::string> added;
  int skipped = 0;
  for (const auto* d : compatible) {
    auto cfg = config_repo_->GetByDeviceUUID(d->UUID);
    if (!cfg) {
      log_.Warn("獲取設備配置失敗", {{"device_uuid", d->UUID}, {"error", cfg.error()}});
      ++skipped;
      continue;
    }
    auto held = config_repo_->GetConfigTemplates(cfg->ID);
    if (!held) {
      log_.Warn("獲取配置模板失敗", {{"device_uuid", d->UUID}, {"config_id", cfg->ID}, {"error", held.error()}});
      ++skipped;
      continue;
    }
    if (std::any_of(held->begin(), held->end(), [&](const models::Template& t) { return t.UUID == uuid; })) {
      ++skipped;
      continue;
    }
    if (auto st = config_repo_->AddTemplate(d->UUID, uuid); !st) {
      log_.Warn("添加模板到設備失敗", {{"device_uuid", d->UUID}, {"template_uuid", uuid}, {"error", st.error()}});
      ++skipped;
      continue;
    }
    added.push_back(d->UUID);
  }
  if (!added.empty() && config_service_) {
    auto [result, st] =
        config_service_->RebuildDeviceConfiguration(added, fmt::format("Required template '{}' applied", name));
    if (!st) {
      log_.Error("重建設備配置失敗", {{"template_uuid", uuid},
                                      {"template_name", name},
                                      {"device_count", static_cast<int64_t>(added.size())},
                                      {"error", st.error()}});
      return core::Unexpected(core::Wrap(st.error(), "failed to rebuild device configurations"));
    }
    return result;
  }
  BatchValidationResult out;
  out.UpdatedCount = static_cast<int>(added.size());
  out.SkippedCount = skipped;
  if (!added.empty()) out.UpdatedDevices = std::move(added);
  return out;
}

core::Result<BatchValidationResult> TemplateService::applyDefaultTemplateToDevices(std::string_view uuid,
                                                                                   std::string_view name) {
  if (!device_repo_ || !config_service_) return BatchValidationResult{};
  auto devices = device_repo_->ListAll();
  if (!devices) {
    log_.Error("獲取所有設備失敗", {{"template_uuid", uuid}, {"error", devices.error()}});
    return core::Unexpected(core::Wrap(devices.error(), "failed to get all devices"));
  }
  if (devices->empty()) return BatchValidationResult{};
  const auto count = static_cast<int64_t>(devices->size());
  log_.Info("開始為所有設備更新校驗和（default 模板創建）",
            {{"template_uuid", uuid}, {"template_name", name}, {"device_count", count}});
  auto [result, st] = config_service_->RebuildDeviceConfiguration(UUIDsOf(*devices),
                                                                  fmt::format("Default template '{}' created", name));
  if (!st) {
    log_.Error("重建設備配置失敗",
               {{"template_uuid", uuid}, {"template_name", name}, {"device_count", count}, {"error", st.error()}});
    return core::Unexpected(core::Wrap(st.error(), "failed to rebuild device configurations"));
  }
  log_.Info("default 模板應用成功",
            {{"template_uuid", uuid}, {"template_name", name}, {"updated_count", result.UpdatedCount}});
  return result;
}

core::Status TemplateService::syncDeviceConfigs(std::string_view uuid, bool old_required, bool new_required) {
  if (old_required || !new_required) return core::Ok();
  auto tmpl = repo_->GetByID(uuid);
  if (!tmpl) return core::Unexpected(core::Wrap(tmpl.error(), "failed to get template"));
  if (device_repo_ && capability_repo_ && config_repo_) {
    auto r = applyRequiredTemplateToDevices(tmpl->UUID, tmpl->Name, tmpl->Config.text());
    if (!r) {
      log_.Warn("required 模板更新後應用失敗",
                {{"template_uuid", tmpl->UUID}, {"template_name", tmpl->Name}, {"error", r.error()}});
      return core::Unexpected(r.error());
    }
    if (r->UpdatedCount > 0) {
      log_.Info("required 模板更新後應用成功",
                {{"template_uuid", tmpl->UUID}, {"template_name", tmpl->Name}, {"added_count", r->UpdatedCount}});
    }
  }
  return core::Ok();
}

core::Status TemplateService::cleanupSystemAssignedTemplateAssociations(std::string_view uuid) {
  orm::DB& db = database::DB();
  log_.Info("開始清理模板的系統自動關聯", {{"template_uuid", uuid}});
  std::vector<std::string> devices;
  if (auto rows = db.Query(
          "SELECT DISTINCT device_uuid FROM device_config_templates WHERE template_uuid = ? AND applied_by = 'system'",
          {std::string(uuid)});
      rows) {
    for (const auto& row : *rows) {
      if (!row.IsNull(0)) devices.push_back(row.Text(0));
    }
  }
  auto deleted = db.Exec("DELETE FROM device_config_templates WHERE template_uuid = ? AND applied_by = 'system'",
                         {std::string(uuid)});
  if (!deleted) return core::Unexpected(core::Wrap(deleted.error(), "failed to delete system-assigned associations"));
  log_.Info("已清理模板的系統自動關聯", {{"template_uuid", uuid},
                                         {"rows_affected", deleted->rows_affected},
                                         {"affected_devices", static_cast<int64_t>(devices.size())}});
  if (!devices.empty() && config_service_) {
    log_.Info("更新受影響設備的配置校驗和",
              {{"template_uuid", uuid}, {"device_count", static_cast<int64_t>(devices.size())}});
    for (const auto& d : devices) {
      if (auto st = config_service_->recalculateChecksumForDevice(d); !st) {
        log_.Debug("更新設備校驗和失敗", {{"device_uuid", d}, {"error", st.error()}});
      }
    }
  }
  return core::Ok();
}

}  // namespace qelvar::services
