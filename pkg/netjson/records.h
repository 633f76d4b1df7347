// The typed form of a NetJSON configuration document: the parts of the
// document that the controller understands, for typed merges and consistency
// checks. Decoding keeps only the keys listed here ("ntp", "files",
// "openwisp-monitoring", "hw_show", ... are dropped); encoding writes keys in
// field order and leaves out the keys marked "omitted when empty" when they
// hold "", 0, false, an empty list or an absent record. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/result.h"

namespace qelvar::netjson {

// Every key omitted when empty.
struct GeneralConfig {
  std::string hostname;
  std::string timezone;
  std::string description;
  std::vector<std::string> ntp_servers;
  std::vector<std::string> ssh_keys;
};

struct Address {
  std::string address;
  int64_t mask = 0;    // prefix length
  std::string proto;   // omitted when empty
  std::string family;  // omitted when empty
};

struct VLANConfig {
  int64_t id = 0;
  std::string device;
};

// "protocol" is always written; the rest are omitted when empty.
struct Encryption {
  std::string protocol;
  std::string method;
  std::string cipher;
  std::string key;
  std::string server;
  int64_t port = 0;
  std::string identity;
  std::string password;
  std::string ca_cert;
  std::string client_cert;
  std::string client_key;
};

// "radio", "mode" and "ssid" are always written; the rest are omitted when empty.
struct WirelessConfig {
  std::string radio;
  std::string mode;
  std::string ssid;
  std::string bssid;
  bool hidden = false;
  std::optional<Encryption> encryption;
  std::vector<std::string> network;
  int64_t max_clients = 0;
  bool isolate = false;
  bool ieee80211r = false;
  std::string mobility_domain;
  bool ieee80211k = false;
  bool ieee80211v = false;
};

// "name" and "type" are always written; the rest are omitted when empty.
struct Interface {
  std::string name;
  std::string type;
  std::string proto;
  bool disabled = false;
  int64_t mtu = 0;
  std::string mac;
  bool autostart = false;
  std::vector<Address> addresses;
  std::string gateway;
  std::vector<std::string> dns;
  std::vector<std::string> dns_search;
  std::vector<std::string> bridge_members;
  bool stp = false;
  bool forward = false;
  bool igmp_snooping = false;
  std::optional<WirelessConfig> wireless;
  std::optional<VLANConfig> vlan;
};

struct Radio {
  std::string name;
  std::string protocol;
  // The channel as compact JSON text (36, "auto"); empty means null.
  std::string channel;
  int64_t channel_width = 0;  // this and the rest omitted when empty
  int64_t tx_power = 0;
  std::string country;
  bool disabled = false;
  std::string ht_mode;
};

struct Route {
  std::string destination;
  std::string gateway;
  int64_t metric = 0;  // this and the rest omitted when empty
  std::string source;
  std::string table;
  std::string device;
};

struct DNSServer {
  std::string address;
  int64_t port = 0;                  // omitted when empty
  std::vector<std::string> domains;  // omitted when empty
};

struct SwitchPort {
  int64_t number = 0;
  std::string role;  // omitted when empty
};

struct VLAN {
  int64_t id = 0;
  std::string name;   // omitted when empty
  std::string ports;  // omitted when empty
};

struct Switch {
  std::string name;
  std::vector<SwitchPort> ports;  // omitted when empty
  std::vector<VLAN> vlans;        // omitted when empty
};

struct OpenVPNConfig {
  std::string name;
  std::string mode;
  std::string config;
};

struct WireGuardPeer {
  std::string public_key;
  std::vector<std::string> allowed_ips;
  std::string endpoint;       // omitted when empty
  std::string preshared_key;  // omitted when empty
};

struct WireGuardConfig {
  std::string name;
  std::string private_key;
  int64_t port = 0;                    // omitted when empty
  std::vector<std::string> addresses;  // omitted when empty
  std::vector<WireGuardPeer> peers;    // omitted when empty
};

struct FirewallZone {
  std::string name;
  std::string input;
  std::string output;
  std::string forward;
  bool masq = false;                 // omitted when empty
  bool mtu_fix = false;              // omitted when empty
  std::vector<std::string> network;  // omitted when empty
};

// Every key omitted when empty except "target", which is always written.
struct FirewallRule {
  std::string name;
  std::string src;
  std::string dest;
  std::string proto;
  std::vector<std::string> src_ip;
  std::vector<std::string> dest_ip;
  std::string src_port;
  std::string dest_port;
  std::string target;
  std::string family;
};

struct FirewallForward {
  std::string name;  // omitted when empty
  std::string src;
  std::string dest;
};

// Every key omitted when empty.
struct FirewallConfig {
  std::vector<FirewallZone> zones;
  std::vector<FirewallRule> rules;
  std::vector<FirewallForward> forwards;
};

struct TrafficControl {
  std::string device;
  int64_t download = 0;  // omitted when empty
  int64_t upload = 0;    // omitted when empty
};

struct LED {
  std::string name;
  std::string default_;  // JSON key "default"; this and the rest omitted when empty
  std::string trigger;
  std::string device;
};

// The whole document; every key omitted when empty.
struct DeviceConfiguration {
  std::optional<GeneralConfig> general;
  std::vector<Interface> interfaces;
  std::vector<Route> routes;
  std::vector<std::string> dns_resolvers;
  std::vector<DNSServer> dns_servers;
  std::vector<Switch> switch_;  // JSON key "switch"
  std::vector<Radio> radios;
  std::vector<OpenVPNConfig> openvpn;
  std::vector<WireGuardConfig> wireguard;
  std::optional<FirewallConfig> firewall;
  std::vector<TrafficControl> tc;
  std::vector<LED> leds;

  // Decodes JSON text (parsed as ParseDocument does). A key of the wrong kind
  // fails with its path; unknown keys are dropped; null leaves a zero value.
  core::Status UnmarshalJSON(std::string_view data);
  // The same from a parsed value; `*this` is reset first.
  core::Status FromJson(const nlohmann::json& document);
  // Compact JSON in the core text forms, keys in field order.
  std::string MarshalJSON() const;
};

}  // namespace qelvar::netjson
