// Monitoring documents posted by access points.
//
// Two shapes arrive: the native record NetJSONMonitoring, and the NetJSON
// "DeviceMonitoring" document of the OpenWrt monitoring agent (OpenWrtMonitoring).
// NetJSONMonitoring::UnmarshalJSON takes either and always yields the native
// record, converting the agent form on the way. Plain values: no logging, no
// state, safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace qelvar::netjson {

// ---- Native form -------------------------------------------------------------
// On reading every key is optional; a missing key or null leaves the zero value.
// Integer fields accept any JSON number whose value is integral and fits 64 bits.

struct GeneralInfo {
  std::string hostname;
  // The JSON text of the value as received (any JSON value); empty when absent,
  // written as null. After conversion from the agent form: an RFC 3339 string.
  std::string local_time;
  int64_t uptime = 0;                               // seconds
  std::optional<std::vector<double>> load_average;  // null when absent
};

struct CPUInfo {
  double usage = 0;  // percent
  int64_t cores = 0;
};

struct MonitoringMemoryInfo {
  int64_t total = 0;  // bytes
  int64_t free = 0;
  int64_t used = 0;
  double usage_percent = 0;
};

struct DiskInfo {
  std::string path;
  std::string filesystem;  // omitted when empty
  int64_t total = 0;       // bytes
  int64_t free = 0;
  int64_t used = 0;
  double usage_percent = 0;
};

struct ResourcesInfo {
  CPUInfo cpu;
  MonitoringMemoryInfo memory;
  std::vector<DiskInfo> disk;
  double chip_temperature = 0;  // omitted when 0
};

struct InterfaceStatistics {
  int64_t rx_bytes = 0;
  int64_t tx_bytes = 0;
  int64_t rx_packets = 0;
  int64_t tx_packets = 0;
  int64_t rx_errors = 0;
  int64_t tx_errors = 0;
  int64_t rx_dropped = 0;
  int64_t tx_dropped = 0;
};

// A station of a wireless interface. Every key but "mac" and "signal" is
// omitted when empty. Where a station has no flat "rx_bytes"/"tx_bytes"/
// "rx_rate"/"tx_rate", they are read from nested "bytes"/"rate" {"rx","tx"}.
struct WirelessClient {
  std::string mac;
  std::string ip;
  std::string hostname;
  std::string ssid;
  double signal = 0;
  int64_t rssi = 0;
  int64_t noise = 0;
  int64_t snr = 0;
  int64_t quality = 0;
  int64_t rx_bytes = 0;
  int64_t tx_bytes = 0;
  int64_t rx_packets = 0;
  int64_t tx_packets = 0;
  int64_t inactive = 0;
  bool ht = false;
  bool vht = false;
  bool he = false;
  bool wmm = false;
  bool wds = false;
  bool wps = false;
  int64_t nss = 0;
  int64_t mcs = 0;
  double rx_rate = 0;
  double tx_rate = 0;
  int64_t bandwidth = 0;
  int64_t connected_time = 0;
  std::string wireless_standard;
  bool auth = false;
  bool authorized = false;
  double signal_avg = 0;
  std::string vendor;
};

struct WirelessInfo {
  std::string ssid;
  std::string mode;
  int64_t channel = 0;
  int64_t frequency = 0;
  int64_t tx_power = 0;
  int64_t signal = 0;
  int64_t noise = 0;
  std::vector<WirelessClient> clients;
};

struct InterfaceInfo {
  std::string name;
  std::string type;        // omitted when empty
  std::string mac;         // omitted when empty
  bool up = false;         // omitted when false
  int64_t mtu = 0;         // omitted when 0
  bool multicast = false;  // omitted when false
  std::optional<InterfaceStatistics> statistics;
  std::optional<WirelessInfo> wireless;
};

struct WiFiClient {
  std::string mac;
  int64_t signal = 0;
  int64_t tx_bytes = 0;
  int64_t rx_bytes = 0;
};

// The count of clients is under "clients", the list under "wifi_clients".
struct WiFiInfo {
  int64_t clients = 0;
  int64_t signal_strength = 0;
  int64_t noise_level = 0;
  int64_t channel = 0;
  int64_t channel_width = 0;
  int64_t frequency = 0;
  int64_t tx_power = 0;
  std::vector<WiFiClient> wifi_clients;  // omitted when empty
};

struct WirelessPerformanceInfo {
  std::string interface;
  std::string band;
  int64_t channel = 0;
  double tx_per = 0;
  double rx_per = 0;
  double pbur = 0;
  int64_t rx_resource_drop = 0;
  int64_t tx_success = 0;
  int64_t tx_fail = 0;
  int64_t rx_success = 0;
  int64_t rx_crc_error = 0;
  int64_t current_bw_tx = 0;
  int64_t other_bw_tx = 0;
};

struct NetJSONMonitoring {
  std::string type;  // always written
  std::optional<GeneralInfo> general;
  std::optional<ResourcesInfo> resources;
  std::vector<InterfaceInfo> interfaces;  // omitted when empty
  std::optional<WiFiInfo> wifi;
  std::vector<WirelessPerformanceInfo> wireless_performance;  // omitted when empty

  // Decodes a document in either shape: the agent form when it decodes cleanly
  // as one and is typed exactly "DeviceMonitoring" (then converted), otherwise
  // the native form. On error the record is left as it was.
  core::Status UnmarshalJSON(std::string_view data);
  // The plain field mapping of the native form, compact.
  std::string MarshalJSON() const;
};

// The same decoding from a parsed tree alone, without the one-pass reader
// that UnmarshalJSON tries first (tests compare the two).
core::Result<NetJSONMonitoring> DecodeMonitoringFromTree(std::string_view data);

// ---- Agent form -------------------------------------------------------------

struct OpenWrtGeneralInfo {
  int64_t local_time = 0;  // Unix seconds
  int64_t uptime = 0;
  std::string hostname;
};

struct OpenWrtMemoryInfo {
  int64_t total = 0;
  int64_t free = 0;
  int64_t shared = 0;
  int64_t cached = 0;
  int64_t available = 0;
  int64_t buffered = 0;
};

struct OpenWrtDiskInfo {
  std::string filesystem;
  std::string mount_point;
  int64_t available_bytes = 0;
  int64_t size_bytes = 0;
  int64_t used_bytes = 0;
  double used_percent = 0;
};

struct OpenWrtSwapInfo {
  int64_t total = 0;
  int64_t free = 0;
};

struct OpenWrtResourcesInfo {
  std::vector<double> load;
  std::optional<OpenWrtMemoryInfo> memory;
  std::vector<OpenWrtDiskInfo> disk;
  int64_t cpus = 0;
  std::optional<OpenWrtSwapInfo> swap;
};

// The first eight counters, in this order, are the native statistics.
struct OpenWrtInterfaceStatistics : InterfaceStatistics {
  int64_t multicast = 0;
  int64_t collisions = 0;
  int64_t rx_length_errors = 0;
  int64_t rx_over_errors = 0;
  int64_t rx_crc_errors = 0;
  int64_t rx_frame_errors = 0;
  int64_t rx_fifo_errors = 0;
  int64_t rx_missed_errors = 0;
  int64_t tx_aborted_errors = 0;
  int64_t tx_carrier_errors = 0;
  int64_t tx_fifo_errors = 0;
  int64_t tx_heartbeat_errors = 0;
  int64_t tx_window_errors = 0;
  int64_t rx_compressed = 0;
  int64_t tx_compressed = 0;
};

struct OpenWrtInterfaceAddress {
  std::string family;
  std::string address;
  int64_t mask = 0;
  std::string proto;
};

// A station. The agent nests its counters ("bytes" {"rx","tx"}, "rate"
// {"rx","tx"}); those are read where the flat keys are absent.
struct OpenWrtWiFiClient {
  std::string mac;
  double signal = 0;
  double rx_rate = 0;
  double tx_rate = 0;
  int64_t rx_bytes = 0;
  int64_t tx_bytes = 0;
  bool auth = false;
  bool authorized = false;
  // The station's capability flags; outside the shape test (see the decoder).
  bool ht = false;
  bool vht = false;
  bool he = false;
  bool wmm = false;
  bool wds = false;
  bool wps = false;
};

struct OpenWrtWirelessInfo {
  std::string ssid;
  std::string mode;
  int64_t channel = 0;
  int64_t frequency = 0;
  int64_t tx_power = 0;
  double signal = 0;
  int64_t noise = 0;
  std::vector<OpenWrtWiFiClient> clients;
};

struct OpenWrtInterfaceInfo {
  std::string name;
  std::string type;
  bool up = false;
  std::string mac;
  int64_t mtu = 0;
  int64_t txqueuelen = 0;
  bool multicast = false;
  std::string speed;
  std::vector<std::string> link_supported;
  std::optional<OpenWrtInterfaceStatistics> statistics;
  std::vector<OpenWrtInterfaceAddress> addresses;
  std::vector<std::string> bridge_members;
  std::optional<OpenWrtWirelessInfo> wireless;
};

struct OpenWrtNeighborInfo {
  std::string ip;
  std::string mac;
  std::string interface;
  std::string state;
};

struct OpenWrtWiFiInfo {
  std::string ssid;
  std::string mode;
  int64_t channel = 0;
  double signal = 0;
  int64_t noise = 0;
  std::vector<OpenWrtWiFiClient> clients;
};

struct OpenWrtMonitoring {
  std::string type;  // "DeviceMonitoring"
  std::optional<OpenWrtGeneralInfo> general;
  std::optional<OpenWrtResourcesInfo> resources;
  // Absent (or null) differs from an empty list: a list, even an empty one,
  // yields a native interface list.
  std::optional<std::vector<OpenWrtInterfaceInfo>> interfaces;
  std::vector<OpenWrtNeighborInfo> neighbors;
  std::vector<OpenWrtWiFiInfo> wifi;

  // Decodes the agent form only: every known key that is present must have
  // its type (null accepted anywhere, `{}` read as an empty list); unknown
  // keys are ignored. On error the record is left as it was.
  core::Status UnmarshalJSON(std::string_view data);
  // The native record for this document; never fails.
  NetJSONMonitoring ToNetJSONMonitoring() const;
};

}  // namespace qelvar::netjson
