// internal/discovery: access point discovery. The controller announces itself
// to the discovery group, probes address ranges, listens for the APs'
// answers on UDP 8081, confirms or reclaims one AP with a per-AP secret and
// keeps its verified capability document until the AP has registered.
//
// This header is the wire protocol: one JSON object per UDP datagram, the
// members written in the order below without whitespace ("left out" members
// omitted when empty), and the four decoders of the AP's messages. Decoding
// matches member names regardless of letter case, lets the last duplicate
// win, reads a bare null as an empty record and refuses trailing bytes, a
// value of the wrong JSON type, and a fraction or exponent in an integer
// field. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/core/time.h"

namespace qelvar::core {
class JsonWriter;
}

namespace qelvar::discovery {

inline constexpr std::string_view kMulticastGroup = "224.0.0.251";
inline constexpr uint16_t kMulticastPort = 5353;
inline constexpr uint16_t kUnicastPort = 8081;
inline constexpr uint16_t kAgentPort = 8082;
inline constexpr size_t kMaxAnnouncementSize = 1024;
inline constexpr size_t kMaxDatagramSize = 2048;
inline constexpr std::string_view kProtocolVersion = "1.0";
inline constexpr std::string_view kHashAlgorithm = "JCS-SHA256-BASE64URL";
inline constexpr std::string_view kControllerName = "Qelvar Controller";

// The "device" object of the AP's messages and of a listed AP.
struct DeviceInfo {
  std::string MAC;
  std::string Model;
  std::string Version;
  std::string Hostname;
  std::string UUID;          // left out when empty
  std::string Key;           // left out when empty
  std::string Vendor;        // left out when empty
  std::string SerialNumber;  // left out when empty
  std::string Firmware;      // left out when empty
  std::string Tags;          // left out when empty
};

struct NetworkInfo {
  std::string IP;
  std::string Netmask;
};

struct ManagedByInfo {
  std::string ACID;
  int64_t Since = 0;
};

// "discover": the controller's announcement and address-range probe.
struct DiscoveryMessage {
  std::string Type;
  std::string ACID;
  std::string ACURL;
  std::string Organization;
  int64_t Timestamp = 0;
  std::string Version;
  std::vector<std::string> Capabilities;  // left out when empty
  std::string ValidationToken;            // left out when empty
  bool ForceRegister = false;             // left out when false

  std::string Encode() const;
};

// A new "discover" built now, version "1.0", capabilities "openwrt" and "monitoring".
DiscoveryMessage NewDiscoveryMessage(std::string_view ac_id, std::string_view ac_url, std::string_view organization);

// "response" or "discovery_response".
struct ResponseMessage {
  std::string Type;
  std::string Status;
  std::optional<DeviceInfo> Device;
  std::optional<NetworkInfo> Network;
  std::optional<ManagedByInfo> ManagedBy;
  std::string UUID;
  int64_t Timestamp = 0;
};

struct ACInfo {
  std::string URL;
  std::string ID;
  std::string Name;
  std::string ValidationToken;  // left out when empty
};

struct SessionInfo {
  std::string Token;
  int64_t Expires = 0;
};

// "confirm": controller to one AP.
struct ConfirmMessage {
  std::string Type;
  std::string Action;
  std::string SharedSecret;
  discovery::ACInfo ACInfo;
  SessionInfo Session;
  int64_t Timestamp = 0;
  bool ForceReclaim = false;  // left out when false

  std::string Encode() const;
};

struct ConfirmResponseMessage {
  std::string Type;
  std::string Status;
  std::string Message;
  int64_t Timestamp = 0;
};

struct RegistrationResultMessage {
  std::string Type;
  std::string Status;
  std::optional<DeviceInfo> Device;
  std::string UUID;
  std::string Key;
  std::string Error;
  int64_t Timestamp = 0;
};

struct CapabilityReportMessage {
  std::string Type;
  int64_t Timestamp = 0;
  std::optional<DeviceInfo> Device;
  // The document's bytes as received; empty when the member is missing
  // ("null" when it was null).
  std::string Capabilities;
  std::string CapabilityHash;
  std::string HashAlgorithm;
  int64_t RetryCount = 0;
};

// "capability_response": all seven members always written.
struct CapabilityResponseMessage {
  std::string Type;
  int64_t Timestamp = 0;
  std::string Status;
  std::string DeviceMAC;
  std::string Message;
  std::string SessionToken;
  int64_t ErrorCode = 0;

  std::string Encode() const;
};

// What the controller knows of one AP. The listener's table and the
// coordinator's list share these records; see UnicastService for the lock.
struct DiscoveredDevice {
  DeviceInfo Device;  // "mac" upper case; the record fills only mac, model, version, hostname, tags
  NetworkInfo Network;
  std::string Status;                      // "unmanaged", "pending", "registering", "managed"
  std::optional<ManagedByInfo> ManagedBy;  // left out when none
  std::string UUID;                        // left out when empty
  core::TimePoint DiscoveredAt{};
  core::TimePoint LastSeen{};
  std::string SessionToken;  // left out when empty
  bool Online = false;
  std::string Capabilities;    // the accepted document's bytes; left out when empty
  std::string CapabilityHash;  // left out when empty
};

void WriteJson(core::JsonWriter& w, const DeviceInfo& d);
void WriteJson(core::JsonWriter& w, const DiscoveredDevice& d);

// Decoders: a record, or the decoding error. None checks "type" or any value.
core::Result<ResponseMessage> UnmarshalResponseMessage(std::string_view data);
core::Result<ConfirmResponseMessage> UnmarshalConfirmResponseMessage(std::string_view data);
core::Result<RegistrationResultMessage> UnmarshalRegistrationResultMessage(std::string_view data);
core::Result<CapabilityReportMessage> UnmarshalCapabilityReportMessage(std::string_view data);
// Only the "type" member (the listener's first look at a datagram).
core::Result<std::string> UnmarshalMessageType(std::string_view data);

// ASCII upper case: the key of an AP in the table and the list.
std::string UpperMAC(std::string_view mac);

// Local RFC 3339 with offset, the fraction trimmed ("2024-05-01T10:00:00.5+08:00").
std::string FormatRecordTime(core::TimePoint t);
// Unix seconds.
int64_t UnixSeconds(core::TimePoint t);

}  // namespace qelvar::discovery
