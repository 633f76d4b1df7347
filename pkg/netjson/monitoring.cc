#include "pkg/netjson/monitoring.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"
#include "pkg/netjson/document.h"

namespace qelvar::netjson {
namespace {

using json = nlohmann::json;
using core::Error;
using core::Status;

// ---- Text checks before parsing ----------------------------------------------

// Length of the valid UTF-8 sequence at s[i] (0 when invalid: overlong forms,
// surrogates and values above U+10FFFF included).
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
  else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return n;
}

// An SSID or host name may hold any bytes. The parser refuses invalid UTF-8,
// so each invalid byte becomes U+FFFD first instead of losing the document.
std::string_view ValidUTF8(std::string_view data, std::string& storage) {
  size_t i = 0;
  while (i < data.size()) {
    // Documents are nearly all ASCII: eight bytes at a time while no high bit is set.
    uint64_t word = 0;
    if (i + 8 <= data.size() && (std::memcpy(&word, data.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    const size_t n = Utf8Length(data, i);
    if (n == 0) break;
    i += n;
  }
  if (i == data.size()) return data;
  storage.assign(data.substr(0, i));
  while (i < data.size()) {
    const size_t n = Utf8Length(data, i);
    if (n == 0) {
      storage += "\xEF\xBF\xBD";
      ++i;
    } else {
      storage.append(data.substr(i, n));
      i += n;
    }
  }
  return storage;
}

core::Result<json> ParseMonitoringText(std::string_view data) {
  std::string storage;
  const std::string_view text = ValidUTF8(data, storage);
  // Real documents nest six levels deep; deeper ones are refused before any
  // walk over them (the raw "local_time" value is re-encoded recursively).
  return core::ParseJson(text);
}

// ---- Decoding ----------------------------------------------------------------

// The first type error of one decoding pass; later ones are not looked at.
struct DecodeState {
  std::optional<Error> error;
};

std::string JsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number " + v.dump();
    default: return "null";
  }
}

// Where a value sits in the document, as a chain on the decoder's stack: the
// text ("interfaces[2].statistics") is made only for an error, not per key.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // empty: an index into the parent list
  size_t index = 0;
};

void AppendPath(std::string& out, const Path* p) {
  if (p == nullptr) return;
  AppendPath(out, p->parent);
  if (!p->key.empty()) {
    if (!out.empty()) out += '.';
    out.append(p->key);
  } else {
    out += '[';
    out += std::to_string(p->index);
    out += ']';
  }
}

std::string PathText(const Path* p) {
  std::string out;
  AppendPath(out, p);
  return out;
}

void TypeError(DecodeState& st, const json& v, const Path* at, std::string_view want) {
  if (st.error) return;
  const std::string path = PathText(at);
  st.error = core::Errorf("json: cannot unmarshal {} into field {} of type {}", JsonKind(v),
                          path.empty() ? "(document)" : path, want);
}

void Decode(const json& v, std::string& out, const Path* path, DecodeState& st) {
  if (v.is_string()) out = v.get_ref<const std::string&>();
  else TypeError(st, v, path, "text");
}

void Decode(const json& v, bool& out, const Path* path, DecodeState& st) {
  if (v.is_boolean()) out = v.get<bool>();
  else TypeError(st, v, path, "boolean");
}

// Any number whose value is integral and fits 64 bits: the agent's encoder
// writes 14 significant digits, so large counters arrive as 1.8765432109876e+14.
void Decode(const json& v, int64_t& out, const Path* path, DecodeState& st) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
  } else if (v.is_number_unsigned() &&
             v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_float() && std::isfinite(v.get<double>()) &&
             std::trunc(v.get<double>()) == v.get<double>() && v.get<double>() >= -kTwo63 &&
             v.get<double>() < kTwo63) {
    out = static_cast<int64_t>(v.get<double>());
  } else {
    TypeError(st, v, path, "integer");
  }
}

void Decode(const json& v, double& out, const Path* path, DecodeState& st) {
  if (v.is_number() && std::isfinite(v.get<double>())) out = v.get<double>();
  else TypeError(st, v, path, "real");
}

template <class S>
void Decode(const json& v, S& out, const Path* path, DecodeState& st);
template <class T>
void Decode(const json& v, std::vector<T>& out, const Path* path, DecodeState& st);
template <class T>
void Decode(const json& v, std::optional<T>& out, const Path* path, DecodeState& st);

// Reads the keys of one JSON object into a record, for the Fields tables.
class Reader {
 public:
  Reader(const json& obj, const Path* path, DecodeState& st) : obj_(obj), path_(path), st_(st) {}

  // Reads `key` into `out`; false when the key is missing or null.
  template <class T>
  bool operator()(std::string_view key, T& out, bool /*omit_empty*/ = false) {
    const json* v = Find(obj_, key);
    if (v == nullptr) return false;
    const Path at{path_, key};
    Decode(*v, out, &at, st_);
    return true;
  }

  // Any JSON value, kept as its JSON text.
  void Raw(std::string_view key, std::string& out) {
    if (const json* v = Find(obj_, key)) out = core::ToJson(*v);
  }

  // out = obj[outer][inner] when that holds a value of out's type; anything
  // else there is ignored, these keys being outside the document's schema.
  template <class T>
  void Nested(std::string_view outer, std::string_view inner, T& out) {
    const json* o = Find(obj_, outer);
    Lenient(o != nullptr && o->is_object() ? Find(*o, inner) : nullptr, out);
  }
  // out = obj[key] when that holds a value of out's type; a key whose type
  // does not decide the document's shape.
  template <class T>
  void Lenient(std::string_view key, T& out) {
    Lenient(Find(obj_, key), out);
  }

 private:
  template <class T>
  static void Lenient(const json* v, T& out) {
    if (v == nullptr) return;
    DecodeState scratch;
    T value{};
    Decode(*v, value, nullptr, scratch);
    if (!scratch.error) out = value;
  }
  static const json* Find(const json& obj, std::string_view key) {
    const auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }
  const json& obj_;
  const Path* path_;
  DecodeState& st_;
};

template <class S>
void Decode(const json& v, S& out, const Path* path, DecodeState& st) {
  if (!v.is_object()) {
    TypeError(st, v, path, "object");
    return;
  }
  Reader reader(v, path, st);
  Fields(reader, out);
}

// `{}` is the agent's encoding of an empty table, also where a list is meant.
template <class T>
void Decode(const json& v, std::vector<T>& out, const Path* path, DecodeState& st) {
  if (v.is_object() && v.empty()) {
    out.clear();
    return;
  }
  if (!v.is_array()) {
    TypeError(st, v, path, "list");
    return;
  }
  out.clear();
  out.reserve(v.size());
  for (size_t i = 0; i < v.size() && !st.error; ++i) {
    T& item = out.emplace_back();
    const Path at{path, {}, i};
    if (!v[i].is_null()) Decode(v[i], item, &at, st);
  }
}

template <class T>
void Decode(const json& v, std::optional<T>& out, const Path* path, DecodeState& st) {
  Decode(v, out.emplace(), path, st);
}

// Decodes a whole document into a fresh record; top-level null leaves it zero.
template <class S>
core::Result<S> DecodeDocument(const json& doc) {
  S record;
  DecodeState st;
  if (!doc.is_null()) Decode(doc, record, nullptr, st);
  if (st.error) return core::Fail(*st.error);
  return record;
}

// ---- Encoding ----------------------------------------------------------------

// A nested record held by value is never omitted.
template <class S>
bool IsEmpty(const S&) { return false; }
bool IsEmpty(const std::string& v) { return v.empty(); }
bool IsEmpty(int64_t v) { return v == 0; }
bool IsEmpty(double v) { return v == 0; }
bool IsEmpty(bool v) { return !v; }
template <class T>
bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
template <class T>
bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }

void Encode(core::JsonWriter& w, const std::string& v) { w.String(v); }
void Encode(core::JsonWriter& w, int64_t v) { w.Int(v); }
void Encode(core::JsonWriter& w, double v) { w.Number(v); }
void Encode(core::JsonWriter& w, bool v) { w.Bool(v); }
template <class S>
void Encode(core::JsonWriter& w, const S& v);
template <class T>
void Encode(core::JsonWriter& w, const std::vector<T>& v);
template <class T>
void Encode(core::JsonWriter& w, const std::optional<T>& v);

// Writes a record's keys in table order, the same Fields tables as Reader.
class Writer {
 public:
  explicit Writer(core::JsonWriter& w) : w_(w) {}

  template <class T>
  bool operator()(std::string_view key, const T& v, bool omit_empty = false) {
    if (omit_empty && IsEmpty(v)) return true;
    w_.Key(key);
    Encode(w_, v);
    return true;
  }
  void Raw(std::string_view key, const std::string& encoded) {
    w_.Key(key);
    if (encoded.empty()) w_.Null();
    else w_.Raw(encoded);
  }
  template <class T>
  void Nested(std::string_view, std::string_view, const T&) {}
  template <class T>
  void Lenient(std::string_view, const T&) {}

 private:
  core::JsonWriter& w_;
};

template <class S>
void Encode(core::JsonWriter& w, const S& v) {
  w.BeginObject();
  Writer writer(w);
  // The tables take records by reference to serve reading too; Writer only reads.
  Fields(writer, const_cast<S&>(v));
  w.EndObject();
}

template <class T>
void Encode(core::JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const T& item : v) Encode(w, item);
  w.EndArray();
}

template <class T>
void Encode(core::JsonWriter& w, const std::optional<T>& v) {
  if (v) Encode(w, *v);
  else w.Null();
}

// ---- Conversion helpers ----------------------------------------------------------

// Cut toward zero, saturating where the value does not fit.
int64_t TruncateToInt(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The agent's Unix seconds as an RFC 3339 JSON string in the local zone. Seconds
// beyond the clock's range stay the number as sent.
std::string LocalTimeJson(int64_t unix_seconds) {
  constexpr int64_t kLimit = 9'000'000'000;  // inside the nanosecond clock's ±292 years
  if (unix_seconds > kLimit || unix_seconds < -kLimit) return std::to_string(unix_seconds);
  const core::TimePoint t{std::chrono::seconds(unix_seconds)};
  std::string out;
  core::AppendJsonString(out, core::FormatTime(t, core::kRFC3339Nano));
  return out;
}

// total − free − buffered − cached, wrapping rather than overflowing on nonsense.
int64_t UsedMemory(const OpenWrtMemoryInfo& m) {
  return static_cast<int64_t>(static_cast<uint64_t>(m.total) - static_cast<uint64_t>(m.free) -
                              static_cast<uint64_t>(m.buffered) - static_cast<uint64_t>(m.cached));
}

WirelessClient ToWirelessClient(const OpenWrtWiFiClient& c) {
  WirelessClient out;
  out.mac = c.mac;
  out.signal = c.signal;
  out.rx_bytes = c.rx_bytes;
  out.tx_bytes = c.tx_bytes;
  out.rx_rate = c.rx_rate;
  out.tx_rate = c.tx_rate;
  out.auth = c.auth;
  out.authorized = c.authorized;
  // The session engine derives the wireless standard from these.
  out.ht = c.ht;
  out.vht = c.vht;
  out.he = c.he;
  out.wmm = c.wmm;
  out.wds = c.wds;
  out.wps = c.wps;
  return out;
}

WiFiClient ToWiFiClient(const OpenWrtWiFiClient& c) {
  return WiFiClient{c.mac, TruncateToInt(c.signal), c.tx_bytes, c.rx_bytes};
}

}  // namespace

// ---- Field tables (key order is the written order) ----------------------------
// Defined in this namespace so that the templates above find them by argument.

template <class V>
void Fields(V& v, GeneralInfo& s) {
  v("hostname", s.hostname);
  v.Raw("local_time", s.local_time);
  v("uptime", s.uptime);
  v("load_average", s.load_average);
}

template <class V>
void Fields(V& v, CPUInfo& s) {
  v("usage", s.usage);
  v("cores", s.cores);
}

template <class V>
void Fields(V& v, MonitoringMemoryInfo& s) {
  v("total", s.total);
  v("free", s.free);
  v("used", s.used);
  v("usage_percent", s.usage_percent);
}

template <class V>
void Fields(V& v, DiskInfo& s) {
  v("path", s.path);
  v("filesystem", s.filesystem, true);
  v("total", s.total);
  v("free", s.free);
  v("used", s.used);
  v("usage_percent", s.usage_percent);
}

template <class V>
void Fields(V& v, ResourcesInfo& s) {
  v("cpu", s.cpu);
  v("memory", s.memory);
  v("disk", s.disk);
  v("chip_temperature", s.chip_temperature, true);
}

template <class V>
void Fields(V& v, InterfaceStatistics& s) {
  v("rx_bytes", s.rx_bytes);
  v("tx_bytes", s.tx_bytes);
  v("rx_packets", s.rx_packets);
  v("tx_packets", s.tx_packets);
  v("rx_errors", s.rx_errors);
  v("tx_errors", s.tx_errors);
  v("rx_dropped", s.rx_dropped);
  v("tx_dropped", s.tx_dropped);
}

template <class V>
void Fields(V& v, WirelessClient& s) {
  constexpr bool omit = true;
  v("mac", s.mac);
  v("ip", s.ip, omit);
  v("hostname", s.hostname, omit);
  v("ssid", s.ssid, omit);
  v("signal", s.signal);
  v("rssi", s.rssi, omit);
  v("noise", s.noise, omit);
  v("snr", s.snr, omit);
  v("quality", s.quality, omit);
  if (!v("rx_bytes", s.rx_bytes, omit)) v.Nested("bytes", "rx", s.rx_bytes);
  if (!v("tx_bytes", s.tx_bytes, omit)) v.Nested("bytes", "tx", s.tx_bytes);
  v("rx_packets", s.rx_packets, omit);
  v("tx_packets", s.tx_packets, omit);
  v("inactive", s.inactive, omit);
  v("ht", s.ht, omit);
  v("vht", s.vht, omit);
  v("he", s.he, omit);
  v("wmm", s.wmm, omit);
  v("wds", s.wds, omit);
  v("wps", s.wps, omit);
  v("nss", s.nss, omit);
  v("mcs", s.mcs, omit);
  if (!v("rx_rate", s.rx_rate, omit)) v.Nested("rate", "rx", s.rx_rate);
  if (!v("tx_rate", s.tx_rate, omit)) v.Nested("rate", "tx", s.tx_rate);
  v("bandwidth", s.bandwidth, omit);
  v("connected_time", s.connected_time, omit);
  v("wireless_standard", s.wireless_standard, omit);
  v("auth", s.auth, omit);
  v("authorized", s.authorized, omit);
  v("signal_avg", s.signal_avg, omit);
  v("vendor", s.vendor, omit);
}

template <class V>
void Fields(V& v, WirelessInfo& s) {
  v("ssid", s.ssid);
  v("mode", s.mode);
  v("channel", s.channel);
  v("frequency", s.frequency);
  v("tx_power", s.tx_power);
  v("signal", s.signal);
  v("noise", s.noise);
  v("clients", s.clients);
}

template <class V>
void Fields(V& v, InterfaceInfo& s) {
  v("name", s.name);
  v("type", s.type, true);
  v("mac", s.mac, true);
  v("up", s.up, true);
  v("mtu", s.mtu, true);
  v("multicast", s.multicast, true);
  v("statistics", s.statistics, true);
  v("wireless", s.wireless, true);
}

template <class V>
void Fields(V& v, WiFiClient& s) {
  v("mac", s.mac);
  v("signal", s.signal);
  v("tx_bytes", s.tx_bytes);
  v("rx_bytes", s.rx_bytes);
}

template <class V>
void Fields(V& v, WiFiInfo& s) {
  v("clients", s.clients);
  v("signal_strength", s.signal_strength);
  v("noise_level", s.noise_level);
  v("channel", s.channel);
  v("channel_width", s.channel_width);
  v("frequency", s.frequency);
  v("tx_power", s.tx_power);
  v("wifi_clients", s.wifi_clients, true);
}

template <class V>
void Fields(V& v, WirelessPerformanceInfo& s) {
  v("interface", s.interface);
  v("band", s.band);
  v("channel", s.channel);
  v("tx_per", s.tx_per);
  v("rx_per", s.rx_per);
  v("pbur", s.pbur);
  v("rx_resource_drop", s.rx_resource_drop);
  v("tx_success", s.tx_success);
  v("tx_fail", s.tx_fail);
  v("rx_success", s.rx_success);
  v("rx_crc_error", s.rx_crc_error);
  v("current_bw_tx", s.current_bw_tx);
  v("other_bw_tx", s.other_bw_tx);
}

template <class V>
void Fields(V& v, NetJSONMonitoring& s) {
  v("type", s.type);
  v("general", s.general, true);
  v("resources", s.resources, true);
  v("interfaces", s.interfaces, true);
  v("wifi", s.wifi, true);
  v("wireless_performance", s.wireless_performance, true);
}

// Agent form: read only.

template <class V>
void Fields(V& v, OpenWrtGeneralInfo& s) {
  v("local_time", s.local_time);
  v("uptime", s.uptime);
  v("hostname", s.hostname);
}

template <class V>
void Fields(V& v, OpenWrtMemoryInfo& s) {
  v("total", s.total);
  v("free", s.free);
  v("shared", s.shared);
  v("cached", s.cached);
  v("available", s.available);
  v("buffered", s.buffered);
}

template <class V>
void Fields(V& v, OpenWrtDiskInfo& s) {
  v("filesystem", s.filesystem);
  v("mount_point", s.mount_point);
  v("available_bytes", s.available_bytes);
  v("size_bytes", s.size_bytes);
  v("used_bytes", s.used_bytes);
  v("used_percent", s.used_percent);
}

template <class V>
void Fields(V& v, OpenWrtSwapInfo& s) {
  v("total", s.total);
  v("free", s.free);
}

template <class V>
void Fields(V& v, OpenWrtResourcesInfo& s) {
  v("load", s.load);
  v("memory", s.memory);
  v("disk", s.disk);
  v("cpus", s.cpus);
  v("swap", s.swap);
}

template <class V>
void Fields(V& v, OpenWrtInterfaceStatistics& s) {
  Fields(v, static_cast<InterfaceStatistics&>(s));
  v("multicast", s.multicast);
  v("collisions", s.collisions);
  v("rx_length_errors", s.rx_length_errors);
  v("rx_over_errors", s.rx_over_errors);
  v("rx_crc_errors", s.rx_crc_errors);
  v("rx_frame_errors", s.rx_frame_errors);
  v("rx_fifo_errors", s.rx_fifo_errors);
  v("rx_missed_errors", s.rx_missed_errors);
  v("tx_aborted_errors", s.tx_aborted_errors);
  v("tx_carrier_errors", s.tx_carrier_errors);
  v("tx_fifo_errors", s.tx_fifo_errors);
  v("tx_heartbeat_errors", s.tx_heartbeat_errors);
  v("tx_window_errors", s.tx_window_errors);
  v("rx_compressed", s.rx_compressed);
  v("tx_compressed", s.tx_compressed);
}

template <class V>
void Fields(V& v, OpenWrtInterfaceAddress& s) {
  v("family", s.family);
  v("address", s.address);
  v("mask", s.mask);
  v("proto", s.proto);
}

template <class V>
void Fields(V& v, OpenWrtWiFiClient& s) {
  v("mac", s.mac);
  v("signal", s.signal);
  if (!v("rx_rate", s.rx_rate)) v.Nested("rate", "rx", s.rx_rate);
  if (!v("tx_rate", s.tx_rate)) v.Nested("rate", "tx", s.tx_rate);
  if (!v("rx_bytes", s.rx_bytes)) v.Nested("bytes", "rx", s.rx_bytes);
  if (!v("tx_bytes", s.tx_bytes)) v.Nested("bytes", "tx", s.tx_bytes);
  v("auth", s.auth);
  v("authorized", s.authorized);
  v.Lenient("ht", s.ht);
  v.Lenient("vht", s.vht);
  v.Lenient("he", s.he);
  v.Lenient("wmm", s.wmm);
  v.Lenient("wds", s.wds);
  v.Lenient("wps", s.wps);
}

template <class V>
void Fields(V& v, OpenWrtWirelessInfo& s) {
  v("ssid", s.ssid);
  v("mode", s.mode);
  v("channel", s.channel);
  v("frequency", s.frequency);
  v("tx_power", s.tx_power);
  v("signal", s.signal);
  v("noise", s.noise);
  v("clients", s.clients);
}

template <class V>
void Fields(V& v, OpenWrtInterfaceInfo& s) {
  v("name", s.name);
  v("type", s.type);
  v("up", s.up);
  v("mac", s.mac);
  v("mtu", s.mtu);
  v("txqueuelen", s.txqueuelen);
  v("multicast", s.multicast);
  v("speed", s.speed);
  v("link_supported", s.link_supported);
  v("statistics", s.statistics);
  v("addresses", s.addresses);
  v("bridge_members", s.bridge_members);
  v("wireless", s.wireless);
}

template <class V>
void Fields(V& v, OpenWrtNeighborInfo& s) {
  v("ip", s.ip);
  v("mac", s.mac);
  v("interface", s.interface);
  v("state", s.state);
}

template <class V>
void Fields(V& v, OpenWrtWiFiInfo& s) {
  v("ssid", s.ssid);
  v("mode", s.mode);
  v("channel", s.channel);
  v("signal", s.signal);
  v("noise", s.noise);
  v("clients", s.clients);
}

template <class V>
void Fields(V& v, OpenWrtMonitoring& s) {
  v("type", s.type);
  v("general", s.general);
  v("resources", s.resources);
  v("interfaces", s.interfaces);
  v("neighbors", s.neighbors);
  v("wifi", s.wifi);
}

// ---- Entry points --------------------------------------------------------------

Status OpenWrtMonitoring::UnmarshalJSON(std::string_view data) {
  auto doc = ParseMonitoringText(data);
  if (!doc) return core::Fail(doc.error());
  auto record = DecodeDocument<OpenWrtMonitoring>(*doc);
  if (!record) return core::Fail(record.error());
  *this = std::move(*record);
  return core::Ok();
}

Status NetJSONMonitoring::UnmarshalJSON(std::string_view data) {
  auto doc = ParseMonitoringText(data);
  if (!doc) return core::Fail(doc.error());
  if (auto agent = DecodeDocument<OpenWrtMonitoring>(*doc); agent && agent->type == "DeviceMonitoring") {
    *this = agent->ToNetJSONMonitoring();
    return core::Ok();
  }
  auto native = DecodeDocument<NetJSONMonitoring>(*doc);
  if (!native) return core::Fail(native.error());
  *this = std::move(*native);
  return core::Ok();
}

std::string NetJSONMonitoring::MarshalJSON() const {
  std::string out;
  core::JsonWriter w(out);
  Encode(w, *this);
  return out;
}

NetJSONMonitoring OpenWrtMonitoring::ToNetJSONMonitoring() const {
  NetJSONMonitoring out;
  out.type = type;

  if (general) {
    GeneralInfo& g = out.general.emplace();
    g.hostname = general->hostname;
    g.uptime = general->uptime;
    g.local_time = LocalTimeJson(general->local_time);
    if (resources && !resources->load.empty()) g.load_average = resources->load;
  }

  if (resources) {
    ResourcesInfo& r = out.resources.emplace();
    r.cpu.cores = resources->cpus;
    if (resources->memory) {
      const OpenWrtMemoryInfo& m = *resources->memory;
      r.memory.total = m.total;
      r.memory.free = m.free;
      r.memory.used = UsedMemory(m);
      // An undefined share (total 0) reads 0 so the record stays encodable.
      r.memory.usage_percent =
          m.total == 0 ? 0 : static_cast<double>(r.memory.used) / static_cast<double>(m.total) * 100;
    }
    for (const OpenWrtDiskInfo& d : resources->disk) {
      r.disk.push_back(DiskInfo{d.mount_point, "", d.size_bytes, d.available_bytes, d.used_bytes, d.used_percent});
    }
  }

  if (interfaces) {
    out.interfaces.reserve(interfaces->size());
    for (const OpenWrtInterfaceInfo& in : *interfaces) {
      InterfaceInfo& i = out.interfaces.emplace_back();
      i.name = in.name;
      i.type = in.type;
      i.mac = in.mac;
      i.up = in.up;
      i.mtu = in.mtu;
      i.multicast = in.multicast;
      InterfaceStatistics& st = i.statistics.emplace();
      if (in.statistics) {
        st = static_cast<const InterfaceStatistics&>(*in.statistics);
      }
      if (in.wireless) {
        const OpenWrtWirelessInfo& w = *in.wireless;
        WirelessInfo& wi = i.wireless.emplace();
        wi.ssid = w.ssid;
        wi.mode = w.mode;
        wi.channel = w.channel;
        wi.frequency = w.frequency;
        wi.tx_power = w.tx_power;
        wi.signal = TruncateToInt(w.signal);
        wi.noise = w.noise;
        wi.clients.reserve(w.clients.size());
        for (const OpenWrtWiFiClient& c : w.clients) wi.clients.push_back(ToWirelessClient(c));
      }
    }
  }

  // The Wi-Fi clients come from the "wifi" list when there is one. Real agents
  // send none and list the stations under each radio interface instead.
  std::vector<WiFiClient> clients;
  bool has_wifi = false;
  if (!wifi.empty()) {
    has_wifi = true;
    for (const OpenWrtWiFiInfo& entry : wifi) {
      for (const OpenWrtWiFiClient& c : entry.clients) clients.push_back(ToWiFiClient(c));
    }
  } else if (interfaces) {
    for (const OpenWrtInterfaceInfo& in : *interfaces) {
      if (!in.wireless) continue;
      has_wifi = true;
      for (const OpenWrtWiFiClient& c : in.wireless->clients) clients.push_back(ToWiFiClient(c));
    }
  }
  if (has_wifi) {
    WiFiInfo& w = out.wifi.emplace();
    w.clients = static_cast<int64_t>(clients.size());
    w.wifi_clients = std::move(clients);
  }
  return out;
}

}  // namespace qelvar::netjson
