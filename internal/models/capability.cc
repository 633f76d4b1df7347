/*
 * Converts device capability documents and validation records between typed structs and JSON, and
 * maps the device record onto its table. Reading goes through one decoder per document, which
 * keeps the first type error and turns later reads into no-ops, so the reading functions list
 * their fields without checking each step and ask for the status at the end. Writing is done by
 * hand for the nested document and through registered field lists for the flat records.
 * ParseCapabilities joins the two sides by encoding the stored JSON, parsing it again and decoding
 * the result.
 */
#include "internal/models/capability.h"

#include <nlohmann/json.hpp>

#include "internal/models/record_helpers.h"
#include "platform/core/json_parse.h"
#include "platform/core/uuid.h"

namespace qelvar::models {

using orm::Default;
using orm::NotNull;
using orm::OmitEmpty;
using orm::PrimaryKey;

namespace {

// ---------------------------------------------------------------------------
// Writing the capability document

void WriteTexts(core::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  // An empty list still writes its key with [], so a reader can rely on the key being there.
  w.Key(key).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void WriteInts(core::JsonWriter& w, std::string_view key, const std::vector<int>& list) {
  w.Key(key).BeginArray();
  for (int v : list) w.Int(v);
  w.EndArray();
}

// Writes one element of "radios". Each nested group is written even when all its values are false
// or zero, so a document that gave only some keys comes back with the full set. A key changed here
// must be changed in ReadRadio too, or the value is lost on a round trip.
void WriteRadio(core::JsonWriter& w, const RadioCapability& r) {
  w.BeginObject();
  w.Key("name").String(r.Name);
  w.Key("band").String(r.Band);
  WriteTexts(w, "standards", r.Standards);
  WriteInts(w, "channels", r.Channels);
  WriteInts(w, "bandwidth_supported_mhz", r.BandwidthSupportedMHz);
  w.Key("nss_tx").Int(r.NSSTx);
  w.Key("nss_rx").Int(r.NSSRx);
  w.Key("ht").BeginObject();
  w.Key("supported").Bool(r.HT.Supported).Key("sgi").Bool(r.HT.SGI).Key("ldpc").Bool(r.HT.LDPC);
  w.Key("stbc").Bool(r.HT.STBC).EndObject();
  w.Key("vht").BeginObject();
  w.Key("supported").Bool(r.VHT.Supported).Key("txbf_su").Bool(r.VHT.TxBFSU).Key("txbf_mu").Bool(r.VHT.TxBFMU);
  w.EndObject();
  w.Key("he").BeginObject();
  w.Key("supported").Bool(r.HE.Supported).Key("ofdma_dl").Bool(r.HE.OFDMADL).Key("ofdma_ul").Bool(r.HE.OFDMAUL);
  w.Key("twt").Bool(r.HE.TWT).EndObject();
  w.Key("eht").BeginObject();
  w.Key("supported").Bool(r.EHT.Supported).Key("320mhz").Bool(r.EHT.MHz320).EndObject();
  w.Key("max_eirp_dbm").Int(r.MaxEIRPDBm);
  w.Key("limits").BeginObject().Key("max_bssid").Int(r.Limits.MaxBSSID).EndObject();
  w.EndObject();
}

// ---------------------------------------------------------------------------
// Reading documents: missing and null keys leave the zero value; the first
// value of the wrong kind is the error, in the request binding's words.

class DocDecoder {
 public:
  // Turns false at the first type error and stays false, since nothing clears the error. A decoder
  // therefore serves one document.
  bool ok() const { return !error_.has_value(); }
  core::Status Done() const {
    if (error_) return core::Fail(*error_);
    return core::Ok();
  }

  // An absent or null key leaves `out` as the caller had it, so defaults come from the struct
  // passed in, not from here. The same holds for the other readers.
  void Text(const nlohmann::json& obj, std::string_view record, std::string_view key, std::string& out) {
    if (const nlohmann::json* v = Find(obj, key)) {
      if (!v->is_string()) return TypeError(record, key, *v, "string");
      out = v->get<std::string>();
    }
  }
  void Bool(const nlohmann::json& obj, std::string_view record, std::string_view key, bool& out) {
    if (const nlohmann::json* v = Find(obj, key)) {
      if (!v->is_boolean()) return TypeError(record, key, *v, "bool");
      out = v->get<bool>();
    }
  }
  void Int(const nlohmann::json& obj, std::string_view record, std::string_view key, int& out) {
    if (const nlohmann::json* v = Find(obj, key)) IntValue(*v, record, key, out);
  }
  // Reports a wrong container as "[]string" but a wrong element as "string", so {"standards": 1}
  // and {"standards": [1]} give different messages. A null element counts as a wrong kind here,
  // unlike a null list.
  void Texts(const nlohmann::json& obj, std::string_view record, std::string_view key, std::vector<std::string>& out) {
    const nlohmann::json* list = Array(obj, record, key, "[]string");
    if (list == nullptr) return;
    std::vector<std::string> values;
    for (const auto& e : *list) {
      if (!e.is_string()) return TypeError(record, key, e, "string");
      values.push_back(e.get<std::string>());
    }
    // Assigned only after the whole list has passed, so a bad element leaves the earlier value of
    // `out` intact. An empty array does replace it.
    out = std::move(values);
  }
  void Ints(const nlohmann::json& obj, std::string_view record, std::string_view key, std::vector<int>& out) {
    const nlohmann::json* list = Array(obj, record, key, "[]int");
    if (list == nullptr) return;
    std::vector<int> values;
    for (const auto& e : *list) {
      int v = 0;
      // IntValue has already recorded the error, so returning is enough; `out` keeps its old
      // value.
      if (!IntValue(e, record, key, v)) return;
      values.push_back(v);
    }
    out = std::move(values);
  }
  // The object under `key`, or null when absent, null or of the wrong kind.
  const nlohmann::json* Object(const nlohmann::json& obj, std::string_view record, std::string_view key,
                               std::string_view type) {
    // Find gives null both for a missing key and after an earlier error, so callers can skip the
    // whole nested block on null and leave the distinction to Done.
    const nlohmann::json* v = Find(obj, key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      TypeError(record, key, *v, type);
      return nullptr;
    }
    return v;
  }
  const nlohmann::json* Array(const nlohmann::json& obj, std::string_view record, std::string_view key,
                              std::string_view type) {
    const nlohmann::json* v = Find(obj, key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) {
      TypeError(record, key, *v, type);
      return nullptr;
    }
    return v;
  }
  // Any value as its JSON text; absent or null leaves `out` empty.
  void Any(const nlohmann::json& obj, std::string_view key, orm::RawJSON& out) {
    // Takes no record name because no kind is wrong here. The value is kept as text: {"max": 20}
    // is stored as {"max":20}.
    if (const nlohmann::json* v = Find(obj, key)) out = orm::RawJSON(core::ToJson(*v));
  }

 private:
  const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key) const {
    // This test makes the first error stick: once one is recorded every lookup finds nothing, so
    // the remaining reads change no field. The error reported is thus the first in the order the
    // code reads, not in the order of the document.
    if (!ok() || !obj.is_object()) return nullptr;
    auto it = obj.find(key);
    // Null is treated like a missing key, which is why {"regulatory": null} decodes without error.
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }
  bool IntValue(const nlohmann::json& v, std::string_view record, std::string_view key, int& out) {
    // The unsigned test must come before the conversion to int64_t. A value such as
    // 18446744073709551615 would otherwise turn into -1 and pass the range check below. Fractions
    // fail at is_number_integer, and so does 36.0, which the parser holds as floating point.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT32_MAX)) {
      const int64_t wide = v.get<int64_t>();
      // Signed values still need both bounds: -3000000000 fits int64_t but not int, and falls
      // through to the type error.
      if (wide >= INT32_MIN && wide <= INT32_MAX) {
        out = static_cast<int>(wide);
        return true;
      }
    }
    // A number out of range is reported like one with a fraction, as "number" into type "int"; the
    // message does not carry the value.
    TypeError(record, key, v, "int");
    return false;
  }
  // The kind as the request binding names it ("bool" for a boolean).
  static std::string_view KindName(const nlohmann::json& v) { return v.is_boolean() ? "bool" : v.type_name(); }
  void TypeError(std::string_view record, std::string_view key, const nlohmann::json& v, std::string_view type) {
    // Keeps an earlier error from being replaced by a later one.
    if (!ok()) return;
    error_ = core::Error("json: cannot unmarshal " + std::string(KindName(v)) + " into field " + std::string(record) +
                         "." + std::string(key) + " of type " + std::string(type));
  }

  std::optional<core::Error> error_;
};

// Fills one radio from its JSON object. `out` is expected to be freshly constructed, since keys
// the document lacks are left untouched.
void ReadRadio(DocDecoder& d, const nlohmann::json& body, RadioCapability& out) {
  constexpr std::string_view rec = "RadioCapability";
  // The element is wrapped in a small object so that Object can build the message: the element "x"
  // gives "cannot unmarshal string into field CapabilityDetail.radios of type RadioCapability". A
  // null element counts as absent there, records no error and leaves a zero radio in the list.
  if (!body.is_object()) {
    // An element of the wrong kind: report it against the list.
    d.Object(nlohmann::json{{"radios", body}}, "CapabilityDetail", "radios", "RadioCapability");
    return;
  }
  d.Text(body, rec, "name", out.Name);
  d.Text(body, rec, "band", out.Band);
  d.Texts(body, rec, "standards", out.Standards);
  d.Ints(body, rec, "channels", out.Channels);
  d.Ints(body, rec, "bandwidth_supported_mhz", out.BandwidthSupportedMHz);
  d.Int(body, rec, "nss_tx", out.NSSTx);
  d.Int(body, rec, "nss_rx", out.NSSRx);
  // Nested errors name the inner record, not the path to it: a bad "sgi" is reported as
  // HTCapability.sgi, without the radio it belongs to.
  if (const auto* ht = d.Object(body, rec, "ht", "HTCapability")) {
    d.Bool(*ht, "HTCapability", "supported", out.HT.Supported);
    d.Bool(*ht, "HTCapability", "sgi", out.HT.SGI);
    d.Bool(*ht, "HTCapability", "ldpc", out.HT.LDPC);
    d.Bool(*ht, "HTCapability", "stbc", out.HT.STBC);
  }
  if (const auto* vht = d.Object(body, rec, "vht", "VHTCapability")) {
    d.Bool(*vht, "VHTCapability", "supported", out.VHT.Supported);
    d.Bool(*vht, "VHTCapability", "txbf_su", out.VHT.TxBFSU);
    d.Bool(*vht, "VHTCapability", "txbf_mu", out.VHT.TxBFMU);
  }
  if (const auto* he = d.Object(body, rec, "he", "HECapability")) {
    d.Bool(*he, "HECapability", "supported", out.HE.Supported);
    d.Bool(*he, "HECapability", "ofdma_dl", out.HE.OFDMADL);
    d.Bool(*he, "HECapability", "ofdma_ul", out.HE.OFDMAUL);
    d.Bool(*he, "HECapability", "twt", out.HE.TWT);
  }
  if (const auto* eht = d.Object(body, rec, "eht", "EHTCapability")) {
    d.Bool(*eht, "EHTCapability", "supported", out.EHT.Supported);
    d.Bool(*eht, "EHTCapability", "320mhz", out.EHT.MHz320);
  }
  d.Int(body, rec, "max_eirp_dbm", out.MaxEIRPDBm);
  if (const auto* limits = d.Object(body, rec, "limits", "RadioLimits")) {
    d.Int(*limits, "RadioLimits", "max_bssid", out.Limits.MaxBSSID);
  }
}

}  // namespace

// Writes the keys in a fixed order, so equal details give equal text. "radios" is the one key left
// out when empty; the other groups are written whatever they hold. Each BeginObject needs its
// EndObject on every path, which is why the only condition wraps a complete array.
void CapabilityDetail::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  w.Key("schema_version").String(SchemaVersion);
  w.Key("regulatory").BeginObject();
  w.Key("country_code").String(Regulatory.CountryCode);
  w.Key("dfs_supported").Bool(Regulatory.DFSSupported).Key("tpc_supported").Bool(Regulatory.TPCSupported);
  w.EndObject();
  if (!Radios.empty()) {
    w.Key("radios").BeginArray();
    for (const auto& r : Radios) WriteRadio(w, r);
    w.EndArray();
  }
  w.Key("security").BeginObject();
  w.Key("wpa2_psk").Bool(Security.WPA2PSK).Key("ieee8021x").Bool(Security.IEEE8021X);
  w.Key("pmf").BeginObject();
  w.Key("supported").Bool(Security.PMF.Supported).Key("required_toggle").Bool(Security.PMF.RequiredToggle);
  w.EndObject();
  w.Key("wpa3_sae").Bool(Security.WPA3SAE).Key("owe").Bool(Security.OWE);
  WriteTexts(w, "cipher_suites", Security.CipherSuites);
  w.EndObject();
  w.Key("rrm_roaming").BeginObject();
  w.Key("80211k").Bool(RRMRoaming.K80211).Key("80211v").Bool(RRMRoaming.V80211).Key("80211r").Bool(RRMRoaming.R80211);
  w.EndObject();
  w.Key("system").BeginObject().Key("limits").BeginObject();
  w.Key("max_sta_total").Int(System.Limits.MaxStaTotal).EndObject().EndObject();
  w.EndObject();
}

std::string CapabilityDetail::ToJson() const {
  std::string out;
  core::JsonWriter w(out);
  WriteJson(w);
  return out;
}

// Fills `out` in place. Keys missing from the document keep what `out` held, so pass a fresh value
// to get zeros. On failure the fields read before the error stay changed, and only the returned
// status tells that the result is incomplete. Unknown keys are ignored.
core::Status ReadJson(const nlohmann::json& body, CapabilityDetail& out) {
  // Checked apart from the decoder because there is no field to name at the top level; [] gives
  // "cannot unmarshal array into value of type CapabilityDetail".
  if (!body.is_object())
    return core::Fail("json: cannot unmarshal " + std::string(body.type_name()) +
                      " into value of type CapabilityDetail");
  constexpr std::string_view rec = "CapabilityDetail";
  DocDecoder d;
  d.Text(body, rec, "schema_version", out.SchemaVersion);
  if (const auto* reg = d.Object(body, rec, "regulatory", "RegulatoryCapability")) {
    d.Text(*reg, "RegulatoryCapability", "country_code", out.Regulatory.CountryCode);
    d.Bool(*reg, "RegulatoryCapability", "dfs_supported", out.Regulatory.DFSSupported);
    d.Bool(*reg, "RegulatoryCapability", "tpc_supported", out.Regulatory.TPCSupported);
  }
  if (const auto* radios = d.Array(body, rec, "radios", "[]RadioCapability")) {
    // Built aside and moved in, so radios already in `out` are replaced, not appended to.
    std::vector<RadioCapability> list;
    for (const auto& e : *radios) {
      // After an error further elements would only add zero radios, since the decoder no longer
      // reads anything.
      if (!d.ok()) break;
      // The reference from emplace_back is used up before the next element is added, so growth of
      // the vector cannot leave it dangling.
      ReadRadio(d, e, list.emplace_back());
    }
    out.Radios = std::move(list);
  }
  if (const auto* sec = d.Object(body, rec, "security", "SecurityCapability")) {
    constexpr std::string_view srec = "SecurityCapability";
    d.Bool(*sec, srec, "wpa2_psk", out.Security.WPA2PSK);
    d.Bool(*sec, srec, "ieee8021x", out.Security.IEEE8021X);
    if (const auto* pmf = d.Object(*sec, srec, "pmf", "PMFCapability")) {
      d.Bool(*pmf, "PMFCapability", "supported", out.Security.PMF.Supported);
      d.Bool(*pmf, "PMFCapability", "required_toggle", out.Security.PMF.RequiredToggle);
    }
    d.Bool(*sec, srec, "wpa3_sae", out.Security.WPA3SAE);
    d.Bool(*sec, srec, "owe", out.Security.OWE);
    d.Texts(*sec, srec, "cipher_suites", out.Security.CipherSuites);
  }
  if (const auto* rrm = d.Object(body, rec, "rrm_roaming", "RRMRoamingCapability")) {
    d.Bool(*rrm, "RRMRoamingCapability", "80211k", out.RRMRoaming.K80211);
    d.Bool(*rrm, "RRMRoamingCapability", "80211v", out.RRMRoaming.V80211);
    d.Bool(*rrm, "RRMRoamingCapability", "80211r", out.RRMRoaming.R80211);
  }
  if (const auto* sys = d.Object(body, rec, "system", "SystemCapability")) {
    if (const auto* limits = d.Object(*sys, "SystemCapability", "limits", "SystemLimits")) {
      d.Int(*limits, "SystemLimits", "max_sta_total", out.System.Limits.MaxStaTotal);
    }
  }
  // The one place where errors from all the reads above surface; leaving it out would turn a bad
  // document into a silent success.
  return d.Done();
}

// ---------------------------------------------------------------------------
// DeviceCapability

const orm::Table<DeviceCapability>& DeviceCapability::Schema() {
  static const orm::Table<DeviceCapability> table = [] {
    orm::Table<DeviceCapability> t("device_capabilities");
    // Column names and sizes have to agree with the migration text that creates the table. The
    // default for hash_algorithm carries its own single quotes because it is an SQL literal. The
    // related device is not a column: the custom JSON step adds it under "device" when it is
    // loaded.
    t.Column("id", &DeviceCapability::ID, orm::Type("varchar(36)"), PrimaryKey())
        .Column("device_uuid", &DeviceCapability::DeviceUUID, orm::Type("varchar(36)"), orm::UniqueIndex(), NotNull())
        .Column("vendor", &DeviceCapability::Vendor, orm::Type("varchar(64)"), OmitEmpty())
        .Column("model", &DeviceCapability::Model, orm::Type("varchar(64)"), OmitEmpty())
        .Column("serial_number", &DeviceCapability::SerialNumber, orm::Type("varchar(128)"), OmitEmpty())
        .Column("firmware_version", &DeviceCapability::FirmwareVersion, orm::Type("varchar(64)"), OmitEmpty())
        .Column("schema_version", &DeviceCapability::SchemaVersion, orm::Type("varchar(10)"), NotNull())
        .Column("capabilities", &DeviceCapability::Capabilities, orm::Type("json"), NotNull())
        .Column("capability_hash", &DeviceCapability::CapabilityHash, orm::Type("varchar(128)"), NotNull())
        .Column("hash_algorithm", &DeviceCapability::HashAlgorithm, orm::Type("varchar(32)"), NotNull(),
                Default("'JCS-SHA256-BASE64URL'"))
        .Column("has_2_4g", &DeviceCapability::Has24G, Default("false"))
        .Column("has_5g", &DeviceCapability::Has5G, Default("false"))
        .Column("has_6g", &DeviceCapability::Has6G, Default("false"))
        .Column("supports_wifi6", &DeviceCapability::SupportsWiFi6, Default("false"))
        .Column("supports_wifi6e", &DeviceCapability::SupportsWiFi6E, Default("false"))
        .Column("supports_wifi7", &DeviceCapability::SupportsWiFi7, Default("false"))
        .Column("verified_at", &DeviceCapability::VerifiedAt, NotNull())
        .Column("session_token", &DeviceCapability::SessionToken, orm::Type("varchar(128)"), OmitEmpty())
        .Column("created_at", &DeviceCapability::CreatedAt)
        .Column("updated_at", &DeviceCapability::UpdatedAt)
        .JsonCustom([](core::JsonWriter& w, const DeviceCapability& c) { WriteRecordIfPresent(w, "device", c.Device); })
        .BeforeCreate(&DeviceCapability::BeforeCreate);
    return t;
  }();
  return table;
}

// Deals with the key alone. The hash, the verification time and the band and Wi-Fi flags are not
// derived from the document here, so the caller has to set them to match it.
core::Status DeviceCapability::BeforeCreate(orm::HookContext&) {
  if (auto made = core::FillUUID(ID); !made) return core::Fail(made.error());
  return core::Ok();
}

// Decodes afresh on every call and returns a separate value, so changing the result does not
// change the stored document.
core::Result<CapabilityDetail> DeviceCapability::ParseCapabilities() const {
  // Encoding a parsed map cannot fail; the text round trip keeps the decoder's
  // rules (numbers as the document had them, missing keys as zero).
  const std::string text = Capabilities.Encode();
  nlohmann::json doc = core::ParseJsonOrDiscarded(text);
  // The parser signals bad text with a discarded value, which must be caught before any other use
  // of `doc`.
  if (doc.is_discarded()) return core::Fail("failed to marshal capabilities: invalid JSON");
  CapabilityDetail detail;
  // Has to come before ReadJson, which rejects null as not being an object. A record without a
  // document thus yields a detail with all fields zero, false or empty.
  if (doc.is_null()) return detail;
  // The prefix is put before the decoder's message, as in "failed to parse capabilities: json:
  // cannot unmarshal ...". The partly filled detail is dropped.
  if (auto st = ReadJson(doc, detail); !st) return core::Fail(core::Wrap(st.error(), "failed to parse capabilities"));
  return detail;
}

// ---------------------------------------------------------------------------
// Validation records

const orm::Table<ValidationRule>& ValidationRule::Schema() {
  static const orm::Table<ValidationRule> table = [] {
    orm::Table<ValidationRule> t("");
    // Only JSON fields are registered, no columns. ReadJson for the rule set reads the same keys
    // by hand, so a field added here needs a matching read there.
    t.JsonField("name", &ValidationRule::Name)
        .JsonField("description", &ValidationRule::Description)
        .JsonField("path_in_config", &ValidationRule::PathInConfig)
        .JsonField("path_in_capability", &ValidationRule::PathInCapability)
        .JsonField("rule", &ValidationRule::Rule)
        .JsonField("config_value", &ValidationRule::ConfigValue, OmitEmpty())
        .JsonField("severity", &ValidationRule::Severity);
    return t;
  }();
  return table;
}

// Wraps the list in an object with the single key "validation_rules", the shape ReadJson expects
// back.
void ValidationRules::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  WriteRecords(w, "validation_rules", Rules, false);
  w.EndObject();
}

std::string ValidationRules::ToJson() const {
  std::string out;
  core::JsonWriter w(out);
  WriteJson(w);
  return out;
}

// Reads a rule set, checking the kinds of the values but not whether a rule makes sense: a missing
// name or severity is simply left empty.
core::Status ReadJson(const nlohmann::json& body, ValidationRules& out) {
  if (!body.is_object())
    return core::Fail("json: cannot unmarshal " + std::string(body.type_name()) +
                      " into value of type ValidationRules");
  DocDecoder d;
  const auto* list = d.Array(body, "ValidationRules", "validation_rules", "[]ValidationRule");
  // Covers two cases that Done tells apart: a missing list succeeds and leaves `out` unchanged, a
  // value of the wrong kind fails.
  if (list == nullptr) return d.Done();
  constexpr std::string_view rec = "ValidationRule";
  std::vector<ValidationRule> rules;
  for (const auto& e : *list) {
    if (!e.is_object()) {
      d.Object(nlohmann::json{{"validation_rules", e}}, "ValidationRules", "validation_rules", "ValidationRule");
      break;
    }
    ValidationRule& rule = rules.emplace_back();
    d.Text(e, rec, "name", rule.Name);
    d.Text(e, rec, "description", rule.Description);
    d.Text(e, rec, "path_in_config", rule.PathInConfig);
    d.Text(e, rec, "path_in_capability", rule.PathInCapability);
    d.Text(e, rec, "rule", rule.Rule);
    // Kept as JSON text since a rule may compare against a number, a list or an object. An absent
    // value stays empty and is then omitted when the rule is written.
    d.Any(e, "config_value", rule.ConfigValue);
    d.Text(e, rec, "severity", rule.Severity);
    if (!d.ok()) break;
  }
  // Unlike the capability document, a failed read leaves `out` as it was: rules are handed over
  // only when no error was recorded.
  if (d.ok()) out.Rules = std::move(rules);
  return d.Done();
}

const orm::Table<CapabilityValidationError>& CapabilityValidationError::Schema() {
  static const orm::Table<CapabilityValidationError> table = [] {
    orm::Table<CapabilityValidationError> t("");
    // "config_value" and "capability_limit" lack OmitEmpty, so the keys appear even without a
    // value, as null. "suggestion" disappears when empty.
    t.JsonField("rule", &CapabilityValidationError::Rule)
        .JsonField("rule_name", &CapabilityValidationError::RuleName)
        .JsonField("message", &CapabilityValidationError::Message)
        .JsonField("config_path", &CapabilityValidationError::ConfigPath)
        .JsonField("config_value", &CapabilityValidationError::ConfigValue)
        .JsonField("capability_path", &CapabilityValidationError::CapabilityPath)
        .JsonField("capability_limit", &CapabilityValidationError::CapabilityLimit)
        .JsonField("suggestion", &CapabilityValidationError::Suggestion, OmitEmpty());
    return t;
  }();
  return table;
}

const orm::Table<ValidationWarning>& ValidationWarning::Schema() {
  static const orm::Table<ValidationWarning> table = [] {
    orm::Table<ValidationWarning> t("");
    // Has the shape of the validation error without "capability_limit".
    t.JsonField("rule", &ValidationWarning::Rule)
        .JsonField("rule_name", &ValidationWarning::RuleName)
        .JsonField("message", &ValidationWarning::Message)
        .JsonField("config_path", &ValidationWarning::ConfigPath)
        .JsonField("config_value", &ValidationWarning::ConfigValue)
        .JsonField("capability_path", &ValidationWarning::CapabilityPath)
        .JsonField("suggestion", &ValidationWarning::Suggestion, OmitEmpty());
    return t;
  }();
  return table;
}

namespace {

// Keeps "never made" apart from "made but empty": no list writes null, a list with no elements
// writes []. Plain field registration is bypassed for this reason.
template <typename R>
void WriteNullableList(core::JsonWriter& w, std::string_view key, const std::optional<std::vector<R>>& list) {
  if (!list) {
    w.Key(key).Null();
    return;
  }
  WriteRecords(w, key, *list, false);
}

}  // namespace

const orm::Table<ValidationResult>& ValidationResult::Schema() {
  static const orm::Table<ValidationResult> table = [] {
    orm::Table<ValidationResult> t("");
    // The two lists are written by a custom step, since they need the null form; the other members
    // are ordinary fields.
    t.JsonField("is_valid", &ValidationResult::IsValid)
        .JsonCustom([](core::JsonWriter& w, const ValidationResult& r) {
          WriteNullableList(w, "errors", r.Errors);
          WriteNullableList(w, "warnings", r.Warnings);
        })
        .JsonField("checked_rules", &ValidationResult::CheckedRules)
        .JsonField("device_uuid", &ValidationResult::DeviceUUID)
        .JsonField("device_name", &ValidationResult::DeviceName)
        .JsonField("validated_at", &ValidationResult::ValidatedAt)
        .JsonField("config_checksum", &ValidationResult::ConfigChecksum, OmitEmpty());
    return t;
  }();
  return table;
}

}  // namespace qelvar::models
