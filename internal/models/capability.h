// Device capability and validation records. `DeviceCapability` stores the
// last verified capability document of each device with a few flags lifted out
// for filtering; `CapabilityDetail` and its parts are the typed form of that
// document. The validation records carry the rules a configuration is checked
// against and the outcome of one check.
//
// The table device_capabilities comes from a migration text, never from the
// automatic migration; the record maps onto it. Nothing here logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/models/device.h"
#include "platform/core/json_writer.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::models {

inline constexpr std::string_view kDefaultCapabilityHashAlgorithm = "JCS-SHA256-BASE64URL";

// ---------------------------------------------------------------------------
// The capability document (JSON only). Nested records are always written;
// missing keys read as zero, false or empty.

struct RegulatoryCapability {
  std::string CountryCode;
  bool DFSSupported = false;
  bool TPCSupported = false;
};

struct HTCapability {
  bool Supported = false;
  bool SGI = false;
  bool LDPC = false;
  bool STBC = false;
};

struct VHTCapability {
  bool Supported = false;
  bool TxBFSU = false;
  bool TxBFMU = false;
};

struct HECapability {
  bool Supported = false;
  bool OFDMADL = false;
  bool OFDMAUL = false;
  bool TWT = false;
};

struct EHTCapability {
  bool Supported = false;
  bool MHz320 = false;
};

struct RadioLimits {
  int MaxBSSID = 0;
};

struct RadioCapability {
  std::string Name;
  std::string Band;
  std::vector<std::string> Standards;
  std::vector<int> Channels;
  std::vector<int> BandwidthSupportedMHz;
  int NSSTx = 0;
  int NSSRx = 0;
  HTCapability HT;
  VHTCapability VHT;
  HECapability HE;
  EHTCapability EHT;
  int MaxEIRPDBm = 0;
  RadioLimits Limits;
};

struct PMFCapability {
  bool Supported = false;
  bool RequiredToggle = false;
};

struct SecurityCapability {
  bool WPA2PSK = false;
  bool IEEE8021X = false;
  PMFCapability PMF;
  bool WPA3SAE = false;
  bool OWE = false;
  std::vector<std::string> CipherSuites;
};

struct RRMRoamingCapability {
  bool K80211 = false;  // "80211k"
  bool V80211 = false;  // "80211v"
  bool R80211 = false;  // "80211r"
};

struct SystemLimits {
  int MaxStaTotal = 0;
};

struct SystemCapability {
  SystemLimits Limits;
};

struct CapabilityDetail {
  std::string SchemaVersion;
  RegulatoryCapability Regulatory;
  std::vector<RadioCapability> Radios;  // "radios" omitted when empty
  SecurityCapability Security;
  RRMRoamingCapability RRMRoaming;
  SystemCapability System;

  void WriteJson(core::JsonWriter& w) const;
  std::string ToJson() const;
};

// Decodes a capability document. A value of the wrong kind fails with
// "json: cannot unmarshal <kind> into field <record>.<key> of type <type>".
core::Status ReadJson(const nlohmann::json& body, CapabilityDetail& out);

// ---------------------------------------------------------------------------
// The stored record.

struct DeviceCapability {
  std::string ID;
  std::string DeviceUUID;
  std::string Vendor;
  std::string Model;
  std::string SerialNumber;
  std::string FirmwareVersion;
  std::string SchemaVersion;
  orm::JSON Capabilities;  // the document in CapabilityDetail form
  std::string CapabilityHash;
  std::string HashAlgorithm;
  bool Has24G = false;
  bool Has5G = false;
  bool Has6G = false;
  bool SupportsWiFi6 = false;
  bool SupportsWiFi6E = false;
  bool SupportsWiFi7 = false;
  core::TimePoint VerifiedAt{};
  std::string SessionToken;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};
  std::optional<models::Device> Device;  // loaded on request; not stored

  static const orm::Table<DeviceCapability>& Schema();
  static const std::string& TableName() { return Schema().Name(); }
  // Makes the key when empty; checks and logs nothing.
  core::Status BeforeCreate(orm::HookContext& ctx);

  // The stored document in its typed form: "failed to marshal capabilities: ..."
  // or "failed to parse capabilities: ..." on failure.
  core::Result<CapabilityDetail> ParseCapabilities() const;
};

// ---------------------------------------------------------------------------
// Validation records. "Any value" fields hold raw JSON text (empty: absent).

struct ValidationRule {
  std::string Name;
  std::string Description;
  std::string PathInConfig;
  std::string PathInCapability;
  std::string Rule;
  orm::RawJSON ConfigValue;  // omitted when absent
  std::string Severity;

  static const orm::Table<ValidationRule>& Schema();
};

// The whole rule set, as in a rules file (the YAML form has the same keys).
struct ValidationRules {
  std::vector<ValidationRule> Rules;  // "validation_rules"

  void WriteJson(core::JsonWriter& w) const;
  std::string ToJson() const;
};
core::Status ReadJson(const nlohmann::json& body, ValidationRules& out);

struct CapabilityValidationError {
  std::string Rule;
  std::string RuleName;
  std::string Message;
  std::string ConfigPath;
  orm::RawJSON ConfigValue;
  std::string CapabilityPath;
  orm::RawJSON CapabilityLimit;
  std::string Suggestion;  // omitted when empty

  static const orm::Table<CapabilityValidationError>& Schema();
};

struct ValidationWarning {
  std::string Rule;
  std::string RuleName;
  std::string Message;
  std::string ConfigPath;
  orm::RawJSON ConfigValue;
  std::string CapabilityPath;
  std::string Suggestion;  // omitted when empty

  static const orm::Table<ValidationWarning>& Schema();
};

// The outcome of checking one device's configuration. Lists that the producer
// never made are written as null, made but empty ones as [].
struct ValidationResult {
  bool IsValid = false;
  std::optional<std::vector<CapabilityValidationError>> Errors;
  std::optional<std::vector<ValidationWarning>> Warnings;
  int CheckedRules = 0;
  std::string DeviceUUID;
  std::string DeviceName;
  core::TimePoint ValidatedAt{};
  std::string ConfigChecksum;  // omitted when empty

  static const orm::Table<ValidationResult>& Schema();
};

}  // namespace qelvar::models
