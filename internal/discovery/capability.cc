/*
 * Turns a capability document into a hash that does not depend on member order or spacing, and
 * reads a few fields from the same kind of tree. CalculateCapabilityHash parses the text,
 * JCSCanonicalizer writes the tree out through the recursive Write, and the SHA-256 of those bytes
 * is encoded. The Extract functions look members up through ObjectMember, so a missing or mistyped
 * part gives a default value and no error. Both paths let the last of repeated names win, so the
 * hash and the fields agree on which value counts.
 */
#include "internal/discovery/capability.h"

#include <map>

#include "platform/core/json_writer.h"
#include "platform/crypto/crypto.h"

namespace qelvar::discovery {
namespace {

using Kind = JsonNode::Kind;

// Appends to `out` as it goes, so a failure deep in the tree leaves partial text there;
// Canonicalize hands the string on only after success.
core::Status Write(std::string& out, const JsonNode& v) {
  switch (v.kind) {
    case Kind::kNull:
      out += "null";
      return {};
    case Kind::kBool:
      out += v.boolean ? "true" : "false";
      return {};
    case Kind::kNumber: {
      // The number passes through a double, so different spellings of one value, such as 1.0 and
      // 1, give the same bytes.
      auto d = NumberValue(v);
      if (!d) return core::Fail(d.error());
      core::AppendJsonNumber(out, *d);
      return {};
    }
    case Kind::kString:
      core::AppendJsonString(out, v.text, true);
      return {};
    case Kind::kArray: {
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (auto st = Write(out, v.items[i]); !st) return st;
      }
      out.push_back(']');
      return {};
    }
    case Kind::kObject: {
      // The last of repeated keys wins; std::string orders by unsigned bytes,
      // which for UTF-8 is code point order.
      std::map<std::string_view, const JsonNode*> sorted;
      // Later members overwrite earlier ones: {"b":1,"a":2,"b":3} is written as {"a":2,"b":3}. The
      // views and pointers refer to `v`, which outlives the map.
      for (const auto& [k, member] : v.members) sorted[k] = &member;
      out.push_back('{');
      bool first = true;
      for (const auto& [k, member] : sorted) {
        if (!first) out.push_back(',');
        first = false;
        core::AppendJsonString(out, k, true);
        out.push_back(':');
        if (auto st = Write(out, *member); !st) return st;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

// The result points into `node` and is valid only as long as the tree. Null means either no such
// member or not an object.
const JsonNode* ObjectMember(const JsonNode& node, std::string_view name) {
  if (node.kind != Kind::kObject) return nullptr;
  // Exact names, the last of repeated ones.
  for (auto it = node.members.rbegin(); it != node.members.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

std::string TextMember(const JsonNode* node, std::string_view name) {
  if (node == nullptr) return {};
  const JsonNode* v = ObjectMember(*node, name);
  return v != nullptr && v->kind == Kind::kString ? v->text : std::string();
}

// Only a JSON true counts; the text "true" or the number 1 means unsupported.
bool Supported(const JsonNode& radio, std::string_view name) {
  const JsonNode* block = ObjectMember(radio, name);
  if (block == nullptr || block->kind != Kind::kObject) return false;
  const JsonNode* s = ObjectMember(*block, "supported");
  return s != nullptr && s->kind == Kind::kBool && s->boolean;
}

}  // namespace

core::Result<std::string> JCSCanonicalizer::Canonicalize(const JsonNode& value) const {
  std::string out;
  if (auto st = Write(out, value); !st) return core::Fail(st.error());
  return out;
}

core::Result<std::string> CalculateCapabilityHash(std::string_view document) {
  auto tree = ParseJson(document);
  if (!tree) return core::Fail(core::Wrap(tree.error(), "failed to unmarshal capabilities"));
  auto canonical = JCSCanonicalizer().Canonicalize(*tree);
  if (!canonical) return core::Fail(core::Wrap(canonical.error(), "failed to canonicalize"));
  // 32 bytes are 256 bits; at 6 bits a character, that makes 43 without padding.
  return crypto::Base64UrlEncode(crypto::Sha256(*canonical));
}

std::string GenerateSessionToken() {
  auto bytes = crypto::RandomBytes(32);
  // The random source does not fail on this system; an empty token would be refused by peers.
  return bytes ? crypto::Base64UrlEncode(*bytes) : std::string();
}

std::string RadioSummary::ToJson() const {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("has_2_4g").Bool(Has24G);
  w.Key("has_5g").Bool(Has5G);
  w.Key("has_6g").Bool(Has6G);
  w.Key("supports_wifi6").Bool(SupportsWiFi6);
  w.Key("supports_wifi6e").Bool(SupportsWiFi6E);
  w.Key("supports_wifi7").Bool(SupportsWiFi7);
  w.EndObject();
  return out;
}

RadioSummary ExtractRadioSummary(const JsonNode& document) {
  RadioSummary s;
  const JsonNode* caps = ObjectMember(document, "capabilities");
  if (caps == nullptr || caps->kind != Kind::kObject) return s;
  const JsonNode* radios = ObjectMember(*caps, "radios");
  if (radios == nullptr || radios->kind != Kind::kArray) return s;
  // Flags are only ever switched on, so the order of the radios does not matter, and entries that
  // are not objects are skipped.
  for (const JsonNode& radio : radios->items) {
    if (radio.kind != Kind::kObject) continue;
    const JsonNode* band = ObjectMember(radio, "band");
    if (band != nullptr && band->kind == Kind::kString) {
      if (band->text == "2.4G") s.Has24G = true;
      if (band->text == "5G") s.Has5G = true;
      // The band alone decides this: a 6G radio without an "he" block sets SupportsWiFi6E but not
      // SupportsWiFi6.
      if (band->text == "6G") s.Has6G = s.SupportsWiFi6E = true;
    }
    if (Supported(radio, "he")) s.SupportsWiFi6 = true;
    if (Supported(radio, "eht")) s.SupportsWiFi7 = true;
  }
  return s;
}

DocumentDeviceInfo ExtractDeviceInfo(const JsonNode& document) {
  const JsonNode* device = ObjectMember(document, "device");
  if (device != nullptr && device->kind != Kind::kObject) device = nullptr;
  // The values are matched to the struct by position, so this order must follow the fields of
  // DocumentDeviceInfo.
  return {TextMember(device, "vendor"), TextMember(device, "model"), TextMember(device, "serial_number"),
          TextMember(device, "firmware")};
}

std::string ExtractSchemaVersion(const JsonNode& document) {
  const JsonNode* caps = ObjectMember(document, "capabilities");
  if (caps == nullptr || caps->kind != Kind::kObject) return "unknown";
  const JsonNode* v = ObjectMember(*caps, "schema_version");
  // A version given as a number, such as 2, also yields "unknown".
  return v != nullptr && v->kind == Kind::kString ? v->text : "unknown";
}

}  // namespace qelvar::discovery
