// Device records: the access point `Device` with its embedded configuration
// state, the health snapshot `DeviceStatusRecord`, the list row
// `DeviceWithMonitoring`, the small records hanging off a device (`Client`,
// `DeviceAuth`, `Tag`) and the JSON request and list records of the device API.
// Every entry is logged through "models.device".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::models {

// Health words of a device, stored in varchar(20).
using HealthStatus = std::string;
inline constexpr std::string_view kHealthUnknown = "unknown";
inline constexpr std::string_view kHealthOK = "ok";
inline constexpr std::string_view kHealthWarning = "warning";
inline constexpr std::string_view kHealthProblem = "problem";
inline constexpr std::string_view kHealthCritical = "critical";

// The configuration state embedded in a device (columns "config_*"). Also
// migrated on its own as the unused table device_configs.
struct DeviceConfig {
  std::string Status;
  std::string ErrorReason;
  std::string Backend;
  std::vector<std::string> Templates;
  orm::JSON Context;
  orm::JSON Config;

  static const orm::Table<DeviceConfig>& Schema();
};

// One row per change of a device's health.
struct DeviceStatusRecord {
  std::string ID;
  std::string DeviceUUID;
  orm::JSON Status;
  double CPU = 0;
  double Memory = 0;
  double Temperature = 0;
  int64_t Uptime = 0;
  core::TimePoint CreatedAt{};

  static const orm::Table<DeviceStatusRecord>& Schema();
  core::Status BeforeCreate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
};

// A Wi-Fi client seen on a device; the writer sets the key.
struct Client {
  std::string ID;
  std::string DeviceUUID;
  std::string MAC;
  std::string IP;
  int Signal = 0;
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  core::TimePoint ConnectedAt{};
  core::TimePoint UpdatedAt{};

  static const orm::Table<Client>& Schema();
};

// Authentication material of one device; secrets never appear in its JSON.
struct DeviceAuth {
  int64_t ID = 0;
  std::string DeviceUUID;
  std::string SharedSecret;
  std::string Certificate;
  std::string CertificateHash;
  std::optional<core::TimePoint> LastAuthTime;
  int AuthCount = 0;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};

  static const orm::Table<DeviceAuth>& Schema();
};

// A named, coloured tag.
struct Tag {
  int64_t ID = 0;
  std::string Name;
  std::string Color;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};

  static const orm::Table<Tag>& Schema();
};

// One access point under management. Associations (Statuses, Clients, Auth)
// are filled only when a repository loads them; writes never touch them.
struct Device {
  std::string UUID;
  std::string Organization;
  std::string Group;
  std::string Name;
  std::string MACAddress;
  std::string Key;
  std::string LastIP;
  std::optional<std::string> ManagementIP;
  bool IsDeactivated = false;
  std::string Model;
  std::string OS;
  std::string System;
  std::string Notes;
  std::string Site;
  std::string FirmwareVersion;
  std::string Tags;
  models::HealthStatus HealthStatus;
  DeviceConfig Config;
  core::TimePoint Created{};
  core::TimePoint Modified{};
  std::optional<core::TimePoint> DeletedAt;
  std::vector<DeviceStatusRecord> Statuses;
  std::vector<models::Client> Clients;
  std::optional<DeviceAuth> Auth;

  static const orm::Table<Device>& Schema();
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
  void AfterUpdate(orm::HookContext& ctx);
  void AfterDelete(orm::HookContext& ctx);
  bool IsDeleted() const { return DeletedAt.has_value(); }
};

// What an agent's request learns of the device it names: the row's identity
// and addresses, and whether the key the request carried is the device's.
struct AgentDevice {
  std::string UUID;
  std::string Name;
  std::string LastIP;
  std::optional<std::string> ManagementIP;
  bool KeyMatches = false;
};

// A device list row, never stored: the device's keys at the top level plus
// the monitoring figures the inventory fills in.
struct DeviceWithMonitoring : Device {
  int64_t Uptime = 0;
  std::optional<core::TimePoint> LastSeen;
  int ActiveClients = 0;
  int TotalClients = 0;

  static const orm::Table<DeviceWithMonitoring>& Schema();
};

// ---------------------------------------------------------------------------
// Request, report and list records (JSON bodies, no table). ReadJson decodes a
// parsed body and applies the record's binding rules; the error text names the
// field that broke one.

struct Hardware {
  std::string CPU;
  int64_t Memory = 0;
  int64_t Storage = 0;
  int64_t Flash = 0;
};

struct CreateDeviceRequest {
  std::string Name;        // required
  std::string MACAddress;  // required
  std::string Key;
  std::string Model;
  std::string OS;
  std::string Organization;
  models::Hardware Hardware;
  std::string Tags;
  std::string Notes;
  bool GenerateSecret = false;
  std::string LastIP;
  std::optional<std::string> ManagementIP;
  std::string FirmwareVersion;
};

// Every key optional; an absent key is told apart from an empty text.
struct UpdateDeviceRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Model;
  std::optional<std::string> OS;
  std::optional<std::string> Notes;
  std::optional<std::string> Status;
  std::optional<std::string> Tags;
  std::vector<std::string> GroupUUIDs;
  std::optional<std::string> Group;
};

struct MemoryInfo {
  int64_t Total = 0;
  int64_t Free = 0;
  int64_t Used = 0;
};

struct SystemInfo {
  int64_t Uptime = 0;
  std::vector<double> Load;
  std::optional<MemoryInfo> Memory;
};

struct StatusReport {
  std::string UUID;  // required
  std::string Key;   // required
  std::optional<orm::JSON> Status;
  std::string IPAddress;
  std::optional<SystemInfo> System;
};

// The filter of the device and device-group lists.
struct ListParams {
  int Page = 0;
  int PageSize = 0;
  std::string Search{};
  std::string Status{};
  std::vector<std::string> Groups{};
  std::string OrderBy{};  // "ordering"
};

core::Status ReadJson(const nlohmann::json& body, CreateDeviceRequest& out);
core::Status ReadJson(const nlohmann::json& body, UpdateDeviceRequest& out);
core::Status ReadJson(const nlohmann::json& body, StatusReport& out);
core::Status ReadJson(const nlohmann::json& body, ListParams& out);

// One page of a list; `Results` are records with a descriptor.
template <typename T>
struct PaginatedResult {
  int64_t Count = 0;
  std::string Next;
  std::string Previous;
  std::vector<T> Results;
  int CurrentPage = 0;
  int TotalPages = 0;
  int PerPage = 0;

  void WriteJson(core::JsonWriter& w) const {
    w.BeginObject();
    w.Key("count").Int(Count);
    if (!Next.empty()) w.Key("next").String(Next);
    if (!Previous.empty()) w.Key("previous").String(Previous);
    w.Key("results").BeginArray();
    for (const T& r : Results) orm::WriteJson(w, r);
    w.EndArray();
    w.Key("current_page").Int(CurrentPage);
    w.Key("total_pages").Int(TotalPages);
    w.Key("per_page").Int(PerPage);
    w.EndObject();
  }
  std::string ToJson() const {
    std::string out;
    core::JsonWriter w(out);
    WriteJson(w);
    return out;
  }
};

}  // namespace qelvar::models
