// The host's own network, for the operator: the usable IPv4 interfaces (the
// default-route one first) and a check of typed IPv4 addresses. Stateless;
// any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace qelvar::core {
class JsonWriter;
}

namespace qelvar::utils {

struct NetworkInterface {
  std::string Name;              // "name", as the system reports it
  std::string IPAddress;         // "ip_address", the first of IPs
  std::vector<std::string> IPs;  // "ips", left out when empty
  bool IsDefault = false;        // "is_default": carries the default-route address
};

// {"name", "ip_address", "ips", "is_default"} in that order.
void WriteJson(core::JsonWriter& w, const NetworkInterface& iface);

// Interfaces that are up, not loopback, with at least one non-loopback IPv4
// address, in the system's order except that the first default-route one
// swaps places with the first. Fails only when enumeration itself fails.
core::Result<std::vector<NetworkInterface>> GetNetworkInterfaces();

// True for a dotted-decimal IPv4 address (four parts 0 to 255, no leading
// zeros) or its IPv4-mapped IPv6 form; false for anything else, zones included.
bool ValidateIPAddress(std::string_view text);

// The local IPv4 address a connected UDP socket gets for an internet
// destination (nothing is sent), or "" without a route.
std::string getDefaultIP();

// One interface as enumerated: its flags and every address in text form.
struct RawInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addresses;  // IPv4 or IPv6 text, system order
};

// The selection and ordering of GetNetworkInterfaces over an enumeration.
std::vector<NetworkInterface> SelectInterfaces(const std::vector<RawInterface>& raw, std::string_view default_ip);

}  // namespace qelvar::utils
