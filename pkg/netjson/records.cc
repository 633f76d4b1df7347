/*
 * Converts between a parsed JSON document and the typed configuration records, with one list of
 * keys per record serving both directions. Decoding runs a Reader over the Fields lists and makes
 * a new Reader for each nested object; encoding runs a Writer over the same lists and sends the
 * text to a JsonWriter. All Readers of one decode share a single error slot, so the first mismatch
 * turns the remaining reads into no-ops and FromJson then clears the half-filled configuration.
 * The lists fix the output order and also which of several mismatches is met first, so moving a
 * line changes both.
 */
#include "pkg/netjson/records.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "pkg/netjson/document.h"
#include "platform/core/json_writer.h"

namespace qelvar::netjson {
namespace {

using json = nlohmann::json;
using core::JsonWriter;

// Unscoped and based on bool so that Writer can test it directly in a condition. Reader leaves the
// parameter unnamed and ignores it, which lets the same Fields line fit both visitors.
enum Omit : bool { kAlways = false, kOmitEmpty = true };

// Fields(visitor, record) below lists each record's keys once, in key order;
// Reader fills a record from a parsed object, Writer encodes one.

// Reads the members of one object; the first kind mismatch is kept with its path.
class Reader {
 public:
  // Keeps references to the object and the error slot, so both must outlive the reader. The value
  // must already be known to be a JSON object; the places that build a Reader check this first.
  Reader(const json& object, std::string path, std::optional<core::Error>& error)
      : object_(object), path_(std::move(path)), error_(error) {}

  // An absent or null member leaves `out` untouched, so it keeps what the freshly built record
  // holds: empty, 0 or false.
  void Text(std::string_view key, std::string& out, Omit) {
    if (const json* v = Get(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        Mismatch(key, "a text");
    }
  }
  void Int(std::string_view key, int64_t& out, Omit) {
    if (const json* v = Get(key)) {
      // NaN stands in for anything that is not a number: it never equals itself, so a text such as
      // "1500" fails the whole-number test below and ends in Mismatch. A float without a fraction
      // passes, 1500.0 giving 1500, while 1500.5 is refused. The upper bound is strict because
      // 2^63 is a valid double but one past the largest int64_t; -2^63 fits exactly.
      double d = v->is_number() ? v->get<double>() : NAN;
      if (v->is_number_integer())
        out = v->get<int64_t>();
      else if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        out = static_cast<int64_t>(d);
      else
        Mismatch(key, "a whole number");
    }
  }
  void Bool(std::string_view key, bool& out, Omit) {
    if (const json* v = Get(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        Mismatch(key, "a boolean");
    }
  }
  void TextList(std::string_view key, std::vector<std::string>& out, Omit) {
    if (const json* v = Get(key)) {
      if (!v->is_array()) return Mismatch(key, "a list");
      out.clear();
      // A null element becomes an empty text instead of being skipped, so positions stay those of
      // the document. On a mismatch the elements read so far remain in `out`; FromJson throws them
      // away with the rest.
      for (size_t i = 0; i < v->size(); ++i) {
        const json& e = (*v)[i];
        if (e.is_string())
          out.push_back(e.get<std::string>());
        else if (e.is_null())
          out.emplace_back();
        else
          return Mismatch(std::string(key) + "[" + std::to_string(i) + "]", "a text");
      }
    }
  }
  // Accepts a value of any kind and keeps its JSON text, so the text "auto" is stored with its
  // quotes and the number 36 as 36. An absent or null member leaves `out` empty, which Writer::Raw
  // turns back into null.
  void Raw(std::string_view key, std::string& out) {
    if (const json* v = Get(key)) out = core::ToJson(*v);
  }
  template <typename T>
  void Record(std::string_view key, std::optional<T>& out) {
    if (const json* v = Get(key)) {
      if (!v->is_object()) return Mismatch(key, "an object");
      // Filled on the side so that `out` becomes present only for an object member. The Fields
      // call depends on a template parameter and is resolved when the template is instantiated,
      // which is why the overloads can stand below this class.
      T record{};
      Reader r(*v, Child(key), error_);
      Fields(r, record);
      out = std::move(record);
    }
  }
  template <typename T>
  void Records(std::string_view key, std::vector<T>& out, Omit) {
    if (const json* v = Get(key)) {
      if (!v->is_array()) return Mismatch(key, "a list");
      out.clear();
      // A null element still adds a zero record, so [null, {...}] decodes to two records and the
      // indexes in error paths match the document.
      for (size_t i = 0; i < v->size(); ++i) {
        const json& e = (*v)[i];
        T record{};
        if (e.is_object()) {
          Reader r(e, Child(key) + "[" + std::to_string(i) + "]", error_);
          Fields(r, record);
        } else if (!e.is_null()) {
          return Mismatch(std::string(key) + "[" + std::to_string(i) + "]", "an object");
        }
        out.push_back(std::move(record));
      }
    }
  }

 private:
  // The member under `key`, or null when it is absent, null, or an error is already set.
  const json* Get(std::string_view key) const {
    // This check is what keeps the first error: once the shared slot is set, every getter of this
    // reader and of its parents and children sees no member and does nothing.
    if (error_) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Builds the dotted path used in messages. At the root the path is empty and the key stands
  // alone; below it, "interfaces[0]" and "mtu" give interfaces[0].mtu.
  std::string Child(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  void Mismatch(std::string_view key, std::string_view want) {
    if (!error_) error_ = core::Errorf("cannot decode {}: expected {}", Child(key), want);
  }

  // Points into the document being decoded; a nested reader points at a member of it, so the
  // document must stay unchanged while reading.
  const json& object_;
  std::string path_;
  std::optional<core::Error>& error_;
};

// Writes one record as a JSON object; never changes the record.
class Writer {
 public:
  // Any number of nested records go through this one writer, so the JsonWriter carries the
  // position in the output and this class holds no state of its own.
  explicit Writer(JsonWriter& w) : w_(w) {}

  void Text(std::string_view key, const std::string& v, Omit omit) {
    // With kAlways the key is written even for an empty text, giving "ssid":"" and not a missing
    // key. The same split holds for the number, boolean and list writers below.
    if (omit && v.empty()) return;
    w_.Key(key).String(v);
  }
  void Int(std::string_view key, int64_t v, Omit omit) {
    if (omit && v == 0) return;
    w_.Key(key).Int(v);
  }
  void Bool(std::string_view key, bool v, Omit omit) {
    if (omit && !v) return;
    w_.Key(key).Bool(v);
  }
  void TextList(std::string_view key, const std::vector<std::string>& v, Omit omit) {
    if (omit && v.empty()) return;
    w_.Key(key).BeginArray();
    for (const auto& s : v) w_.String(s);
    w_.EndArray();
  }
  // Takes no Omit because the key is always written. The field is passed on as JSON, so code that
  // sets it by hand must store valid JSON text, quotes included for a text.
  void Raw(std::string_view key, const std::string& encoded) {
    w_.Key(key);
    if (encoded.empty())
      w_.Null();
    else
      w_.Raw(encoded);
  }
  template <typename T>
  void Record(std::string_view key, const std::optional<T>& v) {
    // Presence decides here, not content: an absent record writes nothing, while a present record
    // with nothing in it writes {}.
    if (!v) return;
    w_.Key(key);
    Object(*v);
  }
  template <typename T>
  void Records(std::string_view key, const std::vector<T>& v, Omit omit) {
    if (omit && v.empty()) return;
    w_.Key(key).BeginArray();
    for (const auto& e : v) Object(e);
    w_.EndArray();
  }
  template <typename T>
  void Object(const T& v) {
    // Every nested record and the document itself pass through here, so the braces are paired in
    // one place and a Fields list never writes its own.
    w_.BeginObject();
    // Fields takes a mutable record so that one list serves both directions;
    // every Writer method takes its value by const reference.
    Fields(*this, const_cast<T&>(v));
    w_.EndObject();
  }

 private:
  JsonWriter& w_;
};

// ---- The fields of each record, in key order, for both directions ----------

template <typename V>
void Fields(V& w, GeneralConfig& g) {
  // With two wrong members in one object, the one listed first here is reported, whatever their
  // order in the document.
  w.Text("hostname", g.hostname, kOmitEmpty);
  w.Text("timezone", g.timezone, kOmitEmpty);
  w.Text("description", g.description, kOmitEmpty);
  w.TextList("ntp_servers", g.ntp_servers, kOmitEmpty);
  w.TextList("ssh_keys", g.ssh_keys, kOmitEmpty);
}
template <typename V>
void Fields(V& w, Address& a) {
  w.Text("address", a.address, kAlways);
  // Written even when 0, so a prefix length of 0 stays visible in the output and is not mistaken
  // for a missing mask.
  w.Int("mask", a.mask, kAlways);
  w.Text("proto", a.proto, kOmitEmpty);
  w.Text("family", a.family, kOmitEmpty);
}
template <typename V>
void Fields(V& w, VLANConfig& v) {
  w.Int("id", v.id, kAlways);
  w.Text("device", v.device, kAlways);
}
template <typename V>
void Fields(V& w, Encryption& e) {
  w.Text("protocol", e.protocol, kAlways);
  w.Text("method", e.method, kOmitEmpty);
  w.Text("cipher", e.cipher, kOmitEmpty);
  w.Text("key", e.key, kOmitEmpty);
  w.Text("server", e.server, kOmitEmpty);
  w.Int("port", e.port, kOmitEmpty);
  w.Text("identity", e.identity, kOmitEmpty);
  w.Text("password", e.password, kOmitEmpty);
  w.Text("ca_cert", e.ca_cert, kOmitEmpty);
  w.Text("client_cert", e.client_cert, kOmitEmpty);
  w.Text("client_key", e.client_key, kOmitEmpty);
}
template <typename V>
void Fields(V& w, WirelessConfig& x) {
  w.Text("radio", x.radio, kAlways);
  w.Text("mode", x.mode, kAlways);
  w.Text("ssid", x.ssid, kAlways);
  w.Text("bssid", x.bssid, kOmitEmpty);
  w.Bool("hidden", x.hidden, kOmitEmpty);
  // Record takes no Omit: the optional itself tells whether the key is written.
  w.Record("encryption", x.encryption);
  w.TextList("network", x.network, kOmitEmpty);
  w.Int("max_clients", x.max_clients, kOmitEmpty);
  w.Bool("isolate", x.isolate, kOmitEmpty);
  w.Bool("ieee80211r", x.ieee80211r, kOmitEmpty);
  w.Text("mobility_domain", x.mobility_domain, kOmitEmpty);
  w.Bool("ieee80211k", x.ieee80211k, kOmitEmpty);
  w.Bool("ieee80211v", x.ieee80211v, kOmitEmpty);
}
template <typename V>
void Fields(V& w, Interface& x) {
  w.Text("name", x.name, kAlways);
  w.Text("type", x.type, kAlways);
  w.Text("proto", x.proto, kOmitEmpty);
  // Omitting false means that an explicit "disabled":false in the input is gone after a decode and
  // encode. The same happens to an "mtu" of 0.
  w.Bool("disabled", x.disabled, kOmitEmpty);
  w.Int("mtu", x.mtu, kOmitEmpty);
  w.Text("mac", x.mac, kOmitEmpty);
  w.Bool("autostart", x.autostart, kOmitEmpty);
  w.Records("addresses", x.addresses, kOmitEmpty);
  w.Text("gateway", x.gateway, kOmitEmpty);
  w.TextList("dns", x.dns, kOmitEmpty);
  w.TextList("dns_search", x.dns_search, kOmitEmpty);
  w.TextList("bridge_members", x.bridge_members, kOmitEmpty);
  w.Bool("stp", x.stp, kOmitEmpty);
  w.Bool("forward", x.forward, kOmitEmpty);
  w.Bool("igmp_snooping", x.igmp_snooping, kOmitEmpty);
  w.Record("wireless", x.wireless);
  w.Record("vlan", x.vlan);
}
template <typename V>
void Fields(V& w, Radio& x) {
  w.Text("name", x.name, kAlways);
  w.Text("protocol", x.protocol, kAlways);
  // Raw because the channel may be a number or a text, and its kind has to survive a round trip.
  w.Raw("channel", x.channel);
  w.Int("channel_width", x.channel_width, kOmitEmpty);
  w.Int("tx_power", x.tx_power, kOmitEmpty);
  w.Text("country", x.country, kOmitEmpty);
  w.Bool("disabled", x.disabled, kOmitEmpty);
  w.Text("ht_mode", x.ht_mode, kOmitEmpty);
}
template <typename V>
void Fields(V& w, Route& x) {
  w.Text("destination", x.destination, kAlways);
  w.Text("gateway", x.gateway, kAlways);
  w.Int("metric", x.metric, kOmitEmpty);
  w.Text("source", x.source, kOmitEmpty);
  w.Text("table", x.table, kOmitEmpty);
  w.Text("device", x.device, kOmitEmpty);
}
template <typename V>
void Fields(V& w, DNSServer& x) {
  w.Text("address", x.address, kAlways);
  w.Int("port", x.port, kOmitEmpty);
  w.TextList("domains", x.domains, kOmitEmpty);
}
template <typename V>
void Fields(V& w, SwitchPort& x) {
  w.Int("number", x.number, kAlways);
  w.Text("role", x.role, kOmitEmpty);
}
template <typename V>
void Fields(V& w, VLAN& x) {
  w.Int("id", x.id, kAlways);
  w.Text("name", x.name, kOmitEmpty);
  w.Text("ports", x.ports, kOmitEmpty);
}
template <typename V>
void Fields(V& w, Switch& x) {
  w.Text("name", x.name, kAlways);
  w.Records("ports", x.ports, kOmitEmpty);
  w.Records("vlans", x.vlans, kOmitEmpty);
}
template <typename V>
void Fields(V& w, OpenVPNConfig& x) {
  w.Text("name", x.name, kAlways);
  w.Text("mode", x.mode, kAlways);
  w.Text("config", x.config, kAlways);
}
template <typename V>
void Fields(V& w, WireGuardPeer& x) {
  w.Text("public_key", x.public_key, kAlways);
  // Always written, so a peer without entries shows "allowed_ips":[] in the output.
  w.TextList("allowed_ips", x.allowed_ips, kAlways);
  w.Text("endpoint", x.endpoint, kOmitEmpty);
  w.Text("preshared_key", x.preshared_key, kOmitEmpty);
}
template <typename V>
void Fields(V& w, WireGuardConfig& x) {
  w.Text("name", x.name, kAlways);
  w.Text("private_key", x.private_key, kAlways);
  w.Int("port", x.port, kOmitEmpty);
  w.TextList("addresses", x.addresses, kOmitEmpty);
  w.Records("peers", x.peers, kOmitEmpty);
}
template <typename V>
void Fields(V& w, FirewallZone& x) {
  w.Text("name", x.name, kAlways);
  w.Text("input", x.input, kAlways);
  w.Text("output", x.output, kAlways);
  w.Text("forward", x.forward, kAlways);
  w.Bool("masq", x.masq, kOmitEmpty);
  w.Bool("mtu_fix", x.mtu_fix, kOmitEmpty);
  w.TextList("network", x.network, kOmitEmpty);
}
template <typename V>
void Fields(V& w, FirewallRule& x) {
  w.Text("name", x.name, kOmitEmpty);
  w.Text("src", x.src, kOmitEmpty);
  w.Text("dest", x.dest, kOmitEmpty);
  w.Text("proto", x.proto, kOmitEmpty);
  w.TextList("src_ip", x.src_ip, kOmitEmpty);
  w.TextList("dest_ip", x.dest_ip, kOmitEmpty);
  w.Text("src_port", x.src_port, kOmitEmpty);
  w.Text("dest_port", x.dest_port, kOmitEmpty);
  // The one key of a rule that is always written; a rule decoded without it comes back with
  // "target":"".
  w.Text("target", x.target, kAlways);
  w.Text("family", x.family, kOmitEmpty);
}
template <typename V>
void Fields(V& w, FirewallForward& x) {
  w.Text("name", x.name, kOmitEmpty);
  w.Text("src", x.src, kAlways);
  w.Text("dest", x.dest, kAlways);
}
template <typename V>
void Fields(V& w, FirewallConfig& x) {
  w.Records("zones", x.zones, kOmitEmpty);
  w.Records("rules", x.rules, kOmitEmpty);
  w.Records("forwards", x.forwards, kOmitEmpty);
}
template <typename V>
void Fields(V& w, TrafficControl& x) {
  w.Text("device", x.device, kAlways);
  w.Int("download", x.download, kOmitEmpty);
  w.Int("upload", x.upload, kOmitEmpty);
}
template <typename V>
void Fields(V& w, LED& x) {
  w.Text("name", x.name, kAlways);
  // The member has a trailing underscore because `default` is a C++ keyword; the key itself has
  // none.
  w.Text("default", x.default_, kOmitEmpty);
  w.Text("trigger", x.trigger, kOmitEmpty);
  w.Text("device", x.device, kOmitEmpty);
}
template <typename V>
void Fields(V& w, DeviceConfiguration& x) {
  // The top level of the document. Keys not listed here are never looked up, which is how unknown
  // sections drop out without an error.
  w.Record("general", x.general);
  w.Records("interfaces", x.interfaces, kOmitEmpty);
  w.Records("routes", x.routes, kOmitEmpty);
  w.TextList("dns_resolvers", x.dns_resolvers, kOmitEmpty);
  w.Records("dns_servers", x.dns_servers, kOmitEmpty);
  w.Records("switch", x.switch_, kOmitEmpty);
  w.Records("radios", x.radios, kOmitEmpty);
  w.Records("openvpn", x.openvpn, kOmitEmpty);
  w.Records("wireguard", x.wireguard, kOmitEmpty);
  w.Record("firewall", x.firewall);
  w.Records("tc", x.tc, kOmitEmpty);
  w.Records("leds", x.leds, kOmitEmpty);
}

}  // namespace

// Clears the configuration before reading, so nothing of an earlier decode mixes with the new one.
// A null document succeeds and leaves it empty; any other non-object fails.
core::Status DeviceConfiguration::FromJson(const json& document) {
  *this = DeviceConfiguration{};
  if (document.is_null()) return core::Ok();
  if (!document.is_object()) return core::Fail("cannot decode configuration: expected an object");
  // The slot shared by the root reader and all nested ones; it has to live until the Fields call
  // returns.
  std::optional<core::Error> error;
  Reader r(document, "", error);
  Fields(r, *this);
  // Fields cannot report failure itself, so the slot is checked once at the end. Clearing again
  // means a caller never sees a partly decoded configuration.
  if (error) {
    *this = DeviceConfiguration{};
    return core::Fail(*error);
  }
  return core::Ok();
}

core::Status DeviceConfiguration::UnmarshalJSON(std::string_view data) {
  // Text that does not parse returns before FromJson runs, so `*this` keeps its former contents in
  // that case; a decoding failure leaves it empty instead.
  auto doc = ParseDocument(data);
  if (!doc) return core::Fail(doc.error());
  return FromJson(*doc);
}

std::string DeviceConfiguration::MarshalJSON() const {
  std::string out;
  // The writers are layered over `out` and must be gone or idle before it is handed back. An empty
  // configuration gives {}.
  JsonWriter jw(out);
  Writer w(jw);
  w.Object(*this);
  return out;
}

}  // namespace qelvar::netjson
