/*
 * Decides whether a Wi-Fi configuration fits what a device can do and gathers the findings into a
 * result. Rules come from the first rules file found or, if there is none, from a built-in table;
 * ValidateConfiguration takes a snapshot of them, loads the device and its capabilities, and runs
 * the rules in order. A device whose capabilities cannot be fetched is held to fixed default
 * limits instead. Joining a group uses separate checks for 6 GHz and wide channels and does not
 * read the rules. The mutex guards the rule set pointer and the loaded flag.
 */
#include "internal/services/configuration/capability_validator.h"

#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/module_logger.h"
#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"
#include "platform/core/yaml_syntax.h"

namespace qelvar::services {

using nlohmann::json;

// One check: kind picks the comparison in Run::Execute, and the two paths say which values are
// compared. The name is more than a label, because ValueInList and ValueLteLimit test it to choose
// messages and to skip channel 0, so renaming a rule in a rules file changes how it behaves.
struct Rule {
  std::string name;
  std::string description;
  std::string path_in_config;
  std::string path_in_capability;
  std::string kind;
  json config_value;  // null when absent
  std::string severity;
};

struct RuleSet {
  std::vector<Rule> rules;
};

namespace {

using logger::F;
using models::CapabilityValidationError;
using models::ValidationResult;
using models::ValidationWarning;

const logger::Logger& ValidatorLog() {
  static const logger::Logger log =
      logger::NewModuleLogger({.module = "capability.validator", .global_level = "DEBUG"});
  return log;
}

// The table is built once, on the first call, and later calls share the same pointer. Each
// built-in rule has severity error, and kinds that need no reference value pass null for it.
std::shared_ptr<const RuleSet> DefaultRules() {
  static const std::shared_ptr<const RuleSet> rules = [] {
    auto r = std::make_shared<RuleSet>();
    auto add = [&](const char* name, const char* description, const char* config_path, const char* cap_path,
                   const char* kind, json value) {
      r->rules.push_back({name, description, config_path, cap_path, kind, std::move(value), "error"});
    };
    add("channel_in_supported_list", "Check if the configured channel is in the list supported by the AP",
        "radios[].channel", "radios[].channels", "value_in_list", nullptr);
    add("bandwidth_supported", "Check whether the configured bandwidth is supported by the AP",
        "radios[].channel_width", "radios[].bandwidth_supported_mhz", "value_in_list", nullptr);
    add("wpa3_required", "If the configuration requires WPA3, the AP must support", "interfaces[].encryption",
        "security.wpa3_sae", "if_config_requires_then_capability_true", "sae");
    add("wifi6e_required", "If the configuration requires Wi-Fi 6E (6GHz), the AP must support", "radios[].band",
        "radios[].band", "if_value_equals_then_exists", "6G");
    add("wifi7_320mhz", "If the configuration requires 320MHz (Wi-Fi7), the AP must support", "radios[].bandwidth",
        "radios[].eht.320mhz", "if_value_equals_then_capability_true", 320);
    add("wifi_2g_band", "If the configuration requires 2.4GHz, the AP must support", "radios[].band", "radios[].band",
        "if_value_equals_then_exists", "2G");
    add("wifi_5g_band", "If the configuration requires 5GHz, the AP must support", "radios[].band", "radios[].band",
        "if_value_equals_then_exists", "5G");
    add("eirp_within_limit", "Check whether the configured EIRP is less than or equal to the AP support limit",
        "radios[].tx_power", "radios[].max_eirp_dbm", "value_lte_limit", nullptr);
    return r;
  }();
  return rules;
}

// ---------------------------------------------------------------------------
// The rules file

// A YAML plain scalar in the kinds YAML 1.2 gives it; quoted ones stay text.
json ScalarValue(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  // yaml-cpp gives a plain scalar the tag "?" and a quoted one "!", so "20" in quotes stays text
  // while a bare 20 goes on to the number checks.
  if (n.Tag() != "?") return s;  // quoted or explicitly tagged: text
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // strtoll leaves errno alone on success, so an old value must be cleared before the range test.
  // Base 0 also accepts hexadecimal, so 0x10 becomes 16. 99999999999999999999 overflows and is
  // read as a double further down.
  errno = 0;
  char* end = nullptr;
  const long long i = std::strtoll(s.c_str(), &end, 0);
  if (errno == 0 && end != nullptr && *end == '\0' && s.find_first_of(" \t") == std::string::npos) {
    return static_cast<int64_t>(i);
  }
  if (s == ".inf" || s == ".Inf" || s == "+.inf") return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN") return std::numeric_limits<double>::quiet_NaN();
  const double d = std::strtod(s.c_str(), &end);
  // strtod also understands hexadecimal floats and words such as inf and nan. Refusing any x or n
  // leaves those as text; the dotted YAML spellings were handled above.
  if (end != nullptr && *end == '\0' && s.find_first_of("xXnN") == std::string::npos) return d;
  return s;
}

json YamlToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return ScalarValue(n);
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : n) out.push_back(YamlToJson(item));
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& kv : n) out[kv.first.Scalar()] = YamlToJson(kv.second);
      return out;
    }
    default:
      return nullptr;
  }
}

// A missing or null field reads as empty text. A list or map in its place throws, which ParseRules
// catches and turns into a failed load.
std::string TextField(const YAML::Node& item, const char* key) {
  const YAML::Node v = item[key];
  if (!v || v.IsNull()) return "";
  if (!v.IsScalar()) throw YAML::Exception(v.Mark(), std::string("cannot read \"") + key + "\" as text");
  return v.Scalar();
}

// The text is accepted as a whole or not at all: one rule that is not a mapping, or has an
// unreadable field, rejects the set. A null document or one without validation_rules is not an
// error and yields a set with no rules.
core::Result<std::shared_ptr<const RuleSet>> ParseRules(const std::string& text) {
  if (auto syntax = core::CheckYamlSyntax(text); !syntax) return core::Fail(syntax.error());
  try {
    const YAML::Node root = YAML::Load(text);
    auto set = std::make_shared<RuleSet>();
    if (!root || root.IsNull()) return set;
    if (!root.IsMap()) return core::Fail("the document is not a mapping");
    const YAML::Node list = root["validation_rules"];
    if (!list || list.IsNull()) return set;
    if (!list.IsSequence()) return core::Fail("\"validation_rules\" is not a sequence");
    for (const auto& item : list) {
      if (!item.IsMap()) return core::Fail("a rule is not a mapping");
      Rule r;
      r.name = TextField(item, "name");
      r.description = TextField(item, "description");
      r.path_in_config = TextField(item, "path_in_config");
      r.path_in_capability = TextField(item, "path_in_capability");
      r.kind = TextField(item, "rule");
      r.severity = TextField(item, "severity");
      if (const YAML::Node v = item["config_value"]; v) r.config_value = YamlToJson(v);
      set->rules.push_back(std::move(r));
    }
    return set;
  } catch (const std::exception& e) {
    return core::Fail(e.what());
  }
}

// ---------------------------------------------------------------------------
// Values

// The "%v" text form of a value.
std::string TextForm(const json& v) {
  // These forms serve both messages and the comparison in ValuesEqual, so changing one changes
  // which values match. A list of 20 and 40 becomes "[20 40]", and an object with a set to 1
  // becomes "map[a:1]".
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::null:
      return "<nil>";
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    // nlohmann stores non-negative integers from parsed text as unsigned, and those above the
    // int64 maximum would come out wrong if read as signed.
    case json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float:
      return core::FormatV(v.get<double>());
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + TextForm(v[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // nlohmann keeps keys sorted
        out += (first ? "" : " ") + it.key() + ":" + TextForm(it.value());
        first = false;
      }
      return out + "]";
    }
    default:
      return "";
  }
}

// Text counts as a number only if all of it is one: "80" gives 80, "80MHz" gives nothing. The
// first character is tested by hand because strtod would skip leading spaces. Booleans and null
// are not numbers.
std::optional<double> ToNumber(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  return d;
}

// Unicode lower-casing of UTF-8 text, code point by code point.
std::string FoldCase(const std::string& s) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  mbstate_t st{};
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    wchar_t wc = 0;
    const size_t n = utf8 != static_cast<locale_t>(0) ? ::mbrtowc(&wc, p, left, &st) : static_cast<size_t>(-1);
    // mbrtowc returns 0 for a NUL character, which would leave the loop standing still, so it
    // takes the same one-byte step as a bad or cut-off sequence. The conversion state is
    // unspecified after an error and is reset before going on.
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      // Not UTF-8 (or no UTF-8 locale): ASCII folding of this byte.
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
      st = mbstate_t{};
      ++p;
      --left;
      continue;
    }
    const wint_t lower = utf8 != static_cast<locale_t>(0) ? ::towlower_l(static_cast<wint_t>(wc), utf8) : wc;
    char buf[MB_LEN_MAX];
    mbstate_t ost{};
    const size_t m = ::wcrtomb(buf, static_cast<wchar_t>(lower), &ost);
    if (m == static_cast<size_t>(-1)) {
      out.append(p, n);
    } else {
      out.append(buf, m);
    }
    p += n;
    left -= n;
  }
  return out;
}

// Numbers come before text: "20" equals 20 because both read as 20. If either side is not a
// number, the text forms are compared without regard to letter case, so "6g" equals "6G" and true
// equals "True".
bool ValuesEqual(const json& a, const json& b) {
  const auto na = ToNumber(a);
  const auto nb = ToNumber(b);
  if (na && nb) return *na == *nb;
  return FoldCase(TextForm(a)) == FoldCase(TextForm(b));
}

// Accepts boolean true, the number 1, the text "1", and "true" or "enabled" in any letter case.
// Other values, including null, lists and objects, count as no.
bool IsTrue(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    const std::string s = FoldCase(v.get<std::string>());
    return s == "true" || s == "enabled" || v.get<std::string>() == "1";
  }
  if (v.is_number()) return v.get<double>() == 1;
  return false;
}

bool ArrayContains(const json& list, const json& v) {
  if (!list.is_array()) return false;
  for (const json& e : list) {
    if (ValuesEqual(e, v)) return true;
  }
  return false;
}

// Yields at least one key, since an empty path gives one empty key; ExtractRecursive depends on
// this when it reads the first key.
std::vector<std::string> SplitDots(std::string_view path) {
  std::vector<std::string> keys;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    keys.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return keys;
}

// An array is walked without using up a key, so nested lists fan out by themselves. At the last
// key the value is added as it stands, even if it is an array: radios[].channels yields one list
// for each radio that has it. Branches lacking a key add nothing.
void ExtractRecursive(const json& v, const std::vector<std::string>& keys, size_t i, std::vector<json>& out) {
  if (v.is_array()) {
    for (const json& e : v) ExtractRecursive(e, keys, i, out);
    return;
  }
  if (!v.is_object()) return;
  auto it = v.find(keys[i]);
  if (it == v.end()) return;
  if (i + 1 == keys.size()) {
    out.push_back(*it);
    return;
  }
  ExtractRecursive(*it, keys, i + 1, out);
}

// The values a path reaches, in document order.
std::vector<json> ExtractValues(const json& root, std::string_view path) {
  std::vector<json> out;
  // Without "[]" the path may pass only through objects, so an array on the way ends the search
  // with no values. With "[]" anywhere, the markers are removed and each array on the way is
  // walked, marked or not. A null at the end of the path still counts as a value.
  if (path.find("[]") == std::string_view::npos) {
    const json* cur = &root;
    const std::vector<std::string> keys = SplitDots(path);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!cur->is_object()) return out;
      auto it = cur->find(keys[i]);
      if (it == cur->end()) return out;
      cur = &*it;
    }
    out.push_back(*cur);
    return out;
  }
  std::string plain(path);
  for (size_t p = plain.find("[]"); p != std::string::npos; p = plain.find("[]")) plain.erase(p, 2);
  ExtractRecursive(root, SplitDots(plain), 0, out);
  return out;
}

// Also true for an empty list, so a capability the device does not mention counts as unsupported,
// unless the caller has already returned for that case, as StringContains does.
bool NoneTrue(const std::vector<json>& values) {
  for (const json& v : values) {
    if (IsTrue(v)) return false;
  }
  return true;
}

std::string Encoded(const json& v) { return core::ToJson(v); }

std::string SuggestionFor(std::string_view kind) {
  if (kind == "value_in_list") return "Please select a supported value from the list";
  if (kind == "count_lte_limit") return "Please reduce the count to within the device limit";
  if (kind == "value_lte_limit") return "Please reduce the value to within the device limit";
  if (kind == "if_config_true_then_capability_true" || kind == "if_config_requires_then_capability_true") {
    return "This device does not support this feature, please disable it or select another option";
  }
  return "";
}

// Evaluates rules against one configuration and one capability document. It holds only references,
// so all three objects must outlive it. The result's Errors and Warnings must already be engaged,
// as StartResult does, because the Add methods write straight into them.
class Run {
 public:
  Run(const json& config, const json& caps, ValidationResult& result) : config_(config), caps_(caps), result_(result) {}

  void AddError(const Rule& r, std::string message, const json& config_value, const json& limit) {
    CapabilityValidationError e;
    e.Rule = r.kind;
    e.RuleName = r.name;
    e.Message = std::move(message);
    e.ConfigPath = r.path_in_config;
    // Values are stored as JSON text, so a string keeps its quotes while the number 36 is stored
    // as plain 36.
    e.ConfigValue = Encoded(config_value);
    e.CapabilityPath = r.path_in_capability;
    e.CapabilityLimit = Encoded(limit);
    e.Suggestion = SuggestionFor(r.kind);
    result_.Errors->push_back(std::move(e));
  }
  void AddWarning(const Rule& r, std::string message, const json& config_value) {
    ValidationWarning w;
    w.Rule = r.kind;
    w.RuleName = r.name;
    w.Message = std::move(message);
    w.ConfigPath = r.path_in_config;
    w.ConfigValue = Encoded(config_value);
    w.CapabilityPath = r.path_in_capability;
    w.Suggestion = SuggestionFor(r.kind);
    result_.Warnings->push_back(std::move(w));
  }

  // The kind is matched exactly. An unknown kind gives a failure and adds no error to the result;
  // ValidateConfiguration logs it and goes on to the next rule.
  core::Status Execute(const Rule& r) {
    const std::string& k = r.kind;
    if (k == "value_in_list") return ValueInList(r);
    if (k == "value_lte_limit") return ValueLteLimit(r);
    if (k == "count_lte_limit") return CountLteLimit(r);
    if (k == "if_config_true_then_capability_true") return ConfigTrue(r);
    if (k == "if_config_requires_then_capability_true") return ConfigRequires(r);
    if (k == "if_value_equals_then_capability_true") return ValueEqualsCapabilityTrue(r);
    if (k == "if_contains_then_capability_true") return ContainsCapabilityTrue(r);
    if (k == "if_value_equals_then_exists") return ValueEqualsExists(r);
    if (k == "if_string_contains_then_capability_true") return StringContains(r);
    ValidatorLog().Warn("未知的驗證規則類型", {F("rule", k), F("name", r.name)});
    return core::Failf("未知的驗證規則類型: {}", k);
  }

 private:
  std::vector<json> Config(const Rule& r) const { return ExtractValues(config_, r.path_in_config); }
  std::vector<json> Caps(const Rule& r) const { return ExtractValues(caps_, r.path_in_capability); }

  // A setting absent from the configuration is not checked. A missing capability gives a warning
  // instead of an error, so an incomplete capability document alone does not make the result
  // invalid under this rule.
  core::Status ValueInList(const Rule& r) {
    const auto cfg = Config(r);
    if (cfg.empty()) return core::Ok();
    const auto caps = Caps(r);
    if (caps.empty()) {
      AddWarning(r, "Device capability not defined for this setting", nullptr);
      return core::Ok();
    }
    const json limit = caps;
    for (const json& v : cfg) {
      if (r.name == "channel_in_supported_list") {
        if (auto n = ToNumber(v); n && *n == 0) continue;  // automatic channel
      }
      // A value passes if any of the extracted lists holds it. With [1,6,11] and [36,40] from two
      // radios, 40 passes and 44 gives an error whose limit shows both lists.
      bool held = false;
      for (const json& c : caps) held = held || ArrayContains(c, v);
      if (held) continue;
      std::string message;
      if (r.name == "bandwidth_supported") {
        message = fmt::format("Bandwidth {}MHz is not supported by the device", TextForm(v));
      } else if (r.name == "channel_in_supported_list") {
        message = fmt::format("Channel {} is not supported by the device", TextForm(v));
      } else {
        message = fmt::format("Configuration value {} not supported by device", TextForm(v));
      }
      AddError(r, std::move(message), v, limit);
    }
    return core::Ok();
  }

  // Each value is compared with each limit, and each pair over the limit gives its own error: 27
  // against limits 23 and 30 gives one error, for 23. An equal value passes, and a value or limit
  // that is not a number is skipped.
  core::Status ValueLteLimit(const Rule& r) {
    const auto cfg = Config(r);
    if (cfg.empty()) return core::Ok();
    const auto caps = Caps(r);
    if (caps.empty()) {
      AddWarning(r, "Device capability does not define this limit", nullptr);
      return core::Ok();
    }
    for (const json& v : cfg) {
      const auto n = ToNumber(v);
      if (!n) continue;
      for (const json& c : caps) {
        const auto limit = ToNumber(c);
        if (!limit || !(*n > *limit)) continue;
        AddError(r,
                 r.name == "eirp_within_limit"
                     ? fmt::format("TX Power {}dBm exceeds device limit of {}dBm", TextForm(v), TextForm(c))
                     : fmt::format("Value {} exceeds device limit of {}", TextForm(v), TextForm(c)),
                 v, c);
      }
    }
    return core::Ok();
  }

  // The configuration path is not followed as elsewhere: the text between "[type=" and "]" names a
  // type, and entries of exactly that type in the top-level interfaces list are counted. A path
  // without "[type=" has nothing to count and passes. Nine matches against a limit of 8 give an
  // error; eight do not.
  core::Status CountLteLimit(const Rule& r) {
    const size_t at = r.path_in_config.find("[type=");
    if (at == std::string::npos) return core::Ok();
    const size_t close = r.path_in_config.find(']', at);
    int64_t count = 0;
    if (close != std::string::npos) {
      // The 6 is the length of "[type=". For interfaces[type=ap], at is 10 and close is 18, so the
      // substring starts at 16 and is 2 long: ap.
      const std::string type = r.path_in_config.substr(at + 6, close - at - 6);
      auto it = config_.find("interfaces");
      if (it != config_.end() && it->is_array()) {
        for (const json& i : *it) {
          auto t = i.is_object() ? i.find("type") : i.end();
          if (i.is_object() && t != i.end() && t->is_string() && t->get<std::string>() == type) ++count;
        }
      }
    }
    for (const json& c : Caps(r)) {
      const auto limit = ToNumber(c);
      if (!limit || !(*limit < static_cast<double>(count))) continue;
      AddError(r, fmt::format("{}: Count {} exceeds device limit {}", r.description, count, TextForm(c)), count, c);
    }
    return core::Ok();
  }

  core::Status ConfigTrue(const Rule& r) {
    const auto caps = Caps(r);
    for (const json& v : Config(r)) {
      if (!IsTrue(v) || !NoneTrue(caps)) continue;
      std::string message =
          fmt::format("{}: Configuration requires this feature but device does not support it", r.description);
      // Only ConfigTrue and ConfigRequires look at severity. Anything but the exact word error,
      // including a field left out of the rules file, lowers the finding to a warning.
      if (r.severity == "error") {
        AddError(r, std::move(message), true, false);
      } else {
        AddWarning(r, std::move(message), true);
      }
    }
    return core::Ok();
  }

  // A configured value equal to the rule's reference needs at least one true capability value. For
  // wpa3_required, encryption sae passes if security.wpa3_sae is true and gives a finding if it is
  // false or absent.
  core::Status ConfigRequires(const Rule& r) {
    const auto caps = Caps(r);
    for (const json& v : Config(r)) {
      if (!ValuesEqual(v, r.config_value) || !NoneTrue(caps)) continue;
      std::string message = fmt::format("{}: Configuration requires {} but device does not support it", r.description,
                                        TextForm(r.config_value));
      if (r.severity == "error") {
        AddError(r, std::move(message), v, false);
      } else {
        AddWarning(r, std::move(message), v);
      }
    }
    return core::Ok();
  }

  // Same test as ConfigRequires, but the finding is an error whatever severity the rule carries.
  core::Status ValueEqualsCapabilityTrue(const Rule& r) {
    const auto caps = Caps(r);
    for (const json& v : Config(r)) {
      if (!ValuesEqual(v, r.config_value) || !NoneTrue(caps)) continue;
      AddError(
          r, fmt::format("{}: Configuration value {} not supported by device", r.description, TextForm(r.config_value)),
          v, false);
    }
    return core::Ok();
  }

  // The configured value must itself be a list that holds the reference; a single value is not
  // examined.
  core::Status ContainsCapabilityTrue(const Rule& r) {
    const auto caps = Caps(r);
    for (const json& v : Config(r)) {
      if (!v.is_array() || !ArrayContains(v, r.config_value) || !NoneTrue(caps)) continue;
      AddError(r,
               fmt::format("{}: Configuration contains {} but device does not support it", r.description,
                           TextForm(r.config_value)),
               v, false);
    }
    return core::Ok();
  }

  // Looks for the reference itself among the capability values instead of a true flag. With 6G as
  // the reference and bands 2G and 5G in the capabilities, each 6G radio in the configuration
  // gives an error, and a 5G radio is not concerned.
  core::Status ValueEqualsExists(const Rule& r) {
    const auto caps = Caps(r);
    bool exists = false;
    for (const json& c : caps) exists = exists || ValuesEqual(c, r.config_value);
    for (const json& v : Config(r)) {
      if (!ValuesEqual(v, r.config_value) || exists) continue;
      AddError(r,
               fmt::format("{}: Configuration requires {} but device does not support it", r.description,
                           TextForm(r.config_value)),
               v, nullptr);
    }
    return core::Ok();
  }

  // The substring test ignores letter case, so a reference of wpa3 matches "WPA2/WPA3". If the
  // capability path yields no values, the rule is only logged and adds nothing to the result,
  // unlike the other flag rules, where absence counts as unsupported.
  core::Status StringContains(const Rule& r) {
    const auto cfg = Config(r);
    if (cfg.empty()) return core::Ok();
    const auto caps = Caps(r);
    if (caps.empty()) {
      ValidatorLog().Warn("未能從設備能力中提取到任何值", {F("rule", r.name), F("path", r.path_in_capability)});
      return core::Ok();
    }
    const std::string needle = FoldCase(TextForm(r.config_value));
    for (const json& v : cfg) {
      if (FoldCase(TextForm(v)).find(needle) == std::string::npos || !NoneTrue(caps)) continue;
      AddError(r,
               fmt::format("{}: Configuration protocol '{}' contains '{}' but device does not support it",
                           r.description, TextForm(v), TextForm(r.config_value)),
               v, false);
    }
    return core::Ok();
  }

  const json& config_;
  const json& caps_;
  ValidationResult& result_;
};

// The configuration as an object; JSON null counts as an empty one.
core::Result<json> ParseConfigObject(std::string_view text) {
  json parsed = core::ParseJsonOrDiscarded(text);
  if (parsed.is_discarded())
    return core::Fail(core::Wrap(core::Error(core::kInvalidArgument, "invalid JSON"), "解析配置失敗"));
  if (parsed.is_null()) return json::object();
  if (!parsed.is_object()) {
    return core::Fail(core::Wrap(
        core::Error(core::kInvalidArgument, "json: cannot unmarshal non-object into a configuration"), "解析配置失敗"));
  }
  return parsed;
}

// A fresh copy of the record's capability document.
core::Result<json> CopyCapabilities(const models::DeviceCapability& cap) {
  // A record without a document is parsed as null and becomes an empty object, so the rules run
  // but find no capability values, which each kind treats in its own way.
  const std::string text = cap.Capabilities.has_value() ? cap.Capabilities.Encode() : "null";
  json parsed = core::ParseJsonOrDiscarded(text);
  if (parsed.is_discarded()) return core::Fail(core::Wrap(core::Error("invalid JSON"), "解析能力數據失敗"));
  if (parsed.is_null()) return json::object();
  return parsed;
}

// Both lists are engaged even if nothing is found, so later code can append to them and test them
// for emptiness. The result starts out valid, and the callers settle IsValid after their checks.
ValidationResult StartResult(const models::Device& d) {
  ValidationResult r;
  r.IsValid = true;
  r.Errors.emplace();
  r.Warnings.emplace();
  r.DeviceUUID = d.UUID;
  r.DeviceName = d.Name;
  r.ValidatedAt = core::Now();
  return r;
}

void AddPlainError(ValidationResult& r, CapabilityValidationError e) { r.Errors->push_back(std::move(e)); }

// The group checks: 6 GHz and 320 MHz and more.
bool Is6G(const json& radio) {
  auto b = radio.find("band");
  return b != radio.end() && b->is_string() && FoldCase(b->get<std::string>()) == "6g";
}
std::optional<double> WideChannel(const json& radio) {
  auto w = radio.find("channel_width");
  if (w == radio.end() || !w->is_number() || w->get<double>() < 320) return std::nullopt;
  return w->get<double>();
}

// Used when there are no capabilities to compare with, so it lists what the configuration asks
// for. Text that is not a JSON object adds nothing, and two 6 GHz radios add the same phrase
// twice.
void CollectRequirements(const std::string& text, std::vector<std::string>& out) {
  json cfg = core::ParseJsonOrDiscarded(text);
  if (!cfg.is_object()) return;
  auto radios = cfg.find("radios");
  if (radios == cfg.end() || !radios->is_array()) return;
  for (const json& radio : *radios) {
    if (!radio.is_object()) continue;
    if (Is6G(radio)) out.emplace_back("6GHz band support");
    if (auto w = WideChannel(radio)) out.push_back(fmt::format("{:.0f}MHz bandwidth support", *w));
  }
}

// Adds a separate error for each configured radio and missing feature. The label goes into the
// message to tell the group's configuration from a numbered template. Unlike in ParseConfigObject,
// JSON null is refused here.
core::Status CheckConfigRequirements(const std::string& text, const json& caps, ValidationResult& result,
                                     const std::string& label) {
  json cfg = core::ParseJsonOrDiscarded(text);
  if (!cfg.is_object()) {
    return core::Fail(core::Wrap(
        core::Error(core::kInvalidArgument, "json: cannot unmarshal non-object into a configuration"), "解析配置失敗"));
  }
  auto radios = cfg.find("radios");
  if (radios == cfg.end() || !radios->is_array()) return core::Ok();
  std::vector<json> cap_radios;
  if (auto cr = caps.find("radios"); cr != caps.end() && cr->is_array()) {
    for (const json& r : *cr) {
      if (r.is_object()) cap_radios.push_back(r);
    }
  }
  // Support is gathered over all the device's radios before the configured ones are checked, so
  // one capable radio is enough. A supported bandwidth may be a number or text such as "320".
  bool has_6g = false;
  bool has_320 = false;
  for (const json& c : cap_radios) {
    has_6g = has_6g || Is6G(c);
    if (auto bw = c.find("bandwidth_supported_mhz"); bw != c.end() && bw->is_array()) {
      for (const json& v : *bw) {
        if (auto n = ToNumber(v); n && *n >= 320) has_320 = true;
      }
    }
  }
  for (const json& radio : *radios) {
    if (!radio.is_object()) continue;
    if (Is6G(radio) && !has_6g) {
      CapabilityValidationError e;
      e.Rule = "band_not_supported";
      e.RuleName = "Band not supported";
      e.ConfigPath = "radios[].band";
      e.Message = fmt::format("{} requires 6GHz band, but device does not support this band", label);
      e.ConfigValue = "\"6g\"";
      AddPlainError(result, std::move(e));
    }
    if (auto w = WideChannel(radio); w && !has_320) {
      CapabilityValidationError e;
      e.Rule = "bandwidth_not_supported";
      e.RuleName = "Bandwidth not supported";
      e.ConfigPath = "radios[].channel_width";
      e.Message = fmt::format("{} requires {:.0f}MHz bandwidth, but device does not support it", label, *w);
      // Reading a missing key from a const json is undefined behaviour; WideChannel has already
      // found this one.
      e.ConfigValue = Encoded(radio["channel_width"]);
      AddPlainError(result, std::move(e));
    }
  }
  return core::Ok();
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<std::filesystem::path> RuleFileCandidates(const std::filesystem::path& exe_path, bool packaged) {
  namespace fs = std::filesystem;
  // The list is in order of preference, as the first existing path wins. A packaged program at
  // /opt/app/bin/prog looks in /opt/app/bin/configs, /opt/app/configs and /opt/configs. If the
  // executable's path is unknown, dir is empty and even a packaged program gets the second list,
  // whose first entry is then relative to the working directory.
  const fs::path dir = exe_path.empty() ? fs::path() : exe_path.parent_path();
  constexpr const char* kFile = "validation_rules.yaml";
  if (packaged && !dir.empty()) {
    return {(dir / "configs" / kFile).lexically_normal(), (dir / ".." / "configs" / kFile).lexically_normal(),
            (dir / ".." / ".." / "configs" / kFile).lexically_normal()};
  }
  return {dir / "configs" / kFile, fs::path("configs") / kFile, fs::path("backend/configs") / kFile,
          fs::path("/etc/qelvar") / kFile};
}

// rules_ starts as an empty set, so RuleCount has something to read even if loading fails. A
// failed load is logged and does not stop construction; ValidateConfiguration tries again while no
// rules are installed.
CapabilityValidator::CapabilityValidator(std::shared_ptr<repository::DeviceCapabilityRepository> capability_repo,
                                         std::shared_ptr<repository::DeviceRepository> device_repo,
                                         CapabilityValidatorOptions options)
    : log_(ValidatorLog()),
      capability_repo_(std::move(capability_repo)),
      device_repo_(std::move(device_repo)),
      options_(std::move(options)),
      rules_(std::make_shared<RuleSet>()) {
  if (auto st = LoadValidationRules(); !st) log_.Error("載入驗證規則失敗", {F("error", st.error())});
}

CapabilityValidator::~CapabilityValidator() = default;

std::shared_ptr<CapabilityValidator> NewCapabilityValidator(
    std::shared_ptr<repository::DeviceCapabilityRepository> capability_repo,
    std::shared_ptr<repository::DeviceRepository> device_repo) {
  return std::make_shared<CapabilityValidator>(std::move(capability_repo), std::move(device_repo));
}

// Pointer and flag change under one lock, so a caller that sees the flag set also gets the
// installed rules. Validations in progress keep their own pointer to the earlier set.
void CapabilityValidator::Install(std::shared_ptr<const RuleSet> rules) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_ = std::move(rules);
  rules_loaded_ = true;
}

size_t CapabilityValidator::RuleCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rules_->rules.size();
}

bool CapabilityValidator::RulesLoaded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rules_loaded_;
}

// The built-in rules serve only when no candidate is found. Once a file is chosen, a failure to
// read or parse it is returned, and whatever was installed before stays in place.
core::Status CapabilityValidator::LoadValidationRules() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const std::vector<fs::path> candidates =
      options_.candidates ? *options_.candidates : RuleFileCandidates(ec ? fs::path() : exe, logger::IsPackaged());
  const fs::path* chosen = nullptr;
  for (const fs::path& p : candidates) {
    // The status call runs first and sets ec, so the second test refers to this path; a candidate
    // whose status cannot be read is passed over. A directory is accepted here and refused below.
    if (fs::status(p, ec).type() != fs::file_type::not_found && !ec) {
      chosen = &p;
      break;
    }
  }
  if (chosen == nullptr) {
    json checked = json::array();
    for (const fs::path& p : candidates) checked.push_back(p.string());
    log_.Warn("未找到驗證規則配置文件，使用內建規則",
              {F("exec_path", exe.string()), F("base_path", exe.parent_path().string()), F("checked_paths", checked)});
    Install(DefaultRules());
    return core::Ok();
  }
  std::ifstream in(*chosen, std::ios::binary);
  std::stringstream text;
  // Inserting an empty buffer sets the fail bit on text, not on in, so an empty file passes the
  // next check and goes on to ParseRules. Opening a directory can succeed on Linux, hence the
  // separate test for one.
  if (in) text << in.rdbuf();
  if (!in || in.bad() || fs::is_directory(*chosen, ec)) {
    return core::Fail(core::Wrap(core::Errorf("read {}: is a directory or cannot be read", chosen->string()),
                                 "讀取驗證規則文件失敗"));
  }
  auto parsed = ParseRules(text.str());
  if (!parsed) return core::Fail(core::Wrap(parsed.error(), "解析驗證規則失敗"));
  Install(std::move(*parsed));
  return core::Ok();
}

core::Result<ValidationResult> CapabilityValidator::ValidateConfiguration(std::string_view device_uuid,
                                                                          std::string_view config_json) {
  // The flag is copied and the lock released before loading, because Install takes the same mutex,
  // which is not recursive.
  bool loaded = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    loaded = rules_loaded_;
  }
  if (!loaded) {
    if (auto st = LoadValidationRules(); !st) return core::Fail(core::Wrap(st.error(), "載入驗證規則失敗"));
  }
  std::shared_ptr<const RuleSet> rules;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Holding this pointer keeps the set alive and unchanged during the loop below, even if
    // another thread installs new rules.
    rules = rules_;
  }
  auto device = device_repo_->GetByUUID(device_uuid);
  if (!device) return core::Fail(core::Wrap(device.error(), "獲取設備信息失敗"));
  auto cap = capability_repo_->GetByDeviceUUID(device_uuid);

  // Any failed lookup comes here, not only a missing record. The rules are not run, so
  // CheckedRules is not raised. One warning says that defaults were used; findings make the result
  // invalid, and without findings a second warning says that full compatibility is unconfirmed.
  if (!cap) {
    log_.Warn("Device has no capability info, using default capabilities for validation",
              {F("device_uuid", device->UUID), F("device_name", device->Name)});
    auto config = ParseConfigObject(config_json);
    if (!config) return core::Fail(config.error());
    const std::vector<std::string> found = ValidateAgainstDefaultCapabilities(*config);
    const json texts = found;
    log_.Debug("默認能力驗證結果", {F("errors", texts), F("error_count", static_cast<int64_t>(found.size()))});
    ValidationResult r = StartResult(*device);
    ValidationWarning first;
    first.Message = "Device has not reported capability information, using default capabilities for validation";
    r.Warnings->push_back(first);
    if (!found.empty()) {
      r.IsValid = false;
      for (const std::string& text : found) {
        CapabilityValidationError e;
        e.Rule = "default_capability_check";
        e.Message = text;
        e.ConfigValue = "\"N/A\"";
        r.Errors->push_back(std::move(e));
      }
      log_.Error("配置驗證失敗（使用默認能力）", {F("device_uuid", device->UUID), F("errors", texts)});
    } else {
      ValidationWarning second;
      second.Message =
          "Configuration passed basic checks, but cannot verify full compatibility with actual device capabilities";
      r.Warnings->push_back(second);
    }
    return r;
  }

  // An unreadable configuration is returned as a failure, not as a result with IsValid set to
  // false.
  auto config = ParseConfigObject(config_json);
  if (!config) return core::Fail(config.error());
  auto caps = CopyCapabilities(*cap);
  if (!caps) return core::Fail(caps.error());
  ValidationResult r = StartResult(*device);
  Run run(*config, *caps, r);
  for (const Rule& rule : rules->rules) {
    // A rule that cannot run is logged, still counted in CheckedRules, and does not stop the rest.
    if (auto st = run.Execute(rule); !st) {
      log_.Warn("執行驗證規則失敗", {F("rule", rule.name), F("error", st.error().What())});
    }
    ++r.CheckedRules;
  }
  // Only errors decide validity; a result with nothing but warnings stays valid.
  r.IsValid = r.Errors->empty();
  if (!r.Errors->empty() || !r.Warnings->empty()) {
    log_.Info("配置驗證完成", {F("device_name", r.DeviceName), F("is_valid", r.IsValid),
                               F("errors", static_cast<int64_t>(r.Errors->size())),
                               F("warnings", static_cast<int64_t>(r.Warnings->size()))});
  }
  return r;
}

core::Result<ValidationResult> CapabilityValidator::ValidateDeviceCanJoinGroup(
    std::string_view device_uuid, const std::optional<std::string>& group_config,
    const std::vector<std::string>& template_configs) {
  auto device = device_repo_->GetByUUID(device_uuid);
  if (!device) return core::Fail(core::Wrap(device.error(), "獲取設備信息失敗"));
  ValidationResult r = StartResult(*device);
  auto cap = capability_repo_->GetByDeviceUUID(device_uuid);
  if (!cap) {
    log_.Warn("Device has no capability info, using default capabilities for validation",
              {F("device_uuid", device->UUID), F("device_name", device->Name)});
    // Without capabilities nothing can be confirmed, so any demand for 6 GHz or a wide channel
    // makes the result invalid, and a group without such demands leaves it valid. All demands
    // share one error: the message joins them with commas and ConfigValue holds them as a JSON
    // list.
    std::vector<std::string> wanted;
    if (group_config) CollectRequirements(*group_config, wanted);
    for (const std::string& t : template_configs) CollectRequirements(t, wanted);
    if (!wanted.empty()) {
      r.IsValid = false;
      std::string joined;
      for (const std::string& w : wanted) joined += (joined.empty() ? "" : ", ") + w;
      CapabilityValidationError e;
      e.Rule = "group_capability_requirement";
      e.RuleName = "Group capability requirement";
      e.Message =
          "Device has not reported capability information, unable to confirm support for group-required "
          "features: " +
          joined;
      e.ConfigValue = Encoded(json(wanted));
      r.Errors->push_back(std::move(e));
    }
    return r;
  }
  auto caps = CopyCapabilities(*cap);
  if (!caps) return core::Fail(caps.error());
  if (group_config) {
    // A configuration that cannot be checked is logged and adds no error, and the templates are
    // still examined.
    if (auto st = CheckConfigRequirements(*group_config, *caps, r, "Group configuration"); !st) {
      log_.Error("Failed to check group configuration requirements", {F("error", st.error().What())});
    }
  }
  for (size_t i = 0; i < template_configs.size(); ++i) {
    if (auto st = CheckConfigRequirements(template_configs[i], *caps, r, fmt::format("Template {}", i + 1)); !st) {
      log_.Error("Failed to check template configuration requirements", {F("error", st.error().What())});
    }
  }
  r.IsValid = r.Errors->empty();
  return r;
}

// ---------------------------------------------------------------------------
// Default checks

bool IsValidChannel(int channel) {
  // Valid channels from 36 to 64 and from 100 to 144 are multiples of 4. The last block starts at
  // 149, one above a multiple of 4, so the base is subtracted first: 165 - 149 = 16 passes, 150 -
  // 149 = 1 does not.
  if (channel == 0) return true;
  if (channel >= 1 && channel <= 14) return true;
  if (channel >= 36 && channel <= 64) return channel % 4 == 0;
  if (channel >= 100 && channel <= 144) return channel % 4 == 0;
  if (channel >= 149 && channel <= 173) return (channel - 149) % 4 == 0;
  return false;
}

// Returns one text per finding, so an empty list means the configuration passed. Radios are judged
// one by one, and the width messages number them from 0. A configuration without a radios list has
// nothing to check.
std::vector<std::string> ValidateAgainstDefaultCapabilities(const json& config) {
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  auto radios = config.find("radios");
  if (radios == config.end() || !radios->is_array()) return out;
  for (size_t i = 0; i < radios->size(); ++i) {
    const json& radio = (*radios)[i];
    if (!radio.is_object()) continue;
    if (auto w = radio.find("channel_width"); w != radio.end()) {
      std::optional<double> width;
      if (w->is_number()) {
        width = w->get<double>();
      } else if (w->is_string()) {
        std::string s = w->get<std::string>();
        // "80", "80MHz" and "80mhz" match here. Other text is read by its leading number, so "80
        // MHz" also gives 80, while text without one leaves the width unset and is reported as a
        // bad format, like a null or a list.
        for (const char* known : {"20", "40", "80", "160", "320"}) {
          if (s == known || s == std::string(known) + "MHz" || s == std::string(known) + "mhz")
            width = std::stod(known);
        }
        if (!width) {
          const char* p = s.c_str();
          while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
          char* end = nullptr;
          const double d = std::strtod(p, &end);
          if (end != p) width = d;
        }
      }
      if (!width) {
        out.push_back(fmt::format("Radio {}: 無效的頻寬格式", i));
      } else if (*width > 160) {
        out.push_back(fmt::format("Radio {}: 配置了不支持的頻寬 {:.0f}MHz。最大支持 160MHz", i, *width));
      }
    }
    // Exactly 30 passes, and a power that is not a JSON number is not judged.
    if (auto p = radio.find("tx_power"); p != radio.end() && p->is_number() && p->get<double>() > 30) {
      out.emplace_back("配置了過高的發射功率（最大30dBm）");
    }
    if (auto c = radio.find("channel"); c != radio.end() && c->is_number() && c->get<double>() != 0) {
      // The range test must come before the cast, since converting a double outside the int range
      // is undefined. The fraction is dropped first, so 36.9 is judged as channel 36.
      const double v = std::trunc(c->get<double>());
      if (v < INT_MIN || v > INT_MAX || !IsValidChannel(static_cast<int>(v))) out.emplace_back("配置了無效的頻道");
    }
  }
  return out;
}

}  // namespace qelvar::services
