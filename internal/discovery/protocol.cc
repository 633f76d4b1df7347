/*
 * Converts discovery records to and from JSON. Incoming datagrams go through TopObject, which
 * parses them and insists on an object or null, and then through Fields, which copies typed
 * members into a record; the first mismatch ends the reading and becomes the caller's error.
 * Outgoing records are written through JsonWriter in a fixed key order, with some optional members
 * left out when empty or false. Nothing is kept between calls, and the records own their strings,
 * so the datagram may be released once an Unmarshal call returns.
 */
#include "internal/discovery/protocol.h"

#include <chrono>

#include "internal/discovery/json_tree.h"
#include "platform/core/json_writer.h"

namespace qelvar::discovery {
namespace {

using Kind = JsonNode::Kind;

// Reads the members of one record out of a parsed object. A member that is
// missing or null leaves its field as it is; one of the wrong JSON type
// fails the whole record.
class Fields {
 public:
  // Holds a reference to the node and a view of the record name, so it must not outlive either.
  // The name appears in error texts only.
  Fields(const JsonNode& object, std::string_view record) : object_(object), record_(record) {}

  core::Status Text(std::string_view name, std::string& out) const {
    const JsonNode* v = Present(name);
    if (v == nullptr) return {};
    if (v->kind != Kind::kString) return Mismatch(*v, name, "string");
    out = v->text;
    return {};
  }

  core::Status Int(std::string_view name, int64_t& out) const {
    const JsonNode* v = Present(name);
    if (v == nullptr) return {};
    // Works on the number's token, so 1.0 and 1e0 fail here just as a string does, instead of
    // being rounded.
    auto i = v->Integer();
    if (!i) return Mismatch(*v, name, "int64");
    out = *i;
    return {};
  }

  core::Status Bool(std::string_view name, bool& out) const {
    const JsonNode* v = Present(name);
    if (v == nullptr) return {};
    if (v->kind != Kind::kBool) return Mismatch(*v, name, "bool");
    out = v->boolean;
    return {};
  }

  // The member as an object, or null when missing or null.
  core::Result<const JsonNode*> Object(std::string_view name, std::string_view type) const {
    const JsonNode* v = Present(name);
    if (v == nullptr) return nullptr;
    // The type argument names the nested record for the error text; the caller reads its members
    // through a second Fields.
    if (v->kind != Kind::kObject) return core::Fail(Mismatch(*v, name, type).error());
    return v;
  }

  // Any value's bytes; "" when the member is missing, "null" when null.
  std::string Raw(std::string_view name) const {
    const JsonNode* v = object_.Member(name);
    // Copied because the node's view points into the datagram, while the result is stored in a
    // record that outlives it. Present is bypassed to keep null distinct from missing.
    return v == nullptr ? std::string() : std::string(v->raw);
  }

 private:
  const JsonNode* Present(std::string_view name) const {
    // Names match in any ASCII case and the last duplicate wins, even when it is null:
    // {"mac":"x","MAC":null} counts as having no mac, and the earlier "x" is not used.
    const JsonNode* v = object_.Member(name);
    if (v == nullptr || v->kind == Kind::kNull) return nullptr;
    return v;
  }

  core::Status Mismatch(const JsonNode& v, std::string_view name, std::string_view type) const {
    // A numeric status in a response reads "json: cannot unmarshal number into field
    // ResponseMessage.status of type string".
    return core::Failf("json: cannot unmarshal {} into field {}.{} of type {}", KindName(v.kind), record_, name, type);
  }

  const JsonNode& object_;
  std::string_view record_;
};

// The top-level object of a datagram; null when the datagram is the bare word null.
core::Result<std::optional<JsonNode>> TopObject(std::string_view data, std::string_view record) {
  auto node = ParseJson(data);
  if (!node) return core::Fail(node.error());
  // An empty optional is success, not failure: the callers then return a record with its default
  // values.
  if (node->kind == Kind::kNull) return std::optional<JsonNode>();
  if (node->kind != Kind::kObject) {
    return core::Failf("json: cannot unmarshal {} into value of type {}", KindName(node->kind), record);
  }
  // Moving the tree leaves its raw views valid, as they point into data and not into the node.
  return std::optional<JsonNode>(std::move(*node));
}

core::Status ReadDevice(const JsonNode& obj, DeviceInfo& d) {
  Fields f(obj, "DeviceInfo");
  // The first pair is spelled out in full so that the list has a type; the rest convert to it. All
  // ten members, tags included, must be strings, and the first that is not ends the loop with d
  // partly filled.
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"mac", &d.MAC},
                             {"model", &d.Model},
                             {"version", &d.Version},
                             {"hostname", &d.Hostname},
                             {"uuid", &d.UUID},
                             {"key", &d.Key},
                             {"vendor", &d.Vendor},
                             {"serial_number", &d.SerialNumber},
                             {"firmware", &d.Firmware},
                             {"tags", &d.Tags}}) {
    if (auto st = f.Text(name, *field); !st) return st;
  }
  return {};
}

core::Status ReadDeviceMember(const Fields& f, std::optional<DeviceInfo>& out) {
  auto obj = f.Object("device", "DeviceInfo");
  if (!obj) return core::Fail(obj.error());
  if (*obj == nullptr) return {};
  // Read into a local so that out is set only by a complete device. A missing or null member
  // leaves out as it was, while an empty object {} sets it to a device with default fields.
  DeviceInfo d;
  if (auto st = ReadDevice(**obj, d); !st) return st;
  out = std::move(d);
  return {};
}

void WriteIfNotEmpty(core::JsonWriter& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

// Compact form of a document's bytes: whitespace between tokens dropped, and
// inside strings the characters that the system's writer escapes escaped.
std::string CompactJson(std::string_view raw) {
  // Expects the bytes of one valid JSON value, such as Fields::Raw returns; tokens are not checked
  // here. For example, { "a b" : 1.0 } becomes {"a b":1.0}.
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    // Only whitespace between tokens is met here, because the string branch below consumes a whole
    // string at once.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c != '"') {
      // Digits, literals and punctuation pass byte for byte, so number spelling and member order
      // survive.
      out.push_back(c);
      ++i;
      continue;
    }
    // A string token: copy escapes as they are, re-escape the rest.
    size_t j = i + 1;
    while (j < raw.size() && raw[j] != '"') j += raw[j] == '\\' ? 2 : 1;
    // j stands on the closing quote: the scan stepped over a backslash together with the character
    // after it, so the inner quote in "a\"b" did not end the string. The body excludes both
    // quotes.
    std::string_view body = raw.substr(i + 1, j - i - 1);
    out.push_back('"');
    size_t k = 0;
    while (k < body.size()) {
      if (body[k] == '\\') {
        out.append(body.substr(k, 2));
        k += 2;
        continue;
      }
      size_t run = k;
      while (run < body.size() && body[run] != '\\') ++run;
      std::string piece;
      core::AppendJsonString(piece, body.substr(k, run - k));
      // AppendJsonString wraps its output in quotes; dropping the first and last byte lets several
      // runs join into one string.
      out.append(piece, 1, piece.size() - 2);
      k = run;
    }
    out.push_back('"');
    i = j + 1;
  }
  return out;
}

}  // namespace

// Changes ASCII letters alone, whatever the locale, so separators and digits stay: "aa:0b:c1"
// becomes "AA:0B:C1".
std::string UpperMAC(std::string_view mac) {
  std::string out(mac);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

int64_t UnixSeconds(core::TimePoint t) {
  // The cast drops the fraction toward zero: 12.9 s after the epoch gives 12.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string FormatRecordTime(core::TimePoint t) { return core::FormatTime(t, core::kRFC3339Nano); }

// Stamps the current time, so a message should be built anew for each send. The validation token
// is left to the caller; SendDiscoveryMessage sets it before encoding.
DiscoveryMessage NewDiscoveryMessage(std::string_view ac_id, std::string_view ac_url, std::string_view organization) {
  DiscoveryMessage m;
  m.Type = "discover";
  m.ACID = ac_id;
  m.ACURL = ac_url;
  m.Organization = organization;
  m.Timestamp = UnixSeconds(core::Now());
  m.Version = kProtocolVersion;
  m.Capabilities = {"openwrt", "monitoring"};
  return m;
}

std::string DiscoveryMessage::Encode() const {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("type").String(Type);
  w.Key("ac_id").String(ACID);
  w.Key("ac_url").String(ACURL);
  w.Key("organization").String(Organization);
  w.Key("timestamp").Int(Timestamp);
  w.Key("version").String(Version);
  // An empty list leaves the key out instead of writing []. The string members above are written
  // even when empty.
  if (!Capabilities.empty()) {
    w.Key("capabilities").BeginArray();
    for (const auto& c : Capabilities) w.String(c);
    w.EndArray();
  }
  WriteIfNotEmpty(w, "validation_token", ValidationToken);
  // Present only when true, so a receiver has to read a missing key as false.
  if (ForceRegister) w.Key("force_register").Bool(true);
  w.EndObject();
  return out;
}

std::string ConfirmMessage::Encode() const {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("type").String(Type);
  w.Key("action").String(Action);
  w.Key("shared_secret").String(SharedSecret);
  // Opens a nested object that must be closed before "session" starts, or the later keys would
  // land inside ac_info.
  w.Key("ac_info").BeginObject();
  w.Key("url").String(ACInfo.URL);
  w.Key("id").String(ACInfo.ID);
  w.Key("name").String(ACInfo.Name);
  WriteIfNotEmpty(w, "validation_token", ACInfo.ValidationToken);
  w.EndObject();
  w.Key("session").BeginObject();
  w.Key("token").String(Session.Token);
  w.Key("expires").Int(Session.Expires);
  w.EndObject();
  w.Key("timestamp").Int(Timestamp);
  if (ForceReclaim) w.Key("force_reclaim").Bool(true);
  w.EndObject();
  return out;
}

std::string CapabilityResponseMessage::Encode() const {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("type").String(Type);
  w.Key("timestamp").Int(Timestamp);
  w.Key("status").String(Status);
  w.Key("device_mac").String(DeviceMAC);
  w.Key("message").String(Message);
  w.Key("session_token").String(SessionToken);
  // Nothing is optional in this message: an error code of 0 and empty texts are written too.
  w.Key("error_code").Int(ErrorCode);
  w.EndObject();
  return out;
}

// Writes a bare object at the writer's current position, so inside another object the caller must
// write the key first. The first four members appear even when empty, the other six only when set.
void WriteJson(core::JsonWriter& w, const DeviceInfo& d) {
  w.BeginObject();
  w.Key("mac").String(d.MAC);
  w.Key("model").String(d.Model);
  w.Key("version").String(d.Version);
  w.Key("hostname").String(d.Hostname);
  WriteIfNotEmpty(w, "uuid", d.UUID);
  WriteIfNotEmpty(w, "key", d.Key);
  WriteIfNotEmpty(w, "vendor", d.Vendor);
  WriteIfNotEmpty(w, "serial_number", d.SerialNumber);
  WriteIfNotEmpty(w, "firmware", d.Firmware);
  WriteIfNotEmpty(w, "tags", d.Tags);
  w.EndObject();
}

void WriteJson(core::JsonWriter& w, const DiscoveredDevice& d) {
  w.BeginObject();
  // The key is left without a value here; the call below supplies it.
  w.Key("device");
  WriteJson(w, d.Device);
  w.Key("network").BeginObject();
  w.Key("ip").String(d.Network.IP);
  w.Key("netmask").String(d.Network.Netmask);
  w.EndObject();
  w.Key("status").String(d.Status);
  // Left out altogether for a device without a manager, rather than written as null.
  if (d.ManagedBy) {
    w.Key("managed_by").BeginObject();
    w.Key("ac_id").String(d.ManagedBy->ACID);
    w.Key("since").Int(d.ManagedBy->Since);
    w.EndObject();
  }
  WriteIfNotEmpty(w, "uuid", d.UUID);
  w.Key("discovered_at").String(FormatRecordTime(d.DiscoveredAt));
  w.Key("last_seen").String(FormatRecordTime(d.LastSeen));
  WriteIfNotEmpty(w, "session_token", d.SessionToken);
  w.Key("online").Bool(d.Online);
  // Raw bytes are inserted as the value, so the document must be JSON already. The empty check
  // matters, since a key followed by nothing would break the output.
  if (!d.Capabilities.empty()) w.Key("capabilities").Raw(CompactJson(d.Capabilities));
  WriteIfNotEmpty(w, "capability_hash", d.CapabilityHash);
  w.EndObject();
}

// Reads nothing but the type, so a caller can pick the matching Unmarshal function first. Wrong
// types in other members do not fail here; a missing or null type gives an empty string.
core::Result<std::string> UnmarshalMessageType(std::string_view data) {
  auto top = TopObject(data, "struct");
  if (!top) return core::Fail(top.error());
  std::string type;
  if (*top) {
    if (auto st = Fields(**top, "message").Text("type", type); !st) return core::Fail(st.error());
  }
  return type;
}

core::Result<ResponseMessage> UnmarshalResponseMessage(std::string_view data) {
  auto top = TopObject(data, "ResponseMessage");
  if (!top) return core::Fail(top.error());
  ResponseMessage m;
  if (!*top) return m;
  Fields f(**top, "ResponseMessage");
  // From here st carries the outcome: after the first failure the remaining reads are skipped and
  // the error is returned at the end. With both a bad status and a bad timestamp, the status is
  // reported.
  core::Status st = f.Text("type", m.Type);
  if (st) st = f.Text("status", m.Status);
  if (st) st = ReadDeviceMember(f, m.Device);
  if (st) {
    auto net = f.Object("network", "NetworkInfo");
    if (!net) return core::Fail(net.error());
    // Absent or null leaves Network unset, so callers can tell "not sent" from an object with
    // empty members.
    if (*net != nullptr) {
      Fields n(**net, "NetworkInfo");
      NetworkInfo info;
      st = n.Text("ip", info.IP);
      if (st) st = n.Text("netmask", info.Netmask);
      if (st) m.Network = std::move(info);
    }
  }
  if (st) {
    auto by = f.Object("managed_by", "ManagedByInfo");
    if (!by) return core::Fail(by.error());
    if (*by != nullptr) {
      Fields b(**by, "ManagedByInfo");
      ManagedByInfo info;
      st = b.Text("ac_id", info.ACID);
      if (st) st = b.Int("since", info.Since);
      // Set only after both members were read; a since of "5" is a string and fails the whole
      // response.
      if (st) m.ManagedBy = std::move(info);
    }
  }
  if (st) st = f.Text("uuid", m.UUID);
  if (st) st = f.Int("timestamp", m.Timestamp);
  if (!st) return core::Fail(st.error());
  return m;
}

core::Result<ConfirmResponseMessage> UnmarshalConfirmResponseMessage(std::string_view data) {
  auto top = TopObject(data, "ConfirmResponseMessage");
  if (!top) return core::Fail(top.error());
  ConfirmResponseMessage m;
  // A datagram holding just null is accepted as a default message, so callers should check the
  // type before acting on it.
  if (!*top) return m;
  Fields f(**top, "ConfirmResponseMessage");
  core::Status st = f.Text("type", m.Type);
  if (st) st = f.Text("status", m.Status);
  if (st) st = f.Text("message", m.Message);
  if (st) st = f.Int("timestamp", m.Timestamp);
  if (!st) return core::Fail(st.error());
  return m;
}

core::Result<RegistrationResultMessage> UnmarshalRegistrationResultMessage(std::string_view data) {
  auto top = TopObject(data, "RegistrationResultMessage");
  if (!top) return core::Fail(top.error());
  RegistrationResultMessage m;
  if (!*top) return m;
  Fields f(**top, "RegistrationResultMessage");
  core::Status st = f.Text("type", m.Type);
  if (st) st = f.Text("status", m.Status);
  // The read order decides which error is reported when several members are wrong: a bad device
  // hides a bad uuid or key.
  if (st) st = ReadDeviceMember(f, m.Device);
  if (st) st = f.Text("uuid", m.UUID);
  if (st) st = f.Text("key", m.Key);
  if (st) st = f.Text("error", m.Error);
  if (st) st = f.Int("timestamp", m.Timestamp);
  if (!st) return core::Fail(st.error());
  return m;
}

core::Result<CapabilityReportMessage> UnmarshalCapabilityReportMessage(std::string_view data) {
  auto top = TopObject(data, "CapabilityReportMessage");
  if (!top) return core::Fail(top.error());
  CapabilityReportMessage m;
  if (!*top) return m;
  Fields f(**top, "CapabilityReportMessage");
  core::Status st = f.Text("type", m.Type);
  if (st) st = f.Int("timestamp", m.Timestamp);
  if (st) st = ReadDeviceMember(f, m.Device);
  // Raw accepts any JSON type and cannot fail, so st is not assigned. The bytes stay as received,
  // inner whitespace included; WriteJson compacts such a document when it writes a device.
  if (st) m.Capabilities = f.Raw("capabilities");
  if (st) st = f.Text("capability_hash", m.CapabilityHash);
  if (st) st = f.Text("hash_algorithm", m.HashAlgorithm);
  // A missing count keeps the record's default, while a fractional one such as 2.0 is refused.
  if (st) st = f.Int("retry_count", m.RetryCount);
  if (!st) return core::Fail(st.error());
  return m;
}

}  // namespace qelvar::discovery
