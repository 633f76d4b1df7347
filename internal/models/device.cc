#include "internal/models/device.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/models/base_model.h"
#include "internal/models/json_binding.h"
#include "internal/models/loggers.h"
#include "platform/core/uuid.h"

namespace qelvar::models {

using logger::F;
using orm::Default;
using orm::Index;
using orm::NotNull;
using orm::PrimaryKey;
using orm::Type;

// ---------------------------------------------------------------------------
// Descriptors

const orm::Table<DeviceConfig>& DeviceConfig::Schema() {
  static const orm::Table<DeviceConfig> table = [] {
    orm::Table<DeviceConfig> t("device_configs");
    t.Column("status", &DeviceConfig::Status, Default("'pending'"))
        .Column("error_reason", &DeviceConfig::ErrorReason)
        .Column("backend", &DeviceConfig::Backend)
        .Column("templates", &DeviceConfig::Templates)
        .Column("context", &DeviceConfig::Context, Type("json"))
        .Column("config", &DeviceConfig::Config, Type("json"));
    return t;
  }();
  return table;
}

namespace {

template <typename R>
void WriteRecordList(core::JsonWriter& w, std::string_view key, const std::vector<R>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const R& r : list) orm::WriteJson(w, r);
  w.EndArray();
}

}  // namespace

const orm::Table<Device>& Device::Schema() {
  static const orm::Table<Device> table = [] {
    orm::Table<Device> t("devices");
    t.Column("uuid", &Device::UUID, Type("varchar(36)"), PrimaryKey())
        .Column("organization", &Device::Organization, Type("varchar(36)"), Index())
        .Column("group", &Device::Group, Type("varchar(36)"), Index())
        .Column("name", &Device::Name, Type("varchar(255)"), NotNull())
        .Column("mac_address", &Device::MACAddress, Type("varchar(17)"), NotNull())
        // The key is the AP's only credential: the JSON form never carries it, so no
        // reply that embeds a device can hand it out (registration writes it itself).
        .Column("key", &Device::Key, Type("varchar(255)"), NotNull(), orm::NoJson())
        .Column("last_ip", &Device::LastIP, Type("varchar(45)"))
        .Column("management_ip", &Device::ManagementIP, Type("varchar(45)"))
        .Column("is_deactivated", &Device::IsDeactivated, Default("false"))
        .Column("model", &Device::Model, Type("varchar(255)"))
        .Column("os", &Device::OS, Type("varchar(255)"))
        .Column("system", &Device::System, Type("varchar(255)"))
        .Column("notes", &Device::Notes, Type("text"))
        .Column("site", &Device::Site, Type("varchar(255)"))
        .Column("firmware_version", &Device::FirmwareVersion, Type("varchar(255)"))
        .Column("tags", &Device::Tags, Type("varchar(500)"))
        .Column("health_status", &Device::HealthStatus, Type("varchar(20)"), Default("'unknown'"))
        .Embed(&Device::Config, DeviceConfig::Schema(), "config_", orm::Json("config"))
        .Column("created", &Device::Created)
        .Column("modified", &Device::Modified)
        .Column("deleted_at", &Device::DeletedAt, Index(), orm::NoJson())
        .JsonCustom([](core::JsonWriter& w, const Device& d) {
          WriteRecordList(w, "statuses", d.Statuses);
          WriteRecordList(w, "clients", d.Clients);
        })
        .BeforeCreate(&Device::BeforeCreate)
        .BeforeUpdate(&Device::BeforeUpdate)
        .AfterCreate(&Device::AfterCreate)
        .AfterUpdate(&Device::AfterUpdate)
        .AfterDelete(&Device::AfterDelete);
    return t;
  }();
  return table;
}

const orm::Table<DeviceWithMonitoring>& DeviceWithMonitoring::Schema() {
  static const orm::Table<DeviceWithMonitoring> table = [] {
    orm::Table<DeviceWithMonitoring> t("devices");
    t.Embed(Device::Schema())
        .JsonField("uptime", &DeviceWithMonitoring::Uptime)
        .JsonField("last_seen", &DeviceWithMonitoring::LastSeen)
        .JsonField("active_clients", &DeviceWithMonitoring::ActiveClients)
        .JsonField("total_clients", &DeviceWithMonitoring::TotalClients);
    return t;
  }();
  return table;
}

const orm::Table<DeviceStatusRecord>& DeviceStatusRecord::Schema() {
  static const orm::Table<DeviceStatusRecord> table = [] {
    orm::Table<DeviceStatusRecord> t("device_status_records");
    t.Column("id", &DeviceStatusRecord::ID, PrimaryKey())
        .Column("device_uuid", &DeviceStatusRecord::DeviceUUID, NotNull(), Index())
        .Column("status", &DeviceStatusRecord::Status, Type("json"))
        .Column("cpu", &DeviceStatusRecord::CPU)
        .Column("memory", &DeviceStatusRecord::Memory)
        .Column("temperature", &DeviceStatusRecord::Temperature)
        .Column("uptime", &DeviceStatusRecord::Uptime)
        .Column("created_at", &DeviceStatusRecord::CreatedAt)
        .BeforeCreate(&DeviceStatusRecord::BeforeCreate)
        .AfterCreate(&DeviceStatusRecord::AfterCreate);
    return t;
  }();
  return table;
}

const orm::Table<Client>& Client::Schema() {
  static const orm::Table<Client> table = [] {
    orm::Table<Client> t("clients");
    t.Column("id", &Client::ID, PrimaryKey())
        .Column("device_uuid", &Client::DeviceUUID, NotNull(), Index())
        .Column("mac", &Client::MAC, Index())
        .Column("ip", &Client::IP)
        .Column("signal", &Client::Signal)
        .Column("rx_bytes", &Client::RxBytes)
        .Column("tx_bytes", &Client::TxBytes)
        .Column("connected_at", &Client::ConnectedAt)
        .Column("updated_at", &Client::UpdatedAt);
    return t;
  }();
  return table;
}

const orm::Table<DeviceAuth>& DeviceAuth::Schema() {
  static const orm::Table<DeviceAuth> table = [] {
    orm::Table<DeviceAuth> t("device_auths");
    t.Column("id", &DeviceAuth::ID, PrimaryKey())
        .Column("device_uuid", &DeviceAuth::DeviceUUID, Type("varchar(36)"), orm::UniqueIndex(), NotNull())
        .Column("shared_secret", &DeviceAuth::SharedSecret, Type("varchar(255)"), NotNull(), orm::NoJson())
        .Column("certificate", &DeviceAuth::Certificate, Type("text"), orm::NoJson())
        .Column("certificate_hash", &DeviceAuth::CertificateHash, Type("varchar(64)"))
        .Column("last_auth_time", &DeviceAuth::LastAuthTime)
        .Column("auth_count", &DeviceAuth::AuthCount, Default("0"))
        .Column("created_at", &DeviceAuth::CreatedAt)
        .Column("updated_at", &DeviceAuth::UpdatedAt);
    return t;
  }();
  return table;
}

const orm::Table<Tag>& Tag::Schema() {
  static const orm::Table<Tag> table = [] {
    orm::Table<Tag> t("tags");
    t.Column("id", &Tag::ID, PrimaryKey())
        .Column("name", &Tag::Name, Type("varchar(50)"), orm::UniqueIndex(), NotNull())
        .Column("color", &Tag::Color, Type("varchar(7)"))
        .Column("created_at", &Tag::CreatedAt)
        .Column("updated_at", &Tag::UpdatedAt);
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------
// Device hooks

core::Status Device::BeforeCreate(orm::HookContext&) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = DeviceLog();
  if (UUID.empty()) {
    if (auto made = core::FillUUID(UUID); !made) return core::Fail(made.error());
    log.Debug("Generated UUID for new device", {F("device_uuid", UUID), F("device_name", Name)});
  }
  const core::TimePoint now = core::Now();
  Created = now;
  Modified = now;
  if (Name.empty()) {
    log.Error("Device creation failed: name is required",
              {F("device_uuid", UUID), F("error", "name field is required")});
    return core::Fail("device name is required");
  }
  if (MACAddress.empty()) {
    log.Error("Device creation failed: MAC address is required",
              {F("device_uuid", UUID), F("device_name", Name), F("error", "mac_address field is required")});
    return core::Fail("device MAC address is required");
  }
  if (HealthStatus.empty()) {
    HealthStatus = std::string(kHealthUnknown);
    log.Debug("Set default health status", {F("device_uuid", UUID), F("health_status", HealthStatus)});
  }
  log.Audit("Device creation initiated", {F("device_uuid", UUID), F("device_name", Name), F("mac_address", MACAddress),
                                          F("organization", Organization), F("group", Group), F("model", Model),
                                          F("operation", "create"), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

core::Status Device::BeforeUpdate(orm::HookContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = DeviceLog();
  const core::TimePoint previous_modified = Modified;
  Modified = core::Now();
  const std::string changed = ctx.ChangedList();
  log.Debug("Device update validation", {F("device_uuid", UUID), F("device_name", Name), F("changed_fields", changed),
                                         F("previous_modified", previous_modified), F("new_modified", Modified)});
  if (Name.empty()) {
    log.Error("Device update failed: name cannot be empty",
              {F("device_uuid", UUID), F("error", "name field cannot be empty")});
    return core::Fail("device name cannot be empty");
  }
  if (MACAddress.empty()) {
    log.Error("Device update failed: MAC address cannot be empty",
              {F("device_uuid", UUID), F("device_name", Name), F("error", "mac_address field cannot be empty")});
    return core::Fail("device MAC address cannot be empty");
  }
  if (ctx.Changed("key")) {
    // The key's value never reaches the log, only that it changed.
    log.Audit("Sensitive device field updated",
              {F("device_uuid", UUID), F("device_name", Name), F("field", "key"), F("operation", "update_sensitive")});
  }
  log.Audit("Device update initiated", {F("device_uuid", UUID), F("device_name", Name), F("changed_fields", changed),
                                        F("operation", "update"), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

void Device::AfterCreate(orm::HookContext&) {
  DeviceLog().Info("Device created successfully",
                   {F("device_uuid", UUID), F("device_name", Name), F("mac_address", MACAddress),
                    F("organization", Organization), F("group", Group), F("operation", "create_success")});
}

void Device::AfterUpdate(orm::HookContext&) {
  DeviceLog().Info("Device updated successfully",
                   {F("device_uuid", UUID), F("device_name", Name), F("operation", "update_success")});
}

void Device::AfterDelete(orm::HookContext&) {
  DeviceLog().Audit("Device deleted", {F("device_uuid", UUID), F("device_name", Name), F("mac_address", MACAddress),
                                       F("operation", "delete")});
}

// ---------------------------------------------------------------------------
// DeviceStatusRecord hooks

core::Status DeviceStatusRecord::BeforeCreate(orm::HookContext&) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = DeviceLog();
  if (ID.empty()) {
    if (auto made = core::FillUUID(ID); !made) return core::Fail(made.error());
    log.Debug("Generated UUID for device status record", {F("status_record_id", ID), F("device_uuid", DeviceUUID)});
  }
  if (DeviceUUID.empty()) {
    log.Error("Device status record creation failed: device UUID is required",
              {F("status_record_id", ID), F("error", "device_uuid field is required")});
    return core::Fail("device UUID is required for status record");
  }
  if (CPU > 0 || Memory > 0) {
    log.Debug("Device performance metrics recorded",
              {F("device_uuid", DeviceUUID), F("cpu_usage", CPU), F("memory_usage", Memory),
               F("temperature", Temperature), F("uptime", Uptime)});
  }
  log.Debug("Device status record creation initiated",
            {F("status_record_id", ID), F("device_uuid", DeviceUUID), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

void DeviceStatusRecord::AfterCreate(orm::HookContext&) {
  DeviceLog().Info("Device status record created", {F("status_record_id", ID), F("device_uuid", DeviceUUID),
                                                    F("cpu_usage", CPU), F("memory_usage", Memory)});
}

// ---------------------------------------------------------------------------
// Request records

core::Status ReadJson(const nlohmann::json& body, CreateDeviceRequest& out) {
  JsonReader r(body, "CreateDeviceRequest");
  r.Text("name", "Name", out.Name, Rule::kRequired);
  r.Text("mac_address", "MACAddress", out.MACAddress, Rule::kRequired);
  r.Text("key", "Key", out.Key);
  r.Text("model", "Model", out.Model);
  r.Text("os", "OS", out.OS);
  r.Text("organization", "Organization", out.Organization);
  if (const nlohmann::json* hw = r.Object("hardware", "Hardware")) {
    JsonReader h(*hw, "CreateDeviceRequest.Hardware");
    h.Text("cpu", "CPU", out.Hardware.CPU);
    h.Int("memory", "Memory", out.Hardware.Memory);
    h.Int("storage", "Storage", out.Hardware.Storage);
    h.Int("flash", "Flash", out.Hardware.Flash);
    r.Merge(h);
  }
  r.Text("tags", "Tags", out.Tags);
  r.Text("notes", "Notes", out.Notes);
  r.Bool("generate_secret", "GenerateSecret", out.GenerateSecret);
  r.Text("last_ip", "LastIP", out.LastIP);
  r.OptionalText("management_ip", "ManagementIP", out.ManagementIP);
  r.Text("firmware_version", "FirmwareVersion", out.FirmwareVersion);
  return r.Done();
}

core::Status ReadJson(const nlohmann::json& body, UpdateDeviceRequest& out) {
  JsonReader r(body, "UpdateDeviceRequest");
  r.OptionalText("name", "Name", out.Name);
  r.OptionalText("model", "Model", out.Model);
  r.OptionalText("os", "OS", out.OS);
  r.OptionalText("notes", "Notes", out.Notes);
  r.OptionalText("status", "Status", out.Status);
  r.OptionalText("tags", "Tags", out.Tags);
  r.TextList("group_uuids", "GroupUUIDs", out.GroupUUIDs);
  r.OptionalText("group", "Group", out.Group);
  return r.Done();
}

core::Status ReadJson(const nlohmann::json& body, StatusReport& out) {
  JsonReader r(body, "StatusReport");
  r.Text("uuid", "UUID", out.UUID, Rule::kRequired);
  r.Text("key", "Key", out.Key, Rule::kRequired);
  if (const nlohmann::json* status = r.Object("status", "Status")) out.Status = orm::JSON(*status);
  r.Text("ip_address", "IPAddress", out.IPAddress);
  if (const nlohmann::json* sys = r.Object("system", "System")) {
    SystemInfo info;
    JsonReader s(*sys, "StatusReport.System");
    s.Int("uptime", "Uptime", info.Uptime);
    s.NumberList("load", "Load", info.Load);
    if (const nlohmann::json* mem = s.Object("memory", "Memory")) {
      MemoryInfo m;
      JsonReader mr(*mem, "StatusReport.System.Memory");
      mr.Int("total", "Total", m.Total);
      mr.Int("free", "Free", m.Free);
      mr.Int("used", "Used", m.Used);
      s.Merge(mr);
      info.Memory = m;
    }
    r.Merge(s);
    out.System = std::move(info);
  }
  return r.Done();
}

core::Status ReadJson(const nlohmann::json& body, ListParams& out) {
  JsonReader r(body, "ListParams");
  r.Int32("page", "Page", out.Page);
  r.Int32("page_size", "PageSize", out.PageSize);
  r.Text("search", "Search", out.Search);
  r.Text("status", "Status", out.Status);
  r.TextList("groups", "Groups", out.Groups);
  r.Text("ordering", "OrderBy", out.OrderBy);
  return r.Done();
}

}  // namespace qelvar::models
