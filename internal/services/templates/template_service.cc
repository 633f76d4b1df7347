#include "internal/services/templates/template_service.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "internal/services/common/common.h"
#include "pkg/netjson/uci_converter.h"
#include "pkg/template/renderer.h"
#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"
#include "platform/core/uuid.h"

namespace qelvar::services {

using json = nlohmann::json;
using logger::Field;

// ---------------------------------------------------------------------------
// KeyedLocks

KeyedLocks::Guard::Guard(KeyedLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
  {
    std::lock_guard lock(owner_.mu_);
    Slot& slot = owner_.slots_[key_];
    if (!slot.mu) slot.mu = std::make_shared<std::mutex>();
    ++slot.users;
    mu_ = slot.mu;
  }
  mu_->lock();
}

KeyedLocks::Guard::~Guard() {
  mu_->unlock();
  std::lock_guard lock(owner_.mu_);
  auto it = owner_.slots_.find(key_);
  if (it != owner_.slots_.end() && --it->second.users == 0) owner_.slots_.erase(it);
}

namespace {

constexpr int kMaxPageSize = 1000;

KeyedLocks& TemplateLocks() {
  static KeyedLocks* locks = new KeyedLocks();
  return *locks;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

// Raw JSON text of a request member (compact).
std::string RawOf(const json& v) { return v.dump(); }

core::Status TypeError(std::string_view key, std::string_view want) {
  return core::Failf("json: cannot unmarshal into field {} of type {}", key, want);
}

core::Result<std::vector<models::TemplateVariable>> DecodeVariables(const json& v) {
  if (!v.is_array()) return core::Unexpected(TypeError("variables", "[]models.TemplateVariable").error());
  std::vector<models::TemplateVariable> out;
  for (const auto& e : v) {
    if (!e.is_object()) return core::Unexpected(TypeError("variables", "models.TemplateVariable").error());
    models::TemplateVariable var;
    auto text = [&](const char* key, std::string& field) -> core::Status {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) return core::Ok();
      if (!it->is_string()) return TypeError(std::string("variables.") + key, "string");
      field = it->get<std::string>();
      return core::Ok();
    };
    for (auto [key, field] : {std::pair<const char*, std::string*>{"name", &var.Name},
                              {"key", &var.Key},
                              {"type", &var.Type},
                              {"default", &var.Default},
                              {"description", &var.Description},
                              {"regex", &var.Regex},
                              {"template_uuid", &var.TemplateUUID}}) {
      if (auto st = text(key, *field); !st) return core::Unexpected(st.error());
    }
    if (auto it = e.find("required"); it != e.end() && !it->is_null()) {
      if (!it->is_boolean()) return core::Unexpected(TypeError("variables.required", "bool").error());
      var.Required = it->get<bool>();
    }
    if (auto it = e.find("choices"); it != e.end() && !it->is_null()) var.Choices = orm::RawJSON(RawOf(*it));
    for (auto [key, field] :
         {std::pair<const char*, std::optional<double>*>{"min_value", &var.MinValue}, {"max_value", &var.MaxValue}}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_number()) return core::Unexpected(TypeError(std::string("variables.") + key, "float64").error());
      *field = it->get<double>();
    }
    out.push_back(std::move(var));
  }
  return out;
}

}  // namespace

std::string TemplateInUseError::Text() const {
  return fmt::format("template '{}' is currently in use by devices: {}", TemplateName, JoinNames(DeviceNames));
}

// ---------------------------------------------------------------------------
// Request decoding

core::Result<CreateTemplateRequest> DecodeCreateTemplateRequest(const json& body) {
  if (!body.is_object()) return core::Fail("invalid request body: expected a JSON object");
  CreateTemplateRequest req;
  auto text = [&](const char* key, std::string& out, bool required) -> core::Status {
    auto it = body.find(key);
    if (it != body.end() && !it->is_null()) {
      if (!it->is_string()) return TypeError(key, "string");
      out = it->get<std::string>();
    }
    if (required && out.empty()) {
      return core::Failf("Key: 'CreateTemplateRequest.{}' Error:Field validation for '{}' failed on the 'required' tag",
                         key, key);
    }
    return core::Ok();
  };
  auto flag = [&](const char* key, bool& out) -> core::Status {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return core::Ok();
    if (!it->is_boolean()) return TypeError(key, "bool");
    out = it->get<bool>();
    return core::Ok();
  };
  auto raw = [&](const char* key, std::string& out) {
    auto it = body.find(key);
    if (it != body.end()) out = RawOf(*it);
  };
  for (auto [key, field, required] : {std::tuple<const char*, std::string*, bool>{"name", &req.Name, true},
                                      {"type", &req.Type, true},
                                      {"backend", &req.Backend, false},
                                      {"description", &req.Description, false},
                                      {"notes", &req.Notes, false},
                                      {"validation_status", &req.ValidationStatus, false},
                                      {"organization_id", &req.OrganizationID, false}}) {
    if (auto st = text(key, *field, required); !st) return core::Unexpected(st.error());
  }
  auto config = body.find("config");
  if (config == body.end() || config->is_null()) {
    return core::Fail(
        "Key: 'CreateTemplateRequest.Config' Error:Field validation for 'Config' failed on the 'required' tag");
  }
  req.Config = RawOf(*config);
  raw("default_values", req.DefaultValues);
  raw("tags", req.Tags);
  raw("validation_errors", req.ValidationErrors);
  for (auto [key, field] : {std::pair<const char*, bool*>{"required", &req.Required}, {"default", &req.Default}}) {
    if (auto st = flag(key, *field); !st) return core::Unexpected(st.error());
  }
  if (auto it = body.find("enabled"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return core::Unexpected(TypeError("enabled", "bool").error());
    req.Enabled = it->get<bool>();
  }
  if (auto it = body.find("variables"); it != body.end() && !it->is_null()) {
    auto vars = DecodeVariables(*it);
    if (!vars) return core::Unexpected(vars.error());
    req.Variables = std::move(*vars);
  }
  return req;
}

core::Result<UpdateTemplateRequest> DecodeUpdateTemplateRequest(const json& body) {
  if (!body.is_object()) return core::Fail("invalid request body: expected a JSON object");
  UpdateTemplateRequest req;
  for (auto [key, field] : {std::pair<const char*, std::optional<std::string>*>{"name", &req.Name},
                            {"description", &req.Description},
                            {"notes", &req.Notes},
                            {"validation_status", &req.ValidationStatus}}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) return core::Unexpected(TypeError(key, "string").error());
    *field = it->get<std::string>();
  }
  // Raw members: present, null included.
  for (auto [key, field] : {std::pair<const char*, std::optional<std::string>*>{"config", &req.Config},
                            {"default_values", &req.DefaultValues},
                            {"tags", &req.Tags},
                            {"validation_errors", &req.ValidationErrors}}) {
    auto it = body.find(key);
    if (it != body.end()) *field = RawOf(*it);
  }
  for (auto [key, field] : {std::pair<const char*, std::optional<bool>*>{"required", &req.Required},
                            {"default", &req.Default},
                            {"enabled", &req.Enabled}}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_boolean()) return core::Unexpected(TypeError(key, "bool").error());
    *field = it->get<bool>();
  }
  if (auto it = body.find("variables"); it != body.end() && !it->is_null()) {
    auto vars = DecodeVariables(*it);
    if (!vars) return core::Unexpected(vars.error());
    req.Variables = std::move(*vars);
  }
  return req;
}

// ---------------------------------------------------------------------------
// JSON of the replies

std::string TemplateDetail::ToJson() const {
  models::Template t = Template;
  t.Variables.clear();
  t.DeviceCount = 0;
  t.DeviceAssociations.reset();
  std::string out = orm::ToJson(t);
  out.pop_back();  // the closing brace
  out += ",\"variables\":";
  if (!Variables) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < Variables->size(); ++i) {
      if (i > 0) out += ',';
      out += orm::ToJson((*Variables)[i]);
    }
    out += ']';
  }
  out += fmt::format(",\"device_count\":{}}}", DeviceCount);
  return out;
}

std::string TemplateListPage::ToJson() const {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("count").Int(Page.Count);
  if (!Page.Next.empty()) w.Key("next").String(Page.Next);
  if (!Page.Previous.empty()) w.Key("previous").String(Page.Previous);
  w.Key("results").BeginArray();
  for (const auto& t : Page.Results) w.Raw(orm::ToJson(t));
  w.EndArray();
  w.Key("current_page").Int(Page.CurrentPage);
  w.Key("total_pages").Int(Page.TotalPages);
  w.Key("per_page").Int(Page.PerPage);
  w.EndObject();
  return out;
}

// ---------------------------------------------------------------------------
// Construction

TemplateService::TemplateService(std::shared_ptr<repository::TemplateRepository> repo,
                                 std::shared_ptr<repository::ConfigRepository> config_repo, logger::Logger log,
                                 std::string default_system_password)
    : repo_(std::move(repo)),
      config_repo_(std::move(config_repo)),
      log_(std::move(log)),
      default_system_password_(std::move(default_system_password)) {}

std::shared_ptr<TemplateService> NewTemplateService(std::shared_ptr<repository::TemplateRepository> repo,
                                                    std::shared_ptr<repository::ConfigRepository> config_repo,
                                                    const logger::Logger& log, std::string default_system_password) {
  return std::make_shared<TemplateService>(std::move(repo), std::move(config_repo), log.WithModule("template_service"),
                                           std::move(default_system_password));
}

void TemplateService::SetConfigService(std::shared_ptr<ConfigService> config_service) {
  config_service_ = std::move(config_service);
}

void TemplateService::SetDeviceRepositories(std::shared_ptr<repository::DeviceRepository> device_repo,
                                            std::shared_ptr<repository::DeviceCapabilityRepository> capability_repo) {
  device_repo_ = std::move(device_repo);
  capability_repo_ = std::move(capability_repo);
}

void TemplateService::SetStatsCache(StatsCache* cache) { stats_cache_ = cache; }

void TemplateService::InvalidateSidebar(std::string_view what) {
  if (stats_cache_ == nullptr) return;
  stats_cache_->Invalidate("sidebar:stats");
  if (log_.IsLevelEnabled(logger::Level::kDebug)) log_.Debug(fmt::format("已清除側邊欄緩存（模板{}）", what));
}

// ---------------------------------------------------------------------------
// Helpers

core::Status TemplateService::validateTemplateConfig(std::string_view config) {
  json parsed = core::ParseJsonOrDiscarded(config);
  if (parsed.is_discarded()) return core::Fail("invalid JSON: the text does not parse as JSON");
  if (!parsed.is_object() && !parsed.is_null()) {
    return core::Failf("invalid JSON: cannot unmarshal {} into a configuration object", parsed.type_name());
  }
  // A UCI value cannot hold a line break; the converter would drop the option.
  return ConfigService::CheckSaveValues(std::string(config), std::nullopt, {});
}

std::optional<std::vector<std::string>> TemplateService::getConfigTypes(const models::Template& tmpl) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"general", "General"}, {"system", "System"}, {"interfaces", "Interfaces"}, {"wireless", "Wireless"},
      {"switch", "Switch"},   {"radios", "Radios"}, {"dns_servers", "DNS"},       {"dns_search", "DNS Search"},
      {"led", "LED"},         {"files", "Files"},   {"firewall", "Firewall"},     {"vlans", "VLANs"},
      {"routes", "Routes"},   {"rules", "Rules"},   {"switches", "Switches"},     {"openwisp-monitoring", "Monitoring"},
      {"ntp", "NTP"},
  };
  json parsed = core::ParseJsonOrDiscarded(tmpl.Config.text());
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  std::set<std::string> names;
  for (const auto& [key, name] : kNames) {
    if (parsed.contains(key)) names.emplace(name);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

std::string TemplateService::SafeOrdering(std::string_view ordering) {
  static const re2::RE2 kPattern(
      "(?i)^(name|type|backend|version|validation_status|required|default|enabled|created_at|updated_at)"
      "( (asc|desc))?$");
  std::string column, direction_part, direction;
  if (!re2::RE2::FullMatch(ordering, kPattern, &column, &direction_part, &direction)) return "";
  // Column names match the table's own (lower case); only the direction may vary in case.
  if (column != "name" && column != "type" && column != "backend" && column != "version" &&
      column != "validation_status" && column != "required" && column != "default" && column != "enabled" &&
      column != "created_at" && column != "updated_at") {
    return "";
  }
  std::string out = column == "default" ? "\"default\"" : column;
  if (!direction.empty()) {
    std::string upper = direction;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    out += " " + upper;
  }
  return out;
}

namespace {

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> ExtractTemplateTags(const models::Template& tmpl) {
  json parsed = core::ParseJsonOrDiscarded(tmpl.Tags.text());
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const auto& e : parsed) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::string> MatchedTags(const std::vector<std::string>& template_tags, const std::string& device_tags) {
  const auto words = SplitWords(device_tags);
  std::vector<std::string> out;
  for (const auto& t : template_tags) {
    if (std::find(words.begin(), words.end(), t) != words.end()) out.push_back(t);
  }
  return out;
}

}  // namespace

models::TemplateDeviceAssociation TemplateService::getDeviceAssociationsOptimized(
    const models::Template& tmpl, const std::vector<repository::DeviceRepository::NameAndTags>& devices,
    const std::unordered_map<std::string, std::vector<std::string>>& explicit_map,
    const std::unordered_map<std::string, std::optional<std::vector<models::GroupDeviceAssociation>>>& group_map) {
  models::TemplateDeviceAssociation out;
  const auto tags = ExtractTemplateTags(tmpl);
  if (tmpl.Required || tmpl.Default) out.DirectDevices.reserve(devices.size());
  for (const auto& d : devices) {
    std::string_view type;
    std::vector<std::string> matched;
    if (tmpl.Required) {
      type = "required";
    } else if (tmpl.Default) {
      type = "default";
    } else {
      auto it = explicit_map.find(d.uuid);
      const bool held =
          it != explicit_map.end() && std::find(it->second.begin(), it->second.end(), tmpl.UUID) != it->second.end();
      if (held || !tags.empty()) {
        if (!tags.empty() && !d.tags.empty()) matched = MatchedTags(tags, d.tags);
        if (!matched.empty()) {
          type = "tag-matched";
        } else if (held) {
          type = "explicit";
        }
      }
    }
    if (type.empty()) continue;
    out.DirectDevices.push_back(models::DeviceAssociationInfo{d.uuid, d.name, std::string(type), std::move(matched)});
  }
  if (auto it = group_map.find(tmpl.UUID); it != group_map.end()) {
    if (it->second && !it->second->empty()) {
      out.GroupDevices = *it->second;
    } else {
      out.GroupDevices.reset();
    }
  }
  // Direct devices are distinct already (one entry per device row); only
  // group members can repeat them.
  size_t total = out.DirectDevices.size();
  if (out.GroupDevices && !out.GroupDevices->empty()) {
    std::unordered_set<std::string_view> distinct;
    for (const auto& d : out.DirectDevices) distinct.insert(d.UUID);
    for (const auto& g : *out.GroupDevices) distinct.insert(g.DeviceUUIDs.begin(), g.DeviceUUIDs.end());
    total = distinct.size();
  }
  out.TotalCount = static_cast<int>(total);
  return out;
}

// ---------------------------------------------------------------------------
// Create

void TemplateService::PropagateNew(models::Template& tmpl, bool clone) {
  std::optional<BatchValidationResult> tag_result;
  if (auto r = rebuildTagMatchedDeviceConfigs(tmpl.UUID, tmpl.Name, tmpl.Tags.text(), "created", {}); r) {
    tag_result = std::move(*r);
  } else {
    log_.Warn(
        clone ? "克隆模板後重建 tag-matched 設備配置失敗（非致命錯誤）" : "重建 tag-matched 設備配置失敗（非致命錯誤）",
        {{"template_uuid", tmpl.UUID}, {"error", r.error()}});
  }
  std::optional<BatchValidationResult> primary;
  if (tmpl.Required && device_repo_ && capability_repo_ && config_repo_) {
    auto r = applyRequiredTemplateToDevices(tmpl.UUID, tmpl.Name, tmpl.Config.text());
    if (!r) {
      log_.Warn(clone ? "required 模板克隆後應用失敗" : "required 模板創建後應用失敗",
                {{"template_uuid", tmpl.UUID}, {"template_name", tmpl.Name}, {"error", r.error()}});
    } else if (r->UpdatedCount > 0) {
      log_.Info(clone ? "required 模板克隆應用成功" : "required 模板應用成功",
                {{"template_uuid", tmpl.UUID}, {"template_name", tmpl.Name}, {"added_count", r->UpdatedCount}});
      primary = std::move(*r);
    }
  } else if (tmpl.Default && device_repo_ && config_service_) {
    auto r = applyDefaultTemplateToDevices(tmpl.UUID, tmpl.Name);
    if (!r) {
      log_.Warn(clone ? "default 模板克隆後應用失敗" : "default 模板創建後應用失敗",
                {{"template_uuid", tmpl.UUID}, {"template_name", tmpl.Name}, {"error", r.error()}});
    } else if (r->UpdatedCount > 0) {
      log_.Info(clone ? "default 模板克隆應用成功" : "default 模板應用成功",
                {{"template_uuid", tmpl.UUID}, {"template_name", tmpl.Name}, {"updated_count", r->UpdatedCount}});
      primary = std::move(*r);
    }
  }
  auto merged = MergeValidationResults(std::move(primary), tag_result);
  if (merged) {
    log_.Info(clone ? "設置克隆模板驗證結果" : "設置模板創建驗證結果", {{"template_uuid", tmpl.UUID},
                                                                        {"updated_count", merged->UpdatedCount},
                                                                        {"skipped_count", merged->SkippedCount}});
    tmpl.ValidationResult = orm::RawJSON(merged->MarshalJSON());
  }
}

core::Result<models::Template> TemplateService::CreateTemplate(const CreateTemplateRequest& req) {
  log_.Info("開始建立模板", {{"name", req.Name},
                             {"type", req.Type},
                             {"user_id", req.UserID},
                             {"config_size", static_cast<int64_t>(req.Config.size())},
                             {"required", req.Required},
                             {"operation", "create_template"}});
  if (auto existing = repo_->GetByName(req.Name); existing) {
    log_.Warn("模板名稱已存在", {{"name", req.Name}, {"existing_uuid", existing->UUID}});
    return core::Fail("template with this name already exists");
  }
  if (auto st = validateTemplateConfig(req.Config); !st) {
    log_.Warn("模板配置驗證失敗", {{"name", req.Name}, {"validation_error", st.error()}});
    return core::Fail("invalid template configuration: " + st.error().What());
  }
  models::Template tmpl;
  if (auto made = core::AssignUUID(tmpl.UUID); !made) return core::Fail(made.error());
  log_.Info("生成新的模板UUID", {{"uuid", tmpl.UUID}, {"name", req.Name}});
  tmpl.Name = req.Name;
  tmpl.Type = req.Type;
  tmpl.Backend = req.Backend.empty() ? "netjsonconfig.OpenWrt" : req.Backend;
  tmpl.Config = orm::RawJSON(req.Config);
  tmpl.DefaultValues = orm::RawJSON(req.DefaultValues);
  tmpl.Description = req.Description;
  tmpl.Required = req.Required;
  tmpl.Default = req.Default;
  // An absent "enabled" means enabled, on both storage paths.
  tmpl.Enabled = req.Enabled.value_or(true);
  tmpl.Tags = orm::RawJSON(req.Tags);
  tmpl.Notes = req.Notes;
  tmpl.OrganizationID = req.OrganizationID;
  tmpl.ValidationStatus = req.ValidationStatus.empty() ? "valid" : req.ValidationStatus;
  if (!req.ValidationErrors.empty() && req.ValidationErrors != "null") {
    tmpl.ValidationErrors = orm::RawJSON(req.ValidationErrors);
  }
  tmpl.CreatedBy = req.UserID;
  tmpl.ModifiedBy = req.UserID;
  tmpl.Version = 1;
  tmpl.LastValidatedAt = core::Now();
  if (auto st = repo_->Create(tmpl); !st) {
    log_.Error("模板建立失敗", {{"name", req.Name}, {"error", st.error()}});
    return core::Unexpected(core::Wrap(st.error(), "failed to create template"));
  }

  PropagateNew(tmpl, false);

  if (!req.Variables.empty()) {
    for (const auto& v : req.Variables) {
      models::TemplateVariable var;
      var.TemplateUUID = tmpl.UUID;
      var.Name = v.Name;
      var.Key = v.Key;
      var.Type = v.Type;
      var.Default = v.Default;
      var.Required = v.Required;
      var.Description = v.Description;
      if (auto st = repo_->CreateVariable(var); !st) {
        log_.Error("模板變數建立失敗",
                   {{"template_uuid", tmpl.UUID}, {"variable_name", v.Name}, {"error", st.error()}});
        return core::Unexpected(core::Wrap(st.error(), "failed to create template variable"));
      }
    }
    auto reread = repo_->GetByID(tmpl.UUID);
    if (!reread) return core::Unexpected(reread.error());
    reread->ValidationResult = tmpl.ValidationResult;
    tmpl = std::move(*reread);
    log_.Audit("模板建立成功含變數", {{"template_uuid", tmpl.UUID},
                                      {"name", tmpl.Name},
                                      {"variable_count", static_cast<int64_t>(req.Variables.size())},
                                      {"user_id", req.UserID}});
  } else {
    log_.Audit("模板建立成功", {{"template_uuid", tmpl.UUID}, {"name", tmpl.Name}, {"user_id", req.UserID}});
  }
  InvalidateSidebar("創建");
  return tmpl;
}

// ---------------------------------------------------------------------------
// List and read

core::Result<TemplateListPage> TemplateService::ListTemplates(models::TemplateListParams& params) {
  if (params.Page < 1) params.Page = 1;
  if (params.PageSize < 1) params.PageSize = 20;
  // A page never reads more than 1000 rows, whatever was asked.
  if (params.PageSize > kMaxPageSize) params.PageSize = kMaxPageSize;
  params.Ordering = SafeOrdering(params.Ordering);
  auto listed = repo_->List(params);
  if (!listed) return core::Unexpected(listed.error());
  auto& [templates, total] = *listed;

  // Only what the summaries print: each device's UUID, name and tags.
  std::vector<repository::DeviceRepository::NameAndTags> devices;
  if (device_repo_) {
    if (auto all = device_repo_->ListAllNamesAndTags(); all) {
      devices = std::move(*all);
    } else {
      log_.Warn("獲取所有設備失敗", {{"error", all.error()}});
    }
  }
  std::unordered_map<std::string, std::vector<std::string>> explicit_map;
  std::unordered_map<std::string, std::optional<std::vector<models::GroupDeviceAssociation>>> group_map;
  if (config_repo_) {
    std::vector<std::string> uuids;
    uuids.reserve(templates.size());
    for (const auto& t : templates) uuids.push_back(t.UUID);
    if (auto holders = config_repo_->GetExplicitHolders(uuids); holders) {
      for (auto& [device, tmpl] : *holders) explicit_map[device].push_back(std::move(tmpl));
    }
    for (const auto& t : templates) {
      if (auto groups = config_repo_->GetGroupsUsingTemplate(t.UUID); groups) {
        group_map[t.UUID] = std::move(*groups);
      }
    }
  }
  for (auto& t : templates) {
    if (auto types = getConfigTypes(t)) t.ConfigTypes = std::move(*types);
    auto assoc = getDeviceAssociationsOptimized(t, devices, explicit_map, group_map);
    t.DeviceCount = assoc.TotalCount;
    t.DeviceAssociations = std::move(assoc);
  }
  TemplateListPage out;
  out.Page.Count = total;
  if (static_cast<int64_t>(params.Page) * params.PageSize < total) {
    out.Page.Next = fmt::format("/api/v1/controller/template/?page={}&page_size={}", params.Page + 1, params.PageSize);
  }
  if (params.Page > 1) {
    out.Page.Previous =
        fmt::format("/api/v1/controller/template/?page={}&page_size={}", params.Page - 1, params.PageSize);
  }
  out.Page.Results = std::move(templates);
  return out;
}

core::Result<TemplateDetail> TemplateService::GetTemplate(std::string_view id) {
  auto tmpl = repo_->GetByID(id);
  if (!tmpl) return core::Unexpected(tmpl.error());
  TemplateDetail detail;
  if (auto types = getConfigTypes(*tmpl)) tmpl->ConfigTypes = std::move(*types);
  auto vars = repo_->GetVariables(id);
  if (!vars) return core::Unexpected(vars.error());
  if (!vars->empty() || !repo_->Packaged()) detail.Variables = std::move(*vars);
  if (config_repo_) {
    if (auto users = config_repo_->GetDevicesUsingTemplate(id); users) {
      detail.DeviceCount = static_cast<int>(users->size());
    } else {
      log_.Warn("獲取使用模板的設備失敗", {{"template_id", id}, {"error", users.error()}});
    }
  }
  detail.Template = std::move(*tmpl);
  return detail;
}

// ---------------------------------------------------------------------------
// Update

core::Result<models::Template> TemplateService::UpdateTemplate(std::string_view id, const UpdateTemplateRequest& req) {
  log_.Info("開始更新模板", {{"template_id", id},
                             {"user_id", req.UserID},
                             {"config_size", static_cast<int64_t>(req.Config ? req.Config->size() : 0)},
                             {"operation", "update_template"}});
  models::Template tmpl;
  bool old_required = false, old_default = false, required_changed = false, default_changed = false;
  {
    // Read, change and store under the template's lock, so concurrent partial
    // updates apply one after the other instead of overwriting each other.
    auto guard = TemplateLocks().Lock(std::string(id));
    auto current = repo_->GetByID(id);
    if (!current) {
      log_.Error("模板未找到", {{"template_id", id}, {"error", current.error()}});
      return core::Unexpected(current.error());
    }
    tmpl = std::move(*current);
    old_required = tmpl.Required;
    old_default = tmpl.Default;
    if (req.Name && !req.Name->empty() && *req.Name != tmpl.Name) {
      if (auto other = repo_->GetByName(*req.Name); other && other->UUID != tmpl.UUID) {
        return core::Failf("A template with the name \"{}\" already exists. Please choose a different name.",
                           *req.Name);
      }
      tmpl.Name = *req.Name;
    }
    if (req.Config) {
      if (auto st = validateTemplateConfig(*req.Config); !st) {
        return core::Fail("invalid template configuration: " + st.error().What());
      }
      tmpl.Config = orm::RawJSON(*req.Config);
    }
    if (req.DefaultValues) tmpl.DefaultValues = orm::RawJSON(*req.DefaultValues);
    if (req.Description && !req.Description->empty()) tmpl.Description = *req.Description;
    if (req.Notes && !req.Notes->empty()) tmpl.Notes = *req.Notes;
    if (req.Tags) {
      std::string trimmed = *req.Tags;
      trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
      trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
      tmpl.Tags = orm::RawJSON(trimmed == "null" || trimmed == "[]" ? std::string("[]") : *req.Tags);
    }
    if (req.Required) {
      required_changed = *req.Required != old_required;
      tmpl.Required = *req.Required;
    }
    if (req.Default) {
      default_changed = *req.Default != old_default;
      tmpl.Default = *req.Default;
    }
    if (req.Enabled) tmpl.Enabled = *req.Enabled;
    if (req.ValidationStatus && !req.ValidationStatus->empty()) tmpl.ValidationStatus = *req.ValidationStatus;
    if (req.ValidationErrors && !req.ValidationErrors->empty()) {
      tmpl.ValidationErrors = orm::RawJSON(*req.ValidationErrors);
      tmpl.LastValidatedAt = core::Now();
    }
    tmpl.ModifiedBy = req.UserID;
    tmpl.Version += 1;
    const auto variables = std::move(tmpl.Variables);
    tmpl.Variables.clear();
    if (auto st = repo_->Update(tmpl); !st) return core::Unexpected(st.error());
    tmpl.Variables = variables;
    if (req.Variables) {
      if (auto st = repo_->UpdateVariables(tmpl.UUID, *req.Variables); !st) return core::Unexpected(st.error());
    }
  }

  std::optional<BatchValidationResult> result;
  if (config_service_) {
    log_.Debug("呼叫更新模板校驗和", {{"template_uuid", tmpl.UUID}, {"template_name", tmpl.Name}});
    auto [c, st] = config_service_->UpdateChecksumsForTemplate(tmpl.UUID);
    if (st) {
      log_.Info("模板校驗和更新成功",
                {{"template_uuid", tmpl.UUID}, {"updated_count", c.UpdatedCount}, {"skipped_count", c.SkippedCount}});
      result = std::move(c);
    } else {
      log_.Warn("模板更新後設備校驗和更新失敗",
                {{"template_uuid", tmpl.UUID}, {"template_name", tmpl.Name}, {"error", st.error()}});
    }
  } else {
    log_.Warn("配置服務為空，無法更新模板校驗和");
  }
  if (required_changed) {
    if (auto st = syncDeviceConfigs(tmpl.UUID, old_required, tmpl.Required); !st) {
      std::fputs(
          fmt::format("Warning: failed to sync device configs after template update: {}\n", st.error().What()).c_str(),
          stdout);
      std::fflush(stdout);
    }
  }
  const bool default_off = default_changed && old_default && !tmpl.Default;
  const bool required_off = required_changed && old_required && !tmpl.Required;
  if (default_off || required_off) {
    std::string reason = default_off && required_off ? "default 改為非 default 且 required 改為非 required"
                         : default_off               ? "default 改為非 default"
                                                     : "required 改為非 required";
    log_.Info("模板狀態變更，開始清理系統自動關聯", {{"template_uuid", tmpl.UUID}, {"reason", reason}});
    if (auto st = cleanupSystemAssignedTemplateAssociations(tmpl.UUID); !st) {
      log_.Warn("清理系統自動關聯失敗", {{"template_uuid", tmpl.UUID}, {"error", st.error()}});
    }
  }
  std::vector<std::string> exclude;
  if (result && result->UpdatedDevices) exclude = *result->UpdatedDevices;
  if (auto t = rebuildTagMatchedDeviceConfigs(tmpl.UUID, tmpl.Name, tmpl.Tags.text(), "updated", exclude); !t) {
    log_.Warn("重建 tag-matched 設備配置失敗（非致命錯誤）", {{"template_uuid", tmpl.UUID}, {"error", t.error()}});
  } else if (t->UpdatedCount > 0) {
    if (result) {
      result = MergeValidationResults(std::move(result), *t);
      log_.Info("合併 tag-matched 設備驗證結果",
                {{"template_uuid", tmpl.UUID}, {"updated_count", result->UpdatedCount}});
    } else {
      result = std::move(*t);
      log_.Info("使用 tag-matched 設備驗證結果",
                {{"template_uuid", tmpl.UUID}, {"updated_count", result->UpdatedCount}});
    }
  }
  if (result) {
    tmpl.ValidationResult = orm::RawJSON(result->MarshalJSON());
  } else {
    log_.Warn("驗證結果為空", {{"template_uuid", tmpl.UUID}});
  }
  if (req.Variables) {
    auto reread = repo_->GetByID(tmpl.UUID);
    if (!reread) return core::Unexpected(core::Wrap(reread.error(), "failed to reload template after variable update"));
    reread->ValidationResult = tmpl.ValidationResult;
    tmpl = std::move(*reread);
  }
  InvalidateSidebar("更新");
  return tmpl;
}

// ---------------------------------------------------------------------------
// Delete

core::Status TemplateService::DeleteTemplate(std::string_view id, std::string_view user_id, bool force,
                                             TemplateInUseError* in_use) {
  log_.Info("開始刪除模板",
            {{"template_id", id}, {"user_id", user_id}, {"force_delete", force}, {"operation", "delete_template"}});
  auto tmpl = repo_->GetByID(id);
  if (!tmpl) {
    log_.Error("模板未找到", {{"template_id", id}, {"error", tmpl.error()}});
    return core::Unexpected(tmpl.error());
  }
  if (!config_repo_) return core::Fail("failed to check template usage: configuration repository not set");
  auto used = config_repo_->IsTemplateInUse(id);
  if (!used) return core::Unexpected(core::Wrap(used.error(), "failed to check template usage"));
  if (*used && !force) {
    auto users = config_repo_->GetDevicesUsingTemplate(id);
    if (!users) return core::Unexpected(core::Wrap(users.error(), "template is in use but failed to get device list"));
    if (users->empty()) return core::Fail("template is currently in use by one or more devices and cannot be deleted");
    TemplateInUseError err{tmpl->UUID, tmpl->Name, {}, tmpl->Required};
    for (const auto& d : *users) err.DeviceNames.push_back(d.Name);
    std::string text = err.Text();
    if (in_use != nullptr) *in_use = std::move(err);
    return core::Unexpected(core::Error(kTemplateInUse, std::move(text)));
  }
  // Devices whose association a forced delete removes; the refresh by
  // template finds them no more, so they are rebuilt at the end.
  std::vector<std::string> detached;
  if (*used && force) {
    auto configs = config_repo_->GetConfigsByTemplateUUID(id);
    if (!configs) return core::Unexpected(core::Wrap(configs.error(), "failed to get configs using template"));
    for (const auto& cfg : *configs) {
      auto held = config_repo_->GetConfigTemplates(cfg.ID);
      if (!held) {
        log_.Warn("獲取配置模板失敗", {{"config_id", cfg.ID}, {"error", held.error()}});
        continue;
      }
      std::vector<std::string> remaining;
      for (const auto& t : *held) {
        if (t.UUID != tmpl->UUID) remaining.push_back(t.UUID);
      }
      if (auto st = config_repo_->UpdateTemplates(cfg.DeviceUUID, remaining, repository::kAppliedByUser); !st) {
        log_.Warn("更新配置模板失敗", {{"config_id", cfg.ID},
                                       {"device_uuid", cfg.DeviceUUID},
                                       {"template_uuid", tmpl->UUID},
                                       {"error", st.error()}});
        continue;
      }
      log_.Info("從設備配置中移除模板",
                {{"config_id", cfg.ID}, {"device_uuid", cfg.DeviceUUID}, {"template_uuid", tmpl->UUID}});
      detached.push_back(cfg.DeviceUUID);
    }
  }
  if (auto st = config_repo_->CleanupOrphanedTemplateAssociations(id); !st) {
    return core::Unexpected(core::Wrap(st.error(), "failed to cleanup template associations"));
  }
  if (auto st = repo_->Delete(id); !st) {
    log_.Error("刪除模板失敗", {{"template_uuid", tmpl->UUID}, {"template_name", tmpl->Name}, {"error", st.error()}});
    return st;
  }
  log_.Info("模板已刪除，現在重建受影響設備的配置", {{"template_uuid", tmpl->UUID}, {"template_name", tmpl->Name}});
  std::optional<BatchValidationResult> refreshed;
  if (config_service_) {
    log_.Debug("刪除模板後，更新所有使用此模板的設備校驗和",
               {{"template_uuid", tmpl->UUID}, {"template_name", tmpl->Name}});
    auto [c, st] = config_service_->UpdateChecksumsForTemplate(tmpl->UUID);
    if (st) {
      log_.Info("模板刪除校驗和更新成功", {{"template_uuid", tmpl->UUID},
                                           {"template_name", tmpl->Name},
                                           {"updated_count", c.UpdatedCount},
                                           {"skipped_count", c.SkippedCount}});
      refreshed = std::move(c);
    } else {
      log_.Warn("模板刪除後設備校驗和更新失敗",
                {{"template_uuid", tmpl->UUID}, {"template_name", tmpl->Name}, {"error", st.error()}});
    }
  }
  std::vector<std::string> rebuilt;
  if (refreshed && refreshed->UpdatedDevices) rebuilt = *refreshed->UpdatedDevices;
  if (auto t = rebuildTagMatchedDeviceConfigs(tmpl->UUID, tmpl->Name, tmpl->Tags.text(), "deleted", {}); !t) {
    log_.Warn("重建 tag-matched 設備配置失敗（非致命錯誤）", {{"template_uuid", tmpl->UUID}, {"error", t.error()}});
  } else {
    if (t->UpdatedDevices) rebuilt.insert(rebuilt.end(), t->UpdatedDevices->begin(), t->UpdatedDevices->end());
    if (refreshed && refreshed->UpdatedCount > 0 && t->UpdatedCount > 0) {
      auto merged = MergeValidationResults(std::move(refreshed), *t);
      log_.Info("合併模板刪除的 tag-matched 設備驗證結果", {{"template_uuid", tmpl->UUID},
                                                            {"tag_matched_total", t->UpdatedCount},
                                                            {"total_unique_updated", merged->UpdatedCount}});
    }
  }
  std::vector<std::string> pending;
  for (const auto& d : detached) {
    if (std::find(rebuilt.begin(), rebuilt.end(), d) == rebuilt.end()) pending.push_back(d);
  }
  if (!pending.empty() && config_service_) {
    auto [r, st] =
        config_service_->RebuildDeviceConfiguration(pending, fmt::format("Template '{}' deleted", tmpl->Name));
    if (!st) log_.Warn("重建設備配置失敗", {{"template_uuid", tmpl->UUID}, {"error", st.error()}});
  }
  InvalidateSidebar("刪除");
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Clone, preview, conversion, passthroughs

core::Result<models::Template> TemplateService::CloneTemplate(std::string_view source_id, std::string_view new_name,
                                                              std::string_view user_id) {
  log_.Debug("服務層克隆模板", {{"source_id", source_id}, {"new_name", new_name}, {"user_id", user_id}});
  if (auto existing = repo_->GetByName(new_name); existing) {
    log_.Warn("模板名稱已存在", {{"name", new_name}});
    return core::Fail("template with this name already exists");
  }
  auto clone = repo_->CloneTemplate(source_id, new_name, user_id);
  if (!clone) {
    log_.Error("Repository 層克隆失敗", {{"error", clone.error()}});
    return core::Unexpected(clone.error());
  }
  if (auto types = getConfigTypes(*clone)) clone->ConfigTypes = std::move(*types);
  log_.Info("服務層克隆成功", {{"new_uuid", clone->UUID}, {"required", clone->Required}});
  PropagateNew(*clone, true);
  InvalidateSidebar("克隆");
  return clone;
}

core::Result<json> TemplateService::PreviewTemplate(std::string_view id, const json& context) {
  auto tmpl = repo_->GetByID(id);
  if (!tmpl) return core::Unexpected(tmpl.error());
  pkgtemplate::Renderer renderer;
  auto rendered = renderer.RenderTemplate({tmpl->UUID, tmpl->Name, tmpl->Type, tmpl->Config.text()}, context);
  if (!rendered) return core::Unexpected(rendered.error());
  json parsed = core::ParseJsonOrDiscarded(*rendered);
  if (parsed.is_discarded() || !parsed.is_object()) return core::Fail("rendered configuration is not a JSON object");
  return parsed;
}

core::Result<json> TemplateService::ApplyVariables(const json& config, const json& variables) {
  pkgtemplate::Renderer renderer;
  auto rendered = renderer.RenderTemplate({"", "", "", config.dump()}, variables);
  if (!rendered) return core::Unexpected(rendered.error());
  json parsed = core::ParseJsonOrDiscarded(*rendered);
  if (parsed.is_discarded() || !parsed.is_object()) return core::Fail("rendered configuration is not a JSON object");
  return parsed;
}

core::Result<std::string> TemplateService::ConvertToUCI(const json& config) {
  const auto converter = netjson::NewUCIConverter(default_system_password_);
  auto interfaces = config.find("interfaces");
  if (!config.is_object() || interfaces == config.end() || !interfaces->is_array()) return converter.Convert(config);
  auto strings = [&](const char* key) {
    std::vector<std::string> out;
    auto it = config.find(key);
    if (it == config.end() || !it->is_array()) return out;
    for (const auto& e : *it) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
  };
  std::string a = converter.ProcessInterfacesWithDNS(*interfaces, strings("dns_servers"), strings("dns_search"));
  json rest = config;
  rest.erase("interfaces");
  rest.erase("dns_servers");
  rest.erase("dns_search");
  auto b = converter.Convert(rest);
  if (!b) return core::Unexpected(b.error());
  if (!a.empty() && !b->empty()) return a + "\n" + *b;
  if (b->empty()) return a;
  return *b;
}

core::Result<std::vector<models::Template>> TemplateService::GetDefaultTemplates() {
  return repo_->GetDefaultTemplates();
}
core::Result<std::vector<models::Template>> TemplateService::GetRequiredTemplates() {
  return repo_->GetRequiredTemplates();
}
core::Result<std::vector<std::string>> TemplateService::GetAllTags() { return repo_->GetAllUniqueTags(); }

// ---------------------------------------------------------------------------
// Rule M

std::optional<BatchValidationResult> MergeValidationResults(std::optional<BatchValidationResult> primary,
                                                            const std::optional<BatchValidationResult>& tag_matched) {
  if (!tag_matched || tag_matched->UpdatedCount <= 0) return primary;
  if (!primary) return tag_matched;
  auto& updated = primary->UpdatedDevices;
  if (!updated) updated.emplace();
  if (tag_matched->UpdatedDevices) {
    for (const auto& uuid : *tag_matched->UpdatedDevices) {
      if (std::find(updated->begin(), updated->end(), uuid) == updated->end()) updated->push_back(uuid);
    }
  }
  primary->UpdatedCount = static_cast<int>(updated->size());
  primary->SkippedCount += tag_matched->SkippedCount;
  return primary;
}

}  // namespace qelvar::services
