// ConfigService: the layered merge that turns everything applying to one
// device into its effective NetJSON document, with what each layer changed
// and which paths several layers set.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/services/configuration/config_service.h"
#include "internal/services/configuration/config_text.h"
#include "pkg/netjson/document.h"
#include "pkg/netjson/uci_converter.h"
#include "platform/core/json_writer.h"

namespace qelvar::services {

using logger::F;
using nlohmann::json;

// One layer of the stack.
struct ConfigService::Layer {
  // Higher numbers merge first, so a layer with a lower number has the last word on a path both
  // set.
  int Priority = 0;
  std::string LayerType;
  // Empty for a group's custom config, which has no template behind it; the merge loop picks its
  // way of filling placeholders by this.
  std::string TemplateUUID;
  std::string TemplateName;
  std::string Config;  // JSON text
  // Breaks ties inside one priority: the lower order merges first and can be overridden by the
  // higher one.
  int Order = 0;
  core::TimePoint CreatedAt{};
};

namespace {

// These numbers are the merge order read downwards: required templates (7) form the base and
// device templates (2) come last of the layers. The device's own custom config is reported with
// priority 1 and merged after all of them.
constexpr int kRequired = 7;
constexpr int kDefault = 6;
constexpr int kTagMatched = 5;
constexpr int kGroup = 3;
constexpr int kDevice = 2;

std::string JoinNames(const std::vector<models::Template>& list) {
  std::string out;
  for (const auto& t : list) out += (out.empty() ? "" : ", ") + t.Name;
  return out;
}

// A template variable's default in its declared type; nullopt when it does not parse.
std::optional<json> ConvertDefault(std::string_view type, const std::string& text) {
  if (type == "number") {
    // strtod skips leading blanks, and for empty text it would return 0 with end at the start,
    // which the whole-text check below would accept. Both are refused here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The whole text must be used up: "1.5x" stops at the x and gives nullopt.
    if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
    return json(d);
  }
  if (type == "boolean") {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (text == t) return json(true);
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (text == f) return json(false);
    }
    // Other spellings, such as "yes", do not count as a boolean.
    return std::nullopt;
  }
  if (type == "integer") {
    std::string_view digits = text;
    // from_chars takes a minus sign but no plus sign, so "+5" is read as "5".
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Text left over, as in "12.5" where parsing stops at the dot, is refused, and so is a value
    // outside 64 bits.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return json(v);
  }
  // A type other than the three above keeps its default as a string, so this path cannot fail.
  return json(text);
}

// A document as an object; nullopt for anything that is not one.
std::optional<json> AsObject(std::string_view text) {
  auto parsed = netjson::ParseDocument(text);
  if (!parsed) return std::nullopt;
  // A null document counts as an empty object, while an array or a scalar is refused.
  if (parsed->is_null()) return json::object();
  if (!parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Turns a document into a map from path to leaf value.
// {"general":{"hostname":"ap1"},"interfaces":[{"name":"lan"}]} gives general.hostname and
// interfaces[0].name. Empty objects and empty arrays have no leaf and so leave no entry.
void Flatten(const json& v, const std::string& path, std::map<std::string, json>& out) {
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      const std::string child = path.empty() ? key : path + "." + key;
      if (member.is_array()) {
        for (size_t i = 0; i < member.size(); ++i) {
          const std::string item_path = fmt::format("{}[{}]", child, i);
          if (member[i].is_object()) {
            Flatten(member[i], item_path, out);
          } else {
            out[item_path] = member[i];  // an array inside an array is one leaf
          }
        }
      } else {
        Flatten(member, child, out);
      }
    }
    return;
  }
  out[path] = v;
}

}  // namespace

// The generation given here is the one that kept answers belong to; Kept compares the current one
// with it before storing anything.
SharedRenderingInputs::SharedRenderingInputs(repository::TemplateRepository& templates,
                                             repository::DeviceRepository& devices,
                                             repository::ConfigRepository& configs, int64_t generation)
    : templates_(templates), devices_(devices), configs_(configs), generation_(generation) {}

// Returns the kept answer for the key, or runs read and stores its result if the generation still
// matches. The caller gets the value it read even when it cannot be kept.
template <typename T, typename Read>
Result<T> SharedRenderingInputs::Kept(std::map<std::string, Result<T>>& kept, const std::string& key, Read read) {
  {
    // The lock covers the lookup and not the read, so a slow query does not hold up other callers.
    // Two callers may therefore read the same key at once.
    std::lock_guard lock(mu_);
    if (auto it = kept.find(key); it != kept.end()) return it->second;
  }
  Result<T> value = read();
  // Kept only when nothing shared has changed since the generation: every
  // writer of a shared input moves it in the writing statement, so a read
  // followed by an unchanged generation saw the inputs as they were then.
  // A failure other than a missing row may pass and is not kept.
  const bool keepable = value || core::Is(value.error(), core::kRecordNotFound);
  // This check must follow the read. With generation 5, a change made during the read shows up
  // here as 6; the answer then goes to this caller alone and the object is marked stale. A
  // generation that cannot be read is treated the same way.
  auto now = configs_.GetSharedInputsGeneration();
  if (!now || *now != generation_) {
    stale_ = true;
    return value;
  }
  if (!keepable) return value;
  std::lock_guard lock(mu_);
  // If another caller stored the key in the meantime, emplace leaves that entry alone and its
  // value is returned.
  return kept.emplace(key, std::move(value)).first->second;
}

Result<models::Template> SharedRenderingInputs::TemplateByID(const std::string& uuid) {
  return Kept(by_id_, uuid, [&] { return templates_.GetByID(uuid); });
}

Result<std::vector<models::Template>> SharedRenderingInputs::RequiredTemplates() {
  // The list queries share one map, so the fixed words and prefixes in their keys are what keeps
  // them apart.
  return Kept(lists_, "required", [&] { return templates_.GetRequiredTemplates(); });
}

Result<std::vector<models::Template>> SharedRenderingInputs::DefaultTemplates() {
  return Kept(lists_, "default", [&] { return templates_.GetDefaultTemplates(); });
}

Result<std::vector<models::Template>> SharedRenderingInputs::TemplatesByTags(const std::vector<std::string>& tags) {
  std::string key = "tags";
  // The length in front of each tag makes the key unambiguous whatever characters a tag holds:
  // {"ab","c"} becomes "tags", "2:ab" and "1:c" on separate lines. The same tags in another order
  // make a different key.
  for (const std::string& t : tags) key += fmt::format("\n{}:{}", t.size(), t);
  return Kept(lists_, key, [&] { return templates_.GetTemplatesByTags(tags); });
}

Result<std::vector<models::Template>> SharedRenderingInputs::GroupTemplates(const std::string& group_uuid) {
  return Kept(lists_, "group\n" + group_uuid, [&] { return devices_.GetGroupTemplates(group_uuid); });
}

Result<models::DeviceGroup> SharedRenderingInputs::Group(const std::string& group_uuid) {
  return Kept(groups_, group_uuid, [&] { return devices_.GetGroupByUUID(group_uuid); });
}

Result<models::Template> ConfigService::TemplateFor(const PreviewConfigDetailedRequest& req, const std::string& uuid) {
  return req.Shared != nullptr ? req.Shared->TemplateByID(uuid) : template_repo_->GetByID(uuid);
}

// Builds the variable map from weakest to strongest source, later writes replacing earlier ones:
// stored defaults, the template's declared defaults, the context, then the variables. With vlan 10
// in the context and 20 in the variables, the result holds 20.
json ConfigService::mergeTemplateContext(std::string_view stored_defaults, const orm::JSON& variables,
                                         const orm::JSON& context, const models::Template* tmpl) {
  json out = json::object();
  if (!stored_defaults.empty()) {
    // Stored defaults that are not an object are passed over, leaving the map empty at this point.
    if (auto defaults = AsObject(stored_defaults)) out = std::move(*defaults);
  }
  if (tmpl != nullptr) {
    for (const auto& v : tmpl->Variables) {
      if (v.Key.empty() || v.Default.empty()) continue;
      // A default that does not parse in its type writes nothing, so a stored default under the
      // same key survives.
      if (auto converted = ConvertDefault(v.Type, v.Default)) out[v.Key] = std::move(*converted);
    }
  }
  for (const orm::JSON* side : {&context, &variables}) {
    if (!side->has_value()) continue;
    for (const auto& [key, value] : side->get().items()) out[key] = value;
  }
  return out;
}

// Compares the two documents leaf by leaf. From {"a":1,"c":3} to {"a":2,"b":4} it reports a as
// overridden from 1 to 2, b as new without an old value, and c as removed. New and changed paths
// come first, then removed ones, both groups in the string order of their paths.
std::vector<ConfigChange> ConfigService::detectChanges(const json& before, const json& after) {
  std::map<std::string, json> old_paths;
  std::map<std::string, json> new_paths;
  Flatten(before, "", old_paths);
  Flatten(after, "", new_paths);
  std::vector<ConfigChange> changes;
  for (const auto& [path, value] : new_paths) {
    auto it = old_paths.find(path);
    if (it == old_paths.end()) {
      changes.push_back({path, std::nullopt, core::ToJson(value), false});
    } else if (it->second != value) {
      changes.push_back({path, core::ToJson(it->second), core::ToJson(value), true});
    }
  }
  for (const auto& [path, value] : old_paths) {
    // A removed path carries the JSON text null as its new value, so it can be written out like
    // any other value.
    if (!new_paths.contains(path)) changes.push_back({path, core::ToJson(value), "null", true});
  }
  return changes;
}

// Gives no layer when the group cannot be read or has no custom config. The priority is the
// caller's choice, because the two gathering methods rank this layer differently.
std::optional<ConfigService::Layer> ConfigService::GroupCustomLayer(const std::string& group_uuid, int priority,
                                                                    SharedRenderingInputs* shared) {
  auto group = shared != nullptr ? shared->Group(group_uuid) : device_repo_->GetGroupByUUID(group_uuid);
  if (!group || !group->Config.has_value() || group->Config.get().empty()) return std::nullopt;
  Layer l;
  l.Priority = priority;
  l.LayerType = "group_custom";
  l.TemplateName = fmt::format("Group {} Custom Config", group->Name);
  l.Config = core::ToJson(group->Config.get());
  // Puts the layer behind templates of the same priority with an order below 999, so the group's
  // own settings override theirs.
  l.Order = 999;
  l.CreatedAt = group->UpdatedAt;
  log_.Info("添加群組自定義配置", {F("group_uuid", group_uuid), F("group_name", group->Name),
                                   F("config_size", static_cast<int64_t>(l.Config.size()))});
  return l;
}

// The order is passed in instead of being taken from the template: required, default and
// tag-matched layers all use 0, which leaves the creation time to decide among them, older first.
ConfigService::Layer ConfigService::TemplateLayer(const models::Template& t, int priority, std::string type,
                                                  int order) {
  Layer l;
  l.Priority = priority;
  l.LayerType = std::move(type);
  l.TemplateUUID = t.UUID;
  l.TemplateName = t.Name;
  l.Config = t.Config.text();
  l.Order = order;
  l.CreatedAt = t.CreatedAt;
  return l;
}

// Adds templates that match the device's tags, without repeating ones that other steps supply.
// With device_context set it compares against the layers gathered so far, so the caller must run
// it after the rest. A failed query is logged and adds no layer.
void ConfigService::AddTagMatched(const models::Device& device, std::vector<Layer>& layers, bool device_context,
                                  SharedRenderingInputs* shared) {
  const std::vector<std::string> tags = text::SplitFields(device.Tags);
  if (tags.empty()) return;
  const json tag_list = tags;
  const std::string suffix = device_context ? " (UseDeviceContext)" : "";
  log_.Info("查找與設備 tags 匹配的模板" + suffix, {F("device_uuid", device.UUID), F("device_name", device.Name),
                                                    F("device_tags", tag_list), F("device_tags_raw", device.Tags)});
  auto matched = shared != nullptr ? shared->TemplatesByTags(tags) : template_repo_->GetTemplatesByTags(tags);
  if (!matched) {
    log_.Error("查詢 tag 匹配模板失敗", {F("device_uuid", device.UUID), F("error", matched.error())});
    if (!device_context)
      log_.Warn("查找與 tags 匹配的模板失敗", {F("device_uuid", device.UUID), F("error", matched.error())});
    return;
  }
  if (matched->empty()) {
    if (log_.IsLevelEnabled(logger::Level::kDebug)) {
      log_.Debug("未找到與 tags 匹配的模板" + suffix, {F("device_uuid", device.UUID), F("device_tags", tag_list)});
    }
    return;
  }
  std::vector<models::Template> added;
  for (const models::Template& t : *matched) {
    bool skip = false;
    if (device_context) {
      // layers grows inside this loop, so a template listed twice in the query result is also
      // added once.
      skip = std::any_of(layers.begin(), layers.end(), [&](const Layer& l) { return l.TemplateUUID == t.UUID; });
    } else {
      // GatherExplicit adds required and default templates itself, so their flags are enough to
      // leave them out here.
      skip = t.Required || t.Default;
    }
    if (skip) continue;
    layers.push_back(TemplateLayer(t, kTagMatched, "tag_matched", 0));
    added.push_back(t);
  }
  if (!added.empty()) {
    log_.Info("添加 tag 匹配的模板" + suffix, {F("device_uuid", device.UUID), F("templates", JoinNames(added)),
                                               F("count", static_cast<int64_t>(added.size()))});
  }
}

// Collects the layers for a device from what is stored about it, with values in the request taking
// precedence, and puts the device's own config text in custom. The order of the pushes matters for
// the tag step at the end; the caller sorts the layers afterwards.
void ConfigService::GatherDeviceContext(const PreviewConfigDetailedRequest& req, const models::Device& device,
                                        std::vector<Layer>& layers, std::string& custom) {
  // Owns a record fetched here, and record may point into it, so it has to live as long as that
  // pointer is used.
  std::optional<repository::ConfigRecord> read;
  const repository::ConfigRecord* record = req.StoredRecord;
  if (record == nullptr) {
    if (auto found = config_repo_->GetByDeviceUUID(req.DeviceUUID)) {
      read = std::move(*found);
      record = &*read;
    }
  }

  // Device templates: the request's list, else the stored one.
  std::vector<models::Template> device_templates;
  // A list that is present but empty still replaces the stored one, which means no device
  // templates.
  if (req.TemplateUUIDs) {
    log_.Debug("使用請求中提供的模板 UUIDs",
               {F("device_uuid", req.DeviceUUID), F("template_uuids", json(*req.TemplateUUIDs)),
                F("template_count", static_cast<int64_t>(req.TemplateUUIDs->size()))});
    for (size_t i = 0; i < req.TemplateUUIDs->size(); ++i) {
      auto t = TemplateFor(req, (*req.TemplateUUIDs)[i]);
      if (!t) continue;
      // The position in the request is the merge order. A template that cannot be loaded leaves a
      // gap: if the second of three is missing, the others keep 0 and 2.
      t->Order = static_cast<int>(i);
      device_templates.push_back(std::move(*t));
    }
  } else if (record) {
    log_.Debug("從數據庫加載設備模板", {F("device_uuid", req.DeviceUUID), F("config_id", record->ID)});
    device_templates = record->Templates;
  }
  for (models::Template& t : device_templates) {
    // A template with an empty body is loaded again by its UUID, and stays as it is if that fails.
    // This comes before the flag test, so the test sees the flags of the loaded row.
    if (text::EmptyDocument(t.Config.text())) {
      if (auto fresh = TemplateFor(req, t.UUID)) t = std::move(*fresh);
    }
    // Adding these here as well would merge them a second time at priority 2, over the group and
    // tag layers.
    if (t.Required || t.Default) {
      log_.Debug(
          "跳過 required/default 模板，將以正確優先級添加",
          {F("template_uuid", t.UUID), F("template_name", t.Name), F("required", t.Required), F("default", t.Default)});
      continue;
    }
    layers.push_back(TemplateLayer(t, kDevice, "device", t.Order));
  }

  // The device's group as it is now: a membership change shows in the next
  // download whether or not the stored record has followed it yet.
  const std::string& group_uuid = device.Group;
  if (group_uuid.empty()) {
    log_.Debug("設備沒有群組 UUID", {F("device_uuid", req.DeviceUUID), F("group_uuid", group_uuid)});
  } else {
    log_.Debug("設備屬於群組", {F("device_uuid", req.DeviceUUID), F("group_uuid", group_uuid)});
    auto group_templates =
        req.Shared != nullptr ? req.Shared->GroupTemplates(group_uuid) : device_repo_->GetGroupTemplates(group_uuid);
    if (!group_templates) {
      log_.Warn("獲取群組模板失敗", {F("group_uuid", group_uuid), F("error", group_templates.error())});
    } else {
      for (const models::Template& t : *group_templates) layers.push_back(TemplateLayer(t, kGroup, "group", t.Order));
      if (!group_templates->empty()) {
        log_.Debug("找到群組模板", {F("group_uuid", group_uuid), F("templates", JoinNames(*group_templates)),
                                    F("count", static_cast<int64_t>(group_templates->size()))});
      }
    }
    // Ranked with the device templates and not with the group's: at priority 2 and order 999 it
    // merges after the group templates and after device templates of lower order.
    if (auto l = GroupCustomLayer(group_uuid, kDevice, req.Shared)) layers.push_back(std::move(*l));
  }

  // The request's config replaces the stored one as a whole; the two are not merged. With neither,
  // custom stays empty and the caller skips that step.
  if (!req.DeviceConfig.empty()) {
    custom = req.DeviceConfig;
  } else if (record && !text::EmptyDocument(record->Config.text())) {
    custom = record->Config.text();
  }

  auto required = req.Shared != nullptr ? req.Shared->RequiredTemplates() : template_repo_->GetRequiredTemplates();
  if (required) {
    for (const models::Template& t : *required) layers.push_back(TemplateLayer(t, kRequired, "required", 0));
    log_.Info("添加必需模板 (UseDeviceContext)", {F("count", static_cast<int64_t>(required->size()))});
  }
  auto defaults = req.Shared != nullptr ? req.Shared->DefaultTemplates() : template_repo_->GetDefaultTemplates();
  if (defaults) {
    for (const models::Template& t : *defaults) {
      // A template flagged both ways is already in as required.
      if (t.Required) continue;
      layers.push_back(TemplateLayer(t, kDefault, "default", 0));
    }
    log_.Info("添加默認模板 (UseDeviceContext)", {F("count", static_cast<int64_t>(defaults->size()))});
  }
  // Has to stay last, since it skips templates by looking at the layers gathered above.
  AddTagMatched(device, layers, /*device_context=*/true, req.Shared);
}

// Builds the stack from the request's template list plus the shared layers. The device contributes
// its tags and its group's custom config; its stored record and the group's templates are not
// consulted.
void ConfigService::GatherExplicit(const PreviewConfigDetailedRequest& req, const models::Device& device,
                                   std::vector<Layer>& layers) {
  if (auto required = template_repo_->GetRequiredTemplates()) {
    for (const models::Template& t : *required) layers.push_back(TemplateLayer(t, kRequired, "required", 0));
  }
  if (auto defaults = template_repo_->GetDefaultTemplates()) {
    for (const models::Template& t : *defaults) {
      if (!t.Required) layers.push_back(TemplateLayer(t, kDefault, "default", 0));
    }
  }
  AddTagMatched(device, layers, /*device_context=*/false, req.Shared);
  if (!device.Group.empty()) {
    // At priority 3 the group's config merges before the request's templates, which can override
    // it. GatherDeviceContext ranks it at 2 instead.
    if (auto l = GroupCustomLayer(device.Group, kGroup, req.Shared)) layers.push_back(std::move(*l));
  }
  if (req.TemplateUUIDs) {
    for (size_t k = 0; k < req.TemplateUUIDs->size(); ++k) {
      auto t = TemplateFor(req, (*req.TemplateUUIDs)[k]);
      // Required and default templates were added above, so naming one in the request does not add
      // it again at device priority. Skipped entries still use up their position.
      if (!t || t->Required || t->Default) continue;
      layers.push_back(TemplateLayer(*t, kDevice, "device", static_cast<int>(k)));
    }
  }
}

// Gathers the layers, sorts them, then for each one fills placeholders, merges it into current and
// records what changed. The custom config goes through the same steps last, and the result is
// converted to UCI on request. A failed substitution, merge or conversion ends the call with an
// error and no partial result.
Result<PreviewConfigDetailedResponse> ConfigService::PreviewConfigurationDetailed(
    const PreviewConfigDetailedRequest& req) {
  auto device =
      req.StoredDevice != nullptr ? Result<models::Device>(*req.StoredDevice) : device_repo_->GetByUUID(req.DeviceUUID);
  if (!device) return core::Fail(core::Wrap(device.error(), "device not found"));

  std::vector<Layer> layers;
  std::string custom;
  if (req.UseDeviceContext) {
    GatherDeviceContext(req, *device, layers, custom);
  } else {
    GatherExplicit(req, *device, layers);
    custom = req.DeviceConfig;
  }
  if (!layers.empty()) {
    json summary = json::object();
    // Counts layers per type for the log; value() supplies 0 the first time a type is met.
    for (const Layer& l : layers) summary[l.LayerType] = summary.value(l.LayerType, 0) + 1;
    log_.Info("配置層匯總", {F("device_uuid", req.DeviceUUID), F("total_layers", static_cast<int64_t>(layers.size())),
                             F("summary", summary)});
  }

  // Sets the merge order, with later layers overriding earlier ones: priority from high to low,
  // then order, then creation time from low to high. The UUID settles equal times, so the outcome
  // does not hang on the order in which a query returned its rows.
  std::stable_sort(layers.begin(), layers.end(), [](const Layer& a, const Layer& b) {
    if (a.Priority != b.Priority) return a.Priority > b.Priority;
    if (a.Order != b.Order) return a.Order < b.Order;
    if (a.CreatedAt == b.CreatedAt) return a.TemplateUUID < b.TemplateUUID;
    return a.CreatedAt < b.CreatedAt;
  });

  // Holds what the request supplies. Template defaults are added per layer below, so one
  // template's defaults do not reach another.
  const json context = mergeTemplateContext("", req.Variables, req.Context, nullptr);
  PreviewConfigDetailedResponse res;
  json current = json::object();
  struct Source {
    std::string uuid, name, value;
    int order = 0;
  };
  // For each leaf path, the layers that changed it so far, in merge order.
  std::map<std::string, std::vector<Source>> sources;

  for (Layer& layer : layers) {
    // Placeholders are filled only for a template that declares variables,
    // so a template without any keeps them as written.
    if (!layer.TemplateUUID.empty()) {
      auto tmpl = TemplateFor(req, layer.TemplateUUID);
      if (tmpl && !tmpl->Variables.empty()) {
        json layer_context = context;
        for (const auto& v : tmpl->Variables) {
          // A value from the request wins over the template's default.
          if (v.Key.empty() || v.Default.empty() || layer_context.contains(v.Key)) continue;
          // A default that does not parse becomes null here, so the key is still present during
          // substitution.
          layer_context[v.Key] = ConvertDefault(v.Type, v.Default).value_or(json());
        }
        // Text that is not an object skips substitution and goes to the merge unchanged.
        if (auto obj = AsObject(layer.Config)) {
          auto rendered = renderer_->ApplyTemplateVariables(*obj, layer_context);
          if (!rendered) {
            return core::Fail(core::Wrap(rendered.error(),
                                         fmt::format("variable substitution failed for layer {}", layer.LayerType)));
          }
          if (rendered->is_object()) layer.Config = core::ToJson(*rendered);
        }
      }
    } else if (!context.empty()) {
      // Reached by layers without a template. They declare no variables, so placeholders are
      // filled from the request alone, and left as written when it supplies none.
      if (auto obj = AsObject(layer.Config)) {
        auto rendered = renderer_->ApplyTemplateVariables(*obj, context);
        if (!rendered) {
          return core::Fail(
              core::Wrap(rendered.error(), fmt::format("variable substitution failed for layer {}", layer.LayerType)));
        }
        if (rendered->is_object()) layer.Config = core::ToJson(*rendered);
      }
    }
    auto merged = mergeConfigs(core::ToJson(current), layer.Config);
    if (!merged)
      return core::Fail(core::Wrap(merged.error(), fmt::format("merge failed at layer {}", layer.LayerType)));
    // Relies on mergeConfigs returning text that ParseDocument accepts.
    json after = *netjson::ParseDocument(*merged);
    // Must run before current is replaced, as it needs the state without this layer.
    std::vector<ConfigChange> changes = detectChanges(current, after);
    current = std::move(after);
    for (const ConfigChange& ch : changes) {
      std::vector<Source>& list = sources[ch.Path];
      // The first layer to set a path causes no conflict. If three layers set a hostname to a, b
      // and c in turn, the second adds a conflict listing a and b, and the third adds another
      // listing all three. A layer repeating the current value makes no change and so no conflict.
      if (!list.empty()) {
        pkgtemplate::MergeConflict conflict;
        conflict.path = ch.Path;
        for (const Source& s : list) conflict.templates.push_back({s.uuid, s.name, s.order, s.value});
        conflict.templates.push_back({layer.TemplateUUID, layer.TemplateName, layer.Order, ch.NewValue});
        conflict.resolved_value = ch.NewValue;
        conflict.resolution_type = "priority_override";
        res.Conflicts.push_back(std::move(conflict));
      }
      list.push_back({layer.TemplateUUID, layer.TemplateName, ch.NewValue, layer.Order});
    }
    if (!changes.empty())
      res.MergeSteps.push_back({layer.LayerType, layer.TemplateName, layer.Priority, std::move(changes)});
    // Listed even when the layer changed nothing, unlike the merge steps above.
    res.AppliedTemplates.push_back({layer.TemplateUUID, layer.TemplateName, layer.LayerType + " layer template",
                                    layer.LayerType, layer.Order, layer.Priority});
  }

  if (!custom.empty()) {
    // The custom config declares no variables, so without values from the request its placeholders
    // stay as written.
    if (!context.empty()) {
      if (auto obj = AsObject(custom)) {
        auto rendered = renderer_->ApplyTemplateVariables(*obj, context);
        if (!rendered)
          return core::Fail(core::Wrap(rendered.error(), "variable substitution failed for device config"));
        if (rendered->is_object()) custom = core::ToJson(*rendered);
      }
    }
    auto merged = mergeConfigs(core::ToJson(current), custom);
    if (!merged) return core::Fail(core::Wrap(merged.error(), "device config merge failed"));
    json after = *netjson::ParseDocument(*merged);
    std::vector<ConfigChange> changes = detectChanges(current, after);
    current = std::move(after);
    for (const ConfigChange& ch : changes) {
      auto it = sources.find(ch.Path);
      // A path with fewer than two sources has no conflict entry to update. Overriding a single
      // layer's value is thus shown as a merge step but not as a conflict.
      if (it == sources.end() || it->second.size() < 2) continue;
      for (auto& conflict : res.Conflicts) {
        if (conflict.path != ch.Path) continue;
        conflict.resolved_value = ch.NewValue;
        conflict.resolution_type = "custom_override";
        break;
      }
    }
    // Priority 1 continues the scale below the device layers' 2, matching its place at the end of
    // the merge.
    if (!changes.empty()) res.MergeSteps.push_back({"custom", "Device Custom Config", 1, std::move(changes)});
    res.AppliedTemplates.push_back(
        {"device-custom-config", "Device Custom Config", "User customized configuration", "custom", 0, 1});
  }

  res.NetJSONConfig = core::ToJson(current);
  if (req.ConvertToUCI) {
    auto uci = netjson::NewUCIConverter(default_system_password_).Convert(current);
    if (!uci) return core::Fail(core::Wrap(uci.error(), "UCI conversion failed"));
    res.UCIConfig = std::move(*uci);
  }
  res.HasConflicts = !res.Conflicts.empty();
  return res;
}

// Conflicts and applied templates are written even when empty, while the UCI text and the merge
// steps are left out if there are none.
std::string PreviewConfigDetailedResponse::MarshalJSON() const {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  // Raw inserts the text as it is, so it must already be valid JSON; PreviewConfigurationDetailed
  // fills it from a parsed document.
  w.Key("netjson_config").Raw(NetJSONConfig);
  if (!UCIConfig.empty()) w.Key("uci_config").String(UCIConfig);
  w.Key("conflicts").BeginArray();
  for (const auto& c : Conflicts) w.Raw(c.MarshalJSON());
  w.EndArray();
  w.Key("has_conflicts").Bool(HasConflicts);
  w.Key("applied_templates").BeginArray();
  for (const auto& a : AppliedTemplates) {
    w.BeginObject();
    w.Key("id").String(a.ID).Key("name").String(a.Name).Key("description").String(a.Description);
    w.Key("type").String(a.Type).Key("order").Int(a.Order).Key("priority").Int(a.Priority);
    w.EndObject();
  }
  w.EndArray();
  if (!MergeSteps.empty()) {
    w.Key("merge_steps").BeginArray();
    for (const auto& s : MergeSteps) {
      w.BeginObject();
      w.Key("layer").String(s.Layer).Key("template_name").String(s.TemplateName).Key("priority").Int(s.Priority);
      w.Key("changes").BeginArray();
      for (const auto& ch : s.Changes) {
        w.BeginObject();
        w.Key("path").String(ch.Path);
        // Left out for a path that did not exist before, which tells it apart from one whose old
        // value was null. Both values are JSON text already, and String would quote them a second
        // time.
        if (ch.OldValue) w.Key("old_value").Raw(*ch.OldValue);
        w.Key("new_value").Raw(ch.NewValue).Key("was_overridden").Bool(ch.WasOverridden);
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

}  // namespace qelvar::services
