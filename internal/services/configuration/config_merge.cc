// ConfigService: the NetJSON deep merge of one layer over the document built
// so far. The overlay wins, except for the lists whose items carry an identity
// (replaced item by item), a few lists of plain strings (united), and the
// "general" and "firewall" sections (shallow rules of their own).
//
// Not the template merger of pkg/template, which reports conflicts between
// templates with rules of its own: the two are kept apart on purpose.
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/services/configuration/config_service.h"
#include "pkg/netjson/document.h"
#include "platform/core/json_writer.h"

namespace qelvar::services {
namespace {

using nlohmann::json;

// The keyed lists and the identity field of their items.
std::string_view IdentityOf(std::string_view key) {
  if (key == "interfaces" || key == "radios" || key == "switch" || key == "led") return "name";
  if (key == "files") return "path";
  if (key == "routes") return "destination";
  if (key == "dns_servers") return "address";
  return {};
}

// The string items of both lists, base first, each at its first appearance;
// other items are dropped.
json StringUnion(const json& base, const json& overlay) {
  json out = json::array();
  for (const json* side : {&base, &overlay}) {
    for (const json& item : *side) {
      if (!item.is_string()) continue;
      bool seen = false;
      for (const json& o : out) seen = seen || o == item;
      if (!seen) out.push_back(item);
    }
  }
  return out;
}

Result<json> ParseObject(const std::optional<std::string>& text) {
  if (!text) return json::object();
  auto parsed = netjson::ParseDocument(*text);
  if (!parsed) return core::Fail(parsed.error());
  if (parsed->is_null()) return json::object();
  if (!parsed->is_object()) {
    return core::Fail(
        core::Error(core::kInvalidArgument,
                    fmt::format("json: cannot unmarshal {} into a configuration object", parsed->type_name())));
  }
  return std::move(*parsed);
}

}  // namespace

json ConfigService::mergeKeyedArrays(const json& base, const json& overlay, std::string_view identity) {
  const auto id_of = [&identity](const json& item) -> const json* {
    if (!item.is_object()) return nullptr;
    auto it = item.find(identity);
    return it != item.end() && it->is_string() ? &*it : nullptr;
  };
  json out = json::array();
  std::vector<std::string> known;  // identities of the base's items
  for (const json& item : base) {
    const json* id = id_of(item);
    if (id == nullptr) continue;
    out.push_back(item);
    known.push_back(id->get<std::string>());
  }
  for (const json& item : overlay) {
    const json* id = id_of(item);
    if (id == nullptr) continue;
    const std::string& name = id->get_ref<const std::string&>();
    bool replaced = false;
    for (size_t i = 0; i < known.size() && !replaced; ++i) {
      if (known[i] != name) continue;
      out[i] = item;  // whole: members only the base item had are gone
      replaced = true;
    }
    // A new identity is not noted: a second overlay item with it is appended too.
    if (!replaced) out.push_back(item);
  }
  return out;
}

json ConfigService::mergeGeneralConfig(const json& base, const json& overlay) {
  json out = base;
  for (const auto& [key, value] : overlay.items()) {
    auto it = out.find(key);
    if ((key == "ntp_servers" || key == "ssh_keys") && it != out.end() && it->is_array() && value.is_array()) {
      *it = StringUnion(*it, value);
    } else {
      out[key] = value;
    }
  }
  return out;
}

json ConfigService::mergeFirewallConfig(const json& base, const json& overlay) {
  json out = base;
  for (const auto& [key, value] : overlay.items()) {
    auto it = out.find(key);
    const bool both_lists = it != out.end() && it->is_array() && value.is_array();
    if ((key == "rules" || key == "forwards") && both_lists) {
      for (const json& item : value) it->push_back(item);  // duplicates kept
    } else if (key == "zones" && both_lists) {
      *it = mergeKeyedArrays(*it, value, "name");
    } else {
      out[key] = value;
    }
  }
  return out;
}

json ConfigService::deepMerge(const json& base, const json& overlay) {
  json out = base;
  for (const auto& [key, value] : overlay.items()) {
    auto it = out.find(key);
    if (it == out.end()) {
      out[key] = value;
      continue;
    }
    json& current = *it;
    if (current.is_object() && value.is_object()) {
      if (key == "general") {
        current = mergeGeneralConfig(current, value);
      } else if (key == "firewall") {
        current = mergeFirewallConfig(current, value);
      } else {
        current = deepMerge(current, value);
      }
    } else if (current.is_array() && value.is_array() && !IdentityOf(key).empty()) {
      current = mergeKeyedArrays(current, value, IdentityOf(key));
    } else if (current.is_array() && value.is_array() && key == "dns_resolvers") {
      current = StringUnion(current, value);
    } else {
      current = value;
    }
  }
  return out;
}

Result<std::string> ConfigService::mergeConfigs(const std::optional<std::string>& base,
                                                const std::optional<std::string>& overlay) {
  auto b = ParseObject(base);
  if (!b) return core::Fail(b.error());
  auto o = ParseObject(overlay);
  if (!o) return core::Fail(o.error());
  return core::ToJson(deepMerge(*b, *o));
}

}  // namespace qelvar::services
