/*
 * Turns a raw NetJSON document into the text of OpenWrt UCI packages. ConvertKeys walks the chosen
 * top-level keys and sends most of them through a table of rules, where ProcessSection picks the
 * items and ConvertItem writes one section per item; interfaces and files have writers of their
 * own. Each writer appends to the text of its package, and the packages are joined at the end with
 * the files last. Section and option lines go through SectionWriter, which quotes values and
 * refuses those that would break a line. The rule table is built once, never changed afterwards
 * and shared by the converters.
 */
#include "pkg/netjson/uci_converter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "pkg/logger/logger.h"
#include "pkg/netjson/document.h"

namespace qelvar::netjson {

using json = nlohmann::json;

namespace {

// Created on first use, and the language guarantees that concurrent first calls create it once.
const logger::Logger& Log() {
  static const logger::Logger log = logger::NewSimpleLogger("netjson.uci_converter");
  return log;
}

// ---- Rule table ---------------------------------------------------------------

struct FieldMapping {
  // Left empty, the field path itself becomes the option name.
  std::string uci_name;
  // Optional: the value written in place of the item's, which is either that
  // value itself or a constant, so no value is made per item.
  const json& (*transform)(const json&) = nullptr;
  // Skips null, "", [] and {}, but not 0 or false; see IsEmpty.
  bool omit_empty = false;
  // Used when the member is absent or null. An empty text in the item counts as a value and is
  // kept.
  std::optional<json> default_value;
  // A flag and not a default_value because the table is shared, while the password belongs to one
  // converter and is passed in at conversion time.
  bool default_is_system_password = false;  // the converter's own default
  // Writes one "list" line per element; a value that is not a JSON list then writes nothing.
  bool is_list = false;
  // A value that replaces whatever the item holds (the item is not copied to set it).
  std::optional<json> fixed_value;
  // The field path cut at its last dot ("wireless" and "ssid"; "" and the
  // path itself when it has none), filled in once the table is built.
  std::string parent, leaf;
};

struct ConversionRule {
  std::string package_name;
  std::string config_type;
  // Called with the item after pre_process has run; without it the section has no name.
  std::function<std::string(const json&)> config_name;  // optional
  // Keyed by field path; std::map walks them in byte order.
  std::map<std::string, FieldMapping> field_mappings;
  std::function<json(const json&)> pre_process;  // optional
  // Tested on the item as it stands in the document, before pre_process.
  std::function<bool(const json&)> conditions;   // optional
  int sort_order = 0;                            // read by nothing
};

// ---- Value helpers ------------------------------------------------------------

const json& Member(const json& item, std::string_view key) {
  // A shared null lets callers chain lookups through missing or wrong-kind values without checks
  // between them. Otherwise the result refers into `item` and is valid as long as that is.
  static const json null_value;
  if (!item.is_object()) return null_value;
  auto it = item.find(key);
  return it == item.end() ? null_value : *it;
}

// The text under `key` when it is a non-empty text, else "".
std::string_view NonEmptyText(const json& item, std::string_view key) {
  // The view points into the document and copies nothing, so it must not outlive the document.
  const json& v = Member(item, key);
  if (!v.is_string()) return {};
  return v.get_ref<const std::string&>();
}

// Numbers and booleans are never empty here, unlike in the typed records, where 0 and false are
// omitted.
bool IsEmpty(const json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Static values, so a transform can return a reference without making a value per item.
const json& UCIFlag(bool on) {
  static const json kOn = "1", kOff = "0";
  return on ? kOn : kOff;
}

// Anything but a true boolean gives "0", the text "true" and the number 1 included. ConvertItem
// does not call transforms for missing values, so an absent member does not become "0".
const json& BoolToUCI(const json& v) { return UCIFlag(v.is_boolean() && v.get<bool>()); }

const json& ModeTransform(const json& v) {
  static const json kAccessPoint = "ap";
  // Only this one name differs from the UCI value; other modes are handed back by reference, so
  // the argument must outlive the result.
  if (v.is_string() && v.get_ref<const std::string&>() == "access_point") return kAccessPoint;
  return v;
}

const json& FlagTransform(const json& v) {
  // Unlike BoolToUCI this converts booleans alone and lets a ready-made "1" or "0" through.
  if (v.is_boolean()) return UCIFlag(v.get<bool>());
  return v;
}

// Names used in the log when a section is neither a list nor an object. All number kinds share one
// name.
std::string_view KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_float:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "float64";
    case json::value_t::null:
      return "<nil>";
    default:
      return "unknown";
  }
}

// The integer part of a number, or nullopt when it does not fit an int.
std::optional<int> IntegerPart(const json& v) {
  if (!v.is_number()) return std::nullopt;
  // Cuts toward zero, so 36.9 gives 36. The range is checked before the cast because casting an
  // out-of-range double to int is undefined; the negated form also rejects NaN.
  double d = std::trunc(v.get<double>());
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) return std::nullopt;
  return static_cast<int>(d);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The step through unsigned char is needed because std::tolower is undefined for negative
  // values, which a plain char above 127 can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- UCI text writing ---------------------------------------------------------

// Appends a value between single quotes; a quote inside is closed, escaped and
// reopened ('\''), which UCI reads back as one quote.
void AppendQuoted(std::string& out, std::string_view value) {
  out += '\'';
  // Each round copies the text before a quote, writes the escaped quote and drops both from the
  // view. For it's the output grows as 'it, then '\'', then s and the closing quote: 'it'\''s'.
  for (size_t quote; (quote = value.find('\'')) != std::string_view::npos; value.remove_prefix(quote + 1)) {
    out.append(value.substr(0, quote));
    out += "'\\''";
  }
  out.append(value);
  out += '\'';
}

// Writes sections of one type; leaves out what cannot stand on one UCI line.
class SectionWriter {
 public:
  // Holds a reference and a view, so the output string and the type text must outlive the writer.
  // Several writers may follow one another on the same string, as each just appends.
  SectionWriter(std::string& out, std::string_view config_type) : out_(out), type_(config_type) {}

  // "config <type>", then the quoted name unless it is empty.
  void Header(std::string_view name) { WriteHeader(name, false); }
  // "config <type> '<name>'", quoted even when empty.
  void QuotedHeader(std::string_view name) { WriteHeader(name, true); }
  // The option name is written without quotes; callers pass names from the rule table or literals,
  // never text from the document.
  void Option(std::string_view option, std::string_view value) { Line("option", option, value); }
  void List(std::string_view option, std::string_view value) { Line("list", option, value); }
  // A JSON value in its plain text form.
  void OptionValue(std::string_view option, const json& value) {
    // A text goes out as it is, without JSON quotes; other kinds are formatted first.
    if (value.is_string()) return Option(option, value.get_ref<const std::string&>());
    Option(option, FormatValue(value));
  }
  void ListValue(std::string_view option, const json& value) {
    if (value.is_string()) return List(option, value.get_ref<const std::string&>());
    List(option, FormatValue(value));
  }
  // A value that is not a boolean writes nothing, so passing the result of Member leaves the
  // option out when the key is missing.
  void Bool(std::string_view option, const json& value) {
    if (value.is_boolean()) Option(option, value.get<bool>() ? "1" : "0");
  }

 private:
  void WriteHeader(std::string_view name, bool always_quoted) {
    out_ += "config ";
    out_ += type_;
    // A line break inside a name would end the line and let the rest be read as further UCI lines.
    // The section is kept because its options may still be useful, and only the name is dropped.
    if (HasUCIBreakingChar(name)) {
      Log().Warn("UCI section name holds NUL, CR or LF; section written without a name", {{"section", type_}});
      name = {};
    }
    // After a dropped name, a quoted header still ends in '' while a plain one ends after the
    // type.
    if (always_quoted || !name.empty()) {
      out_ += ' ';
      AppendQuoted(out_, name);
    }
    out_ += '\n';
  }

  void Line(std::string_view kind, std::string_view option, std::string_view value) {
    // Checked before the first append, so a refused value leaves no half-written line behind.
    if (HasUCIBreakingChar(value)) {
      // The value is not logged: it may be a key or a password.
      Log().Warn("UCI option value holds NUL, CR or LF; option left out", {{"section", type_}, {"option", option}});
      return;
    }
    out_ += '\t';
    out_ += kind;
    out_ += ' ';
    out_ += option;
    out_ += ' ';
    AppendQuoted(out_, value);
    out_ += '\n';
  }

  std::string& out_;
  std::string_view type_;
};

// Cuts the trailing line feeds of a section so that lines can be appended; the
// section then ends with one line feed and no empty line.
void TrimTrailingLineFeeds(std::string& text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += '\n';
}

}  // namespace

// ---- The converter's rules ----------------------------------------------------

struct UCIRules {
  // Keyed by the top-level document key, except "general.network", which is a second rule for
  // "general". The two rules after the map apply to single interfaces and are used directly by the
  // interface writers.
  std::map<std::string, ConversionRule> rules;
  ConversionRule wireless_iface;
  ConversionRule device;
};

namespace {

int ProtocolToHwShow(std::string_view protocol, bool is5g) {
  // The result comes from `five` when is5g is set and from `two` otherwise.
  struct Row {
    std::string_view protocol;
    int five, two;
  };
  static constexpr Row kRows[] = {
      {"802.11a", 2, 9},
      {"802.11a/n", 8, 9},
      {"802.11a/n/ac", 14, 9},
      {"802.11a/n/ac/ax", 17, 9},
      {"802.11a/n/ac/ax/be", 23, 9},
      {"802.11b", 14, 1},
      {"802.11g", 14, 4},
      {"802.11n", 14, 6},
      {"802.11b/g/n", 14, 9},
      {"802.11b/g/n/ax", 14, 16},
      {"802.11b/g/n/ax/be", 14, 22},
  };
  for (const auto& row : kRows) {
    // The whole name must match; there is no partial or case-insensitive match. "802.11a/n/ac/ax"
    // gives 17 or 9, and a name not in the table gives 14 or 9.
    if (row.protocol == protocol) return is5g ? row.five : row.two;
  }
  return is5g ? 14 : 9;
}

int ChannelWidthToHtShow(std::optional<int> width, bool is5g) {
  // A width that did not fit an int becomes -1 and takes the default branch. For example, 80 gives
  // 3 with is5g set and 1 without.
  switch (width.value_or(-1)) {
    case 0:
      return is5g ? 3 : 0;
    case 20:
      return 1;
    case 40:
      return 2;
    case 80:
      return is5g ? 3 : 1;
    case 160:
      return is5g ? 4 : 1;
    case 320:
      return is5g ? 5 : 1;
    default:
      return is5g ? 3 : 1;
  }
}

// The first usable hint decides: a text band, then a text protocol, then the channel number. A
// later hint is not looked at once an earlier one is a text, even if that one says no.
bool IsFiveGHz(const json& radio) {
  const json& band = Member(radio, "band");
  if (band.is_string()) {
    const auto& b = band.get_ref<const std::string&>();
    return b == "5g" || b == "5G";
  }
  const json& protocol = Member(radio, "protocol");
  if (protocol.is_string()) {
    const auto& p = protocol.get_ref<const std::string&>();
    std::string lower = Lower(p);
    // "ac" alone is enough, so "802.11ac" and "802.11a/n/ac/ax" both count; "ax" without "ac" also
    // needs a 5 somewhere in the text.
    return lower.find("ac") != std::string::npos ||
           (lower.find("ax") != std::string::npos && p.find('5') != std::string::npos);
  }
  // A text channel such as "auto" yields no number and therefore counts as not 5 GHz.
  auto channel = IntegerPart(Member(radio, "channel"));
  return channel && *channel >= 36;
}

json PreProcessRadio(const json& item) {
  json radio = item;
  // Must come before the edits below, because the decision reads "protocol", which is erased
  // further down.
  bool is5g = IsFiveGHz(radio);
  if (const json& protocol = Member(radio, "protocol"); protocol.is_string()) {
    // A text protocol replaces any "hw_show" the item already had; without one, the item's own
    // value stays. {"protocol":"802.11a/n/ac/ax","channel_width":80} ends up with hw_show "17",
    // ht_show "3" and band "5g".
    radio["hw_show"] = std::to_string(ProtocolToHwShow(protocol.get_ref<const std::string&>(), is5g));
    radio.erase("protocol");
  }
  if (const json& width = Member(radio, "channel_width"); width.is_number()) {
    radio["ht_show"] = std::to_string(ChannelWidthToHtShow(IntegerPart(width), is5g));
    radio.erase("channel_width");
  }
  // A key present with null is not filled in, and ConvertItem then leaves that option out.
  if (!radio.contains("txpower_lvl")) radio["txpower_lvl"] = "100";
  if (!radio.contains("band")) radio["band"] = is5g ? "5g" : "2g";
  if (!radio.contains("sgi")) radio["sgi"] = "1";
  if (!radio.contains("wpa_skip_inactivity_poll")) radio["wpa_skip_inactivity_poll"] = "2";
  return radio;
}

json PreProcessTimeServer(const json& item) {
  // A copy, as the document is const. Filling in keys needs an object, and ProcessSection passes
  // nothing else.
  json ntp = item;
  // A key present with null counts as present.
  static const std::pair<const char*, const char*> kDefaults[] = {
      {"server", "pool.ntp.org -h cn.pool.ntp.org -h europe.pool.ntp.org"},
      {"enabled", "1"},
      {"enable_server", "0"},
      {"daylight", "0"},
      {"sync_time", "0"},
      {"time_flag", "0"},
      {"timezone", "UTC+0"},
  };
  // A null "timezone" survives this loop and gets its value from the mapping's own default; the
  // other keys have no such default and are left out when null.
  for (const auto& [key, value] : kDefaults) {
    if (!ntp.contains(key)) ntp[key] = value;
  }
  return ntp;
}

// The documents the system produces carry the monitoring values directly; an
// item wrapping them in a nested "openwisp-monitoring" list is unwrapped.
json PreProcessMonitoring(const json& item) {
  const json& nested = Member(item, "openwisp-monitoring");
  if (!nested.is_array()) return item;
  // Just the first element is used. An empty list, or one starting with a non-object, gives an
  // empty object, so the section is still written with all its defaults.
  if (!nested.empty() && nested[0].is_object()) return nested[0];
  return json::object();
}

std::function<json(const json&)> WrapList(std::string list_key, std::string field) {
  // The closure takes over both names because it lives in the rule table long after this call. An
  // item whose `list_key` member is not a list passes through unchanged.
  return [list_key = std::move(list_key), field = std::move(field)](const json& item) {
    const json& list = Member(item, list_key);
    // The braces build an object with one member, `field`, holding the list, which is where the
    // rule's mapping looks for it.
    if (list.is_array()) return json{{field, list}};
    return item;
  };
}

FieldMapping Plain(std::string uci_name = "") {
  FieldMapping m;
  m.uci_name = std::move(uci_name);
  return m;
}
FieldMapping With(const json& (*transform)(const json&)) {
  FieldMapping m = Plain();
  m.transform = transform;
  return m;
}
// The default passes through the transform like an item's value: false with BoolToUCI is written
// as "0".
FieldMapping Defaulted(json value, const json& (*transform)(const json&) = nullptr) {
  FieldMapping m = Plain();
  m.default_value = std::move(value);
  m.transform = transform;
  return m;
}
FieldMapping OmitEmpty() {
  FieldMapping m = Plain();
  m.omit_empty = true;
  return m;
}
FieldMapping ListOf(std::string uci_name) {
  FieldMapping m = Plain(std::move(uci_name));
  m.is_list = true;
  return m;
}

// Has the same effect as leaving `conditions` empty, since ProcessSection accepts every item then.
auto AlwaysTrue = [](const json&) { return true; };

// A missing or non-text name gives an empty text, and Header then writes the section without a
// name.
std::string NameText(const json& item) {
  const json& name = Member(item, "name");
  return name.is_string() ? name.get<std::string>() : std::string();
}

std::shared_ptr<const UCIRules> BuildRules() {
  auto r = std::make_shared<UCIRules>();
  auto& rules = r->rules;

  // The other defaults in this table are constants; this one is filled in by ConvertItem from the
  // password of the converter at work.
  FieldMapping password = Plain();
  password.default_is_system_password = true;
  rules["general"] =
      ConversionRule{"system",
                     "system",
                     [](const json&) { return std::string("main"); },
                     {{"hostname", OmitEmpty()}, {"password", password}, {"username", Defaulted("admin")}},
                     nullptr,
                     nullptr,
                     0};

  // The initialisers follow the member order of ConversionRule, so a member added in the middle of
  // that struct shifts all these tables.
  rules["ntp"] = ConversionRule{"system",
                                "timeserver",
                                [](const json&) { return std::string("ntp"); },
                                {{"daylight", With(FlagTransform)},
                                 {"enable_server", With(FlagTransform)},
                                 {"enabled", With(FlagTransform)},
                                 {"server", Plain()},
                                 {"sync_time", With(FlagTransform)},
                                 {"time_flag", With(FlagTransform)},
                                 {"timezone", Defaulted("UTC+0")}},
                                PreProcessTimeServer,
                                AlwaysTrue,
                                0};

  // Applied to the same "general" value as the rule above but into another package. The header is
  // written even without "ula_prefix", so the section may stand alone.
  rules["general.network"] = ConversionRule{
      "network",  "globals", [](const json&) { return std::string("globals"); }, {{"ula_prefix", OmitEmpty()}}, nullptr,
      AlwaysTrue, 0};

  ConversionRule radios{"wireless", "wifi-device", NameText, {}, PreProcessRadio, nullptr, 0};
  // These keys are written under their own names and without conversion; "hw_show" and "ht_show"
  // are usually supplied by PreProcessRadio.
  for (const char* key : {"acl_mode", "acl_num", "band", "channel", "country", "ht_show", "hw_show", "max_sta_num",
                          "roam_threshold", "sgi", "txpower_lvl", "wifiVlanID", "wpa_skip_inactivity_poll"}) {
    radios.field_mappings[key] = Plain();
  }
  radios.field_mappings["disabled"] = With(BoolToUCI);
  for (const char* key : {"mumimo", "ofdma", "twt"}) radios.field_mappings[key] = With(FlagTransform);
  rules["radios"] = std::move(radios);

  rules["dns_servers"] = ConversionRule{
      "dhcp", "dnsmasq", nullptr, {{"servers", ListOf("server")}}, WrapList("dns_servers", "servers"), nullptr, 0};
  rules["dns_search"] = ConversionRule{
      "dhcp", "dnsmasq", nullptr, {{"search", ListOf("domain")}}, WrapList("dns_search", "search"), nullptr, 0};

  // Every option has a default, so all five are written even when the item is empty.
  rules["openwisp-monitoring"] = ConversionRule{"openwisp-monitoring",
                                                "monitoring",
                                                [](const json&) { return std::string("monitoring"); },
                                                {{"interval", Defaulted("60")},
                                                 {"max_retries", Defaulted("5")},
                                                 {"monitored_interfaces", Defaulted("*")},
                                                 {"required_memory", Defaulted("0.05")},
                                                 {"verbose_mode", Defaulted(false, BoolToUCI)}},
                                                PreProcessMonitoring,
                                                nullptr,
                                                0};

  // One-time rules of the interface writers.
  ConversionRule iface{"wireless", "wifi-iface", NameText, {}, nullptr, nullptr, 0};
  auto& m = iface.field_mappings;
  // An access point interface is always written enabled, whatever the item says.
  m["disabled"] = With(BoolToUCI);
  // Goes through BoolToUCI like any other value and is therefore written as "0".
  m["disabled"].fixed_value = false;
  m["ifname"] = Plain();
  m["wireless.authmode"] = Plain();
  m["wireless.device"] = Plain();
  m["wireless.hidden"] = With(BoolToUCI);
  m["wireless.ieee80211r"] = With(BoolToUCI);
  m["wireless.isolate"] = With(BoolToUCI);
  m["wireless.macfilter"] = Defaulted("disable");
  m["wireless.mode"] = With(ModeTransform);
  // The explicit name keeps the loop below from naming this option "radio".
  m["wireless.radio"] = Plain("device");
  m["wireless.reassoc_deadline"] = Plain();
  m["wireless.rsn_preauth"] = With(BoolToUCI);
  m["wireless.ssid"] = Plain();
  m["wireless.wds"] = With(BoolToUCI);
  m["wireless.wmm"] = With(BoolToUCI);
  // The option is the last part of the path ("wireless.ssid" writes ssid).
  for (auto& [path, mapping] : m) {
    // For "wireless.ssid" the dot is at index 8 and the option starts at 9. For a path without a
    // dot rfind gives npos, npos + 1 wraps to 0, and the whole path is kept.
    if (mapping.uci_name.empty()) mapping.uci_name = path.substr(path.rfind('.') + 1);
  }
  // `m` refers into `iface`, so the move has to wait until the names above are filled in.
  r->wireless_iface = std::move(iface);

  // Describes a wireless interface on the network side: "wlan0" gives a section named device_wlan0
  // with its name and, when set, its mtu.
  r->device = ConversionRule{"network",
                             "device",
                             [](const json& item) { return "device_" + NameText(item); },
                             {{"mtu", Plain()}, {"name", Plain()}},
                             nullptr,
                             nullptr,
                             0};

  // Collected after all rules are in place, so no mapping misses the path cutting below. One
  // without `leaf` would never match a member in ConvertItem.
  std::vector<ConversionRule*> all{&r->wireless_iface, &r->device};
  for (auto& [key, rule] : r->rules) all.push_back(&rule);
  for (ConversionRule* rule : all) {
    for (auto& [path, mapping] : rule->field_mappings) {
      // "wireless.ssid" becomes parent "wireless" and leaf "ssid"; "mtu" becomes an empty parent
      // and leaf "mtu".
      const size_t dot = path.rfind('.');
      mapping.parent = dot == std::string::npos ? std::string() : path.substr(0, dot);
      mapping.leaf = dot == std::string::npos ? path : path.substr(dot + 1);
    }
  }
  return r;
}

// Built on the first call and then read only, so converters can share it without locking.
const std::shared_ptr<const UCIRules>& SharedRules() {
  static const std::shared_ptr<const UCIRules> rules = BuildRules();
  return rules;
}

// ---- Generic engine -------------------------------------------------------------

// The value at a dotted path, or nullptr when a part is missing or a value on
// the way is not an object.
const json* NestedValue(const json& item, std::string_view path) {
  const json* current = &item;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    // Takes the text up to the next dot, or the rest when there is none. For "a.b" the first round
    // looks up "a", the second starts at 2 and looks up "b".
    std::string_view part = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!current->is_object()) return nullptr;
    auto it = current->find(part);
    if (it == current->end()) return nullptr;
    current = &*it;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

// The section of one item, appended to `out`.
void ConvertItem(std::string& out, const json& original, const ConversionRule& rule,
                 const std::string& system_password) {
  // Declared outside the branch because `item` may point at it until the end of the function.
  json processed;
  const json* item = &original;
  if (rule.pre_process) {
    processed = rule.pre_process(original);
    item = &processed;
  }
  SectionWriter w(out, rule.config_type);
  // Written before any option is looked at, so an item that yields no options still produces a
  // section.
  w.Header(rule.config_name ? rule.config_name(*item) : std::string());
  json owned;  // the system password default
  // Mappings come in byte order of their paths, so those under one parent
  // object come together and in byte order of their last part, as the
  // parent's members do: both are walked side by side, and each parent is
  // looked up once for its run of mappings.
  const std::string* parent_path = nullptr;
  const json::object_t* members = nullptr;
  json::object_t::const_iterator member;
  auto find = [&](const FieldMapping& mapping) -> const json* {
    // A new parent restarts the walk at its first member. Within one parent the position only
    // moves forward, so mappings out of byte order would miss members already passed.
    if (parent_path == nullptr || *parent_path != mapping.parent) {
      parent_path = &mapping.parent;
      const json* parent = mapping.parent.empty() ? item : NestedValue(*item, mapping.parent);
      members = parent != nullptr && parent->is_object() ? &parent->get_ref<const json::object_t&>() : nullptr;
      if (members != nullptr) member = members->begin();
    }
    if (members == nullptr) return nullptr;
    while (member != members->end() && member->first < mapping.leaf) ++member;
    // With members mode, network and ssid, asking for "mode" matches at once, "radio" skips to
    // ssid and finds nothing, and "ssid" then matches without moving.
    return member != members->end() && member->first == mapping.leaf ? &member->second : nullptr;
  };
  for (const auto& [path, mapping] : rule.field_mappings) {
    // A fixed value skips the lookup altogether; later lookups are unaffected because they move
    // past the unused member.
    const json* value = mapping.fixed_value ? &*mapping.fixed_value : find(mapping);
    // The order of the steps matters: the default is chosen first, then emptiness is tested, then
    // the transform runs. A default is thus transformed too, and transforms never see null.
    if (value == nullptr || value->is_null()) {
      if (mapping.default_is_system_password) {
        owned = system_password;
        value = &owned;
      } else if (mapping.default_value) {
        value = &*mapping.default_value;
      }
    }
    // An empty "hostname" is left out here, while an empty "ssid", which lacks this flag, is
    // written as ''.
    if (mapping.omit_empty && (value == nullptr || IsEmpty(*value))) continue;
    if (mapping.transform && value != nullptr && !value->is_null()) {
      value = &mapping.transform(*value);
    }
    if (value == nullptr || value->is_null()) continue;
    const std::string& name = mapping.uci_name.empty() ? path : mapping.uci_name;
    if (mapping.is_list) {
      if (!value->is_array()) continue;
      for (const auto& element : *value) w.ListValue(name, element);
    } else {
      w.OptionValue(name, *value);
    }
  }
  // The empty line that ends a section. CreateWirelessConfig cuts it again when it has lines to
  // add.
  out += '\n';
}

void ProcessSection(std::string& out, std::string_view key, const json& value, const ConversionRule& rule,
                    const std::string& system_password) {
  // A list gives one section per qualifying object and skips other elements silently; a single
  // object gives one section. Any other value, null included, writes nothing but a warning.
  auto qualifies = [&](const json& item) { return !rule.conditions || rule.conditions(item); };
  if (value.is_array()) {
    for (const auto& element : value) {
      if (element.is_object() && qualifies(element)) ConvertItem(out, element, rule, system_password);
    }
  } else if (value.is_object()) {
    if (qualifies(value)) ConvertItem(out, value, rule, system_password);
  } else {
    Log().Warn("Unexpected data type for section", {{"section", key}, {"type", KindName(value)}});
  }
}

// ---- Interface and file writers -------------------------------------------------

std::string CidrToNetmask(std::optional<int> prefix) {
  // A missing or impossible prefix falls back to the mask of /24.
  if (!prefix || *prefix < 0 || *prefix > 32) return "255.255.255.0";
  // A prefix of 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 20 the
  // shift is 12, leaving 0xfffff000, or 255.255.240.0.
  uint32_t mask = *prefix == 0 ? 0 : ~uint32_t{0} << (32 - *prefix);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xff) + "." +
         std::to_string((mask >> 8) & 0xff) + "." + std::to_string(mask & 0xff);
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

// Writes a section named after the interface that also refers to it in its "interface" option.
// "start" and "limit" may be numbers or texts and are left out when missing.
void CreateDHCPConfig(std::string& out, const std::string& name, const json& dhcp) {
  SectionWriter w(out, "dhcp");
  w.QuotedHeader(name);
  w.Option("interface", name);
  if (const json& start = Member(dhcp, "start"); !start.is_null()) w.OptionValue("start", start);
  if (const json& limit = Member(dhcp, "limit"); !limit.is_null()) w.OptionValue("limit", limit);
  if (auto lease = NonEmptyText(dhcp, "leasetime"); !lease.empty()) w.Option("leasetime", lease);
  if (const json& dns = Member(dhcp, "dns"); dns.is_array()) {
    for (const auto& server : dns) {
      if (server.is_string() && !server.get_ref<const std::string&>().empty()) {
        w.List("dhcp_option", "6," + server.get<std::string>());
      }
    }
  }
  out += '\n';
}

// Writes one interface section and, when enabled, its DHCP section right after it. The DNS lists
// come from the caller and reach the output only with a static address.
void CreateNetworkConfigWithDNS(std::string& out, const json& item, const std::vector<std::string>& dns_servers,
                                const std::vector<std::string>& dns_search) {
  const std::string name = NameText(item);
  const json& type_value = Member(item, "type");
  const std::string type = type_value.is_string() ? type_value.get<std::string>() : std::string();
  const bool dialup = type == "dialup";

  SectionWriter w(out, "interface");
  w.QuotedHeader(name);

  // The type decides how the device is named: a bridge lists its ports, a dialup uses the item's
  // "device" if it has one, and any other type uses the interface name.
  if (type == "bridge") {
    w.Option("type", "bridge");
    if (const json& members = Member(item, "bridge_members"); members.is_array()) {
      for (const auto& port : members) {
        if (port.is_string()) w.List("ports", port.get_ref<const std::string&>());
      }
    }
    w.Bool("stp", Member(item, "stp"));
    w.Bool("igmp_snooping", Member(item, "igmp_snooping"));
  } else if (dialup) {
    if (auto device = NonEmptyText(item, "device"); !device.empty()) w.Option("ifname", device);
  } else {
    w.Option("ifname", name);
  }

  // Stays "none" when no address is dhcp or static, and is overruled below by a "proto" on the
  // item itself.
  std::string default_proto = "none";
  if (const json& addresses = Member(item, "addresses"); addresses.is_array()) {
    for (const auto& address : addresses) {
      if (!address.is_object()) continue;
      const json& proto = Member(address, "proto");
      if (proto == "dhcp") {
        // The search goes on after a dhcp entry, so with a dhcp and a later static address the
        // result is static with its ipaddr.
        default_proto = "dhcp";
        continue;
      }
      if (proto != "static") continue;
      if (auto ip = NonEmptyText(address, "address"); !ip.empty()) w.Option("ipaddr", ip);
      if (const json& mask = Member(address, "mask"); mask.is_number()) {
        // The mask is a prefix length: 24 is written as 255.255.255.0. A mask that is not a number
        // leaves the option out.
        w.Option("netmask", CidrToNetmask(IntegerPart(mask)));
      }
      if (auto gateway = NonEmptyText(address, "gateway"); !gateway.empty()) w.Option("gateway", gateway);
      if (!dns_servers.empty()) w.Option("dns", Join(dns_servers));
      if (!dns_search.empty()) w.Option("dns_search", Join(dns_search));
      default_proto = "static";
      // The first static address wins; later ones are not written.
      break;
    }
  }

  // "autostart" takes precedence when it is a boolean; otherwise "auto_start" is tried, and with
  // neither the option is left out.
  if (const json& autostart = Member(item, "autostart"); autostart.is_boolean()) {
    w.Bool("auto", autostart);
  } else {
    w.Bool("auto", Member(item, "auto_start"));
  }
  if (const json& disabled = Member(item, "disabled"); disabled.is_boolean()) {
    // Inverted, since the document says "disabled" and the option says enabled: true becomes "0".
    w.Option("enabled", disabled.get<bool>() ? "0" : "1");
  }
  if (const json& mtu = Member(item, "mtu"); !mtu.is_null()) w.OptionValue("mtu", mtu);
  if (dialup) {
    if (auto password = NonEmptyText(item, "password"); !password.empty()) w.Option("password", password);
  }
  // A protocol named on the item beats both the dialup default and what the addresses suggested.
  if (auto proto = NonEmptyText(item, "proto"); !proto.empty()) {
    w.Option("proto", proto);
  } else {
    w.Option("proto", dialup ? std::string("pppoe") : default_proto);
  }
  if (dialup) {
    if (auto username = NonEmptyText(item, "username"); !username.empty()) w.Option("username", username);
  }
  if (auto mac = NonEmptyText(item, "mac"); !mac.empty()) {
    w.Option("macaddr", mac);
  } else if (auto mac_address = NonEmptyText(item, "mac_address"); !mac_address.empty()) {
    w.Option("macaddr", mac_address);
  }
  out += '\n';

  // Compares with a JSON boolean, so 1 or "true" does not enable DHCP.
  if (const json& dhcp = Member(item, "dhcp"); dhcp.is_object() && Member(dhcp, "enabled") == true) {
    CreateDHCPConfig(out, name, dhcp);
  }
}

// The item's wifi-iface section, appended to `out`; the lines added after
// the generic part extend that section, so only its own trailing line feeds
// are cut.
void CreateWirelessConfig(std::string& out, const json& item, const UCIRules& rules) {
  // May be null when the item has no such object; the lookups below then give null too and the
  // extra lines are left out.
  const json& wireless = Member(item, "wireless");
  std::vector<std::string> networks;
  if (const json& list = Member(wireless, "network"); list.is_array()) {
    for (const auto& n : list) {
      if (n.is_string()) networks.push_back(n.get<std::string>());
    }
  }

  // An empty password is enough because no mapping of this rule asks for the system password.
  ConvertItem(out, item, rules.wireless_iface, std::string());
  // Used without a header: its lines continue the section that ConvertItem has just written.
  SectionWriter w(out, "wifi-iface");
  const json& encryption = Member(wireless, "encryption");
  const bool has_encryption = encryption.is_object();
  if (has_encryption) {
    // Without this, the empty line that ends the section would stand between its options. The cut
    // cannot reach an earlier section because ConvertItem has written at least a header line.
    TrimTrailingLineFeeds(out);
    std::string_view protocol = NonEmptyText(encryption, "protocol");
    if (protocol.empty() || protocol == "none") {
      w.Option("encryption", "none");
    } else {
      std::string_view method = NonEmptyText(encryption, "encryption");
      // A text under "encryption" inside the object is preferred to "protocol". With protocol
      // missing or "none", a key or cipher list in the object is ignored.
      w.Option("encryption", method.empty() ? protocol : method);
      if (auto key = NonEmptyText(encryption, "key"); !key.empty()) w.Option("key", key);
      if (const json& ciphers = Member(encryption, "ciphers"); ciphers.is_array()) {
        std::vector<std::string> texts;
        for (const auto& c : ciphers) {
          if (c.is_string()) texts.push_back(c.get<std::string>());
        }
        if (!texts.empty()) w.Option("cipher", Join(texts));
      }
    }
  }
  if (!networks.empty()) {
    // After encryption lines the text already ends in a single line feed, so no second cut is
    // needed. With neither encryption nor networks the closing empty line stays.
    if (!has_encryption) TrimTrailingLineFeeds(out);
    for (const auto& n : networks) w.Option("network", n);
  }
}

void ProcessFilesSection(std::string& out, const json& files) {
  // Written even for an empty list, so the files part is never empty once the key holds a list.
  out += "# ---------- files ---------- #\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const json& file = files[i];
    auto path = NonEmptyText(file, "path");
    // An entry that is not an object or has no path is skipped without a message.
    if (path.empty()) continue;
    // Depends on the index in the list, not on what was written: a file after a skipped first
    // entry still gets the extra empty line.
    if (i > 0) out += '\n';
    out += "\n# path: ";
    out += path;
    out += "\n# mode: ";
    auto mode = NonEmptyText(file, "mode");
    out += mode.empty() ? std::string_view("0644") : mode;
    out += "\n\n";
    const json& contents = Member(file, "contents");
    std::string_view text = contents.is_string() ? std::string_view(contents.get_ref<const std::string&>()) : "";
    out += text;
    // Makes the next heading start on its own line; empty contents give one empty line.
    if (text.empty() || text.back() != '\n') out += '\n';
  }
}

bool IsNamedInterface(const json& element) { return element.is_object() && !NonEmptyText(element, "name").empty(); }

bool IsWireless(const json& element) { return Member(element, "type") == "wireless"; }

}  // namespace

// The table must not be null, as the conversion methods use it without a check.
UCIConverter::UCIConverter(std::shared_ptr<const UCIRules> rules, std::string default_system_password)
    : rules_(std::move(rules)), default_system_password_(std::move(default_system_password)) {}

// Cheap to call repeatedly: the table is shared and just the password belongs to the new
// converter.
UCIConverter NewUCIConverter(std::string default_system_password) {
  return UCIConverter(SharedRules(), std::move(default_system_password));
}

core::Result<std::string> UCIConverter::Convert(const json& document) const {
  // A document that is not an object has no keys and converts to the heading comments alone,
  // without an error.
  std::vector<std::string> keys;
  if (document.is_object()) {
    for (const auto& [key, value] : document.items()) keys.push_back(key);
  }
  return ConvertKeys(document, keys);
}

core::Result<std::string> UCIConverter::ConvertKeys(const json& document, const std::vector<std::string>& keys) const {
  // Packages in the order they first receive text, each with its texts joined.
  // The writers append straight to their package's text; a package that
  // a writer left empty is dropped again, so it takes its place only once
  // it receives text.
  std::vector<std::pair<std::string, std::string>> packages;
  auto add = [&](std::string_view package, auto&& write) {
    auto it = std::find_if(packages.begin(), packages.end(), [&](const auto& p) { return p.first == package; });
    if (it != packages.end()) {
      write(it->second);
      return;
    }
    // The new package sits in the list while it is written to, so a writer must not add packages
    // itself; that could move the string it is appending to.
    packages.emplace_back(std::string(package), std::string());
    write(packages.back().second);
    // Without this, a list holding no usable item would leave a bare "package" line in the output.
    if (packages.back().second.empty()) packages.pop_back();
  };
  const auto& rules = rules_->rules;
  auto apply = [&](const std::string& rule_key, const std::string& key, const json& value) {
    // `at` throws for an unknown key; the callers below pass keys that BuildRules fills in.
    const ConversionRule& rule = rules.at(rule_key);
    add(rule.package_name, [&](std::string& out) { ProcessSection(out, key, value, rule, default_system_password_); });
  };

  // Counts the chosen keys found in the document, those without a rule included, and serves the
  // debug log alone.
  size_t sections = 0;
  if (document.is_object()) {
    // A parsed object iterates its keys in byte order.
    for (const auto& [key, value] : document.items()) {
      // `keys` works as a filter. Its order has no effect, and names the document lacks are
      // ignored.
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
      ++sections;
      if (key == "general") {
        apply("general", key, value);
        // Run second, so for a document with "general" and "radios" the packages come out as
        // system, network, wireless.
        apply("general.network", key, value);
      } else if (key == "interfaces") {
        if (!value.is_array()) continue;
        for (const auto& element : value) {
          if (!IsNamedInterface(element)) continue;
          if (IsWireless(element)) {
            add("wireless", [&](std::string& out) { CreateWirelessConfig(out, element, *rules_); });
          } else {
            // No DNS lists on this path, so static interfaces get no dns options here.
            add("network", [&](std::string& out) { CreateNetworkConfigWithDNS(out, element, {}, {}); });
          }
        }
      } else if (key == "ntp") {
        apply("ntp", key, value);
      } else if (key == "files") {
        if (value.is_array()) add("files", [&](std::string& out) { ProcessFilesSection(out, value); });
      } else if (key == "radios" || key == "dns_servers" || key == "dns_search" || key == "openwisp-monitoring") {
        apply(key, key, value);
      }
      // Keys without a rule ("routes", "firewall", "switch", ...) are ignored.
    }
  }

  std::string out = "# OpenWRT UCI Configuration\n# Generated by Qelvar Controller\n\n";
  size_t size = out.size() + 2;
  // The 12 covers "package " (8), the two line feeds after the name and the one before it, 11 in
  // all. This merely avoids reallocation; a wrong sum would not change the output.
  for (const auto& [name, text] : packages) size += name.size() + text.size() + 12;
  out.reserve(size);
  const std::string* files = nullptr;
  for (size_t i = 0; i < packages.size(); ++i) {
    const auto& [name, text] = packages[i];
    if (name == "files") {
      // The pointer stays valid because the package list no longer changes. With files first and
      // system second, system still gets an empty line before it.
      files = &text;  // its position still counts, but it is written last
      continue;
    }
    if (i > 0) out += '\n';
    out += "package ";
    out += name;
    out += "\n\n";
    out += text;
  }
  if (files != nullptr) {
    out += '\n';
    out += *files;
  }

  // Checked first so that the list of names is not built when debug output is off.
  if (Log().IsLevelEnabled(logger::Level::kDebug)) {
    std::string names;
    for (const auto& p : packages) names += (names.empty() ? "" : ",") + p.first;
    Log().Debug("NetJSON 配置轉換完成", {{"packages", names},
                                         {"sections", static_cast<int64_t>(sections)},
                                         {"output_size", static_cast<int64_t>(out.size())}});
  }
  return out;
}

std::string UCIConverter::ProcessInterfacesWithDNS(const json& interfaces, const std::vector<std::string>& dns_servers,
                                                   const std::vector<std::string>& dns_search) const {
  // Two texts, because wireless and other interfaces may alternate in the list while each package
  // has to come out in one piece.
  std::string network, wireless;
  if (interfaces.is_array()) {
    for (const auto& element : interfaces) {
      if (!IsNamedInterface(element)) continue;
      if (IsWireless(element)) {
        // A wireless interface adds to both packages here: a device section for network and its
        // wifi-iface for wireless. ConvertKeys writes just the latter.
        ConvertItem(network, element, rules_->device, std::string());
        CreateWirelessConfig(wireless, element, *rules_);
      } else {
        CreateNetworkConfigWithDNS(network, element, dns_servers, dns_search);
      }
    }
  }
  std::string out;
  // With nothing to write the result is an empty text; the heading comments of ConvertKeys are not
  // added here.
  if (!network.empty()) out = "package network\n\n" + network;
  if (!wireless.empty()) {
    if (!out.empty()) out += '\n';
    out += "package wireless\n\n" + wireless;
  }
  return out;
}

}  // namespace qelvar::netjson
