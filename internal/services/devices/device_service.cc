/*
 * Creates, edits and authenticates device records, takes in agents' status reports and seeds the
 * monitoring and firmware entries that go with a device. Most calls load a device through repo_,
 * change it and write it back, while db_ serves the firmware catalogue and the watch behind the
 * identity cache. The metrics store and the configuration refresh come from callbacks that may be
 * unset, and the work goes on without them. Once a device row is saved, failures in the follow-up
 * steps are not returned to the caller. The callbacks are stored without a lock, so set them
 * before calls run in parallel.
 */
#include "internal/services/devices/device_service.h"

#include <nlohmann/json.hpp>

#include "internal/database/metrics_kv_store.h"
#include "internal/models/firmware.h"
#include "pkg/logger/module_logger.h"
#include "pkg/openwisp/openwisp.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"

namespace qelvar::services {
namespace {

using logger::F;
using logger::Masker;
using models::Device;

// Separates a missing record, often a normal answer here, from a lookup that failed.
bool IsNotFound(const core::Error& e) { return core::Is(e, core::kRecordNotFound); }

// The repository's not-found error becomes the service's "device not found".
core::Unexpected DeviceLookupFailure(const core::Error& e) {
  // Callers can compare against this one error; other failures pass through unchanged.
  if (IsNotFound(e)) return core::Fail(kDeviceNotFound);
  return core::Fail(e);
}

}  // namespace

// A function-local static is built on the first call, and the language makes concurrent first
// callers wait for that one construction. The returned reference stays valid until static
// destruction.
const logger::Logger& DeviceServiceLogger() {
  static const logger::Logger log = logger::NewModuleLogger({.module = "device_service",
                                                             .global_level = "DEBUG",
                                                             .own_level = "DEBUG",
                                                             .rate_interval = std::chrono::seconds(60),
                                                             .rate_burst = 100,
                                                             .sensitive = {"key", "secret", "password", "token"}});
  return log;
}

// Answer for a device with no stored configuration. It is built afresh on each call and not saved.
models::DeviceConfig DefaultDeviceConfig() {
  models::DeviceConfig c;
  // A braced list whose elements are all pairs starting with a string becomes a JSON object. The
  // empty array has to be spelled out, because an empty pair of braces would not give one.
  c.Config =
      orm::JSON(nlohmann::json{{"general", {{"hostname", "qelvar-device"}}}, {"interfaces", nlohmann::json::array()}});
  return c;
}

DeviceService::DeviceService(orm::DB db, std::shared_ptr<repository::DeviceRepository> repo, logger::Logger log)
    : db_(std::move(db)), repo_(std::move(repo)), log_(std::move(log)) {}

std::shared_ptr<DeviceService> NewDeviceService(orm::DB db, std::shared_ptr<repository::DeviceRepository> repo) {
  return std::make_shared<DeviceService>(std::move(db), std::move(repo));
}

void DeviceService::SetWiFiSessionClearCallback(WiFiSessionClearCallback callback) {
  wifi_session_clear_ = std::move(callback);
}

// UpdateDevice calls this after a group change, once the device row and the memberships have been
// written.
void DeviceService::SetConfigRefreshCallback(ConfigRefreshCallback callback) { config_refresh_ = std::move(callback); }

void DeviceService::SetBatchStatusReadCallback(BatchStatusReadCallback callback) {
  batch_status_read_ = std::move(callback);
}

// The source is asked again each time a status record is ensured, so the store may become
// available later. It may also return null.
void DeviceService::SetMetricsStoreSource(MetricsStoreSource source) { metrics_store_ = std::move(source); }

// ---------------------------------------------------------------------------
// Creating a device

Result<Device> DeviceService::CreateDevice(const models::CreateDeviceRequest& req) {
  if (!openwisp::ValidateMAC(req.MACAddress)) {
    log_.Warn("創建設備失敗：MAC 地址格式無效",
              {F("mac_address", Masker::MaskMAC(req.MACAddress)), F("device_name", req.Name)});
    return core::Fail(core::Error(core::kInvalidArgument, "invalid MAC address format"));
  }
  // Lookup and storage both use the normalised form, so two spellings of one address meet the same
  // duplicate check.
  const std::string mac = openwisp::NormalizeMAC(req.MACAddress);
  if (!repo_) return core::Fail("repository is nil");

  // The duplicate check comes before the key check. A lookup error other
  // than not-found does not stop creation: the unique MAC index still does.
  if (auto existing = repo_->GetByMACAddress(mac)) {
    log_.Warn("創建設備失敗：MAC 地址已存在", {F("mac_address", Masker::MaskMAC(mac)), F("device_name", req.Name),
                                               F("existing_uuid", existing->UUID), F("existing_name", existing->Name)});
    return core::Fail(kDeviceMACExists);
  }

  Device d;
  d.Name = req.Name;
  d.MACAddress = mac;
  d.Model = req.Model;
  d.OS = req.OS;
  // The default is applied before the firmware category is ensured below, so both use the same
  // organization name.
  d.Organization = req.Organization.empty() ? "default" : req.Organization;
  d.Notes = req.Notes;
  d.LastIP = req.LastIP;
  d.ManagementIP = req.ManagementIP;
  d.FirmwareVersion = req.FirmwareVersion;
  d.Tags = req.Tags;
  d.Config.Status = "pending";
  d.Config.Backend = "netjsonconfig.OpenWrt";

  // GenerateSecret wins over a supplied key: with both given, the supplied key is neither checked
  // nor used.
  if (req.Key.empty() || req.GenerateSecret) {
    d.Key = openwisp::GenerateSharedSecret();
    // The generator signals failure with an empty string, and a device must not be stored without
    // a key.
    if (d.Key.empty()) return core::Fail("failed to generate device key");
  } else {
    if (!openwisp::ValidateDeviceKey(req.Key)) return core::Fail("invalid device key format");
    d.Key = req.Key;
  }

  // Errors up to here leave no device row behind. After this the device exists, so the remaining
  // steps log or drop their failures and the device is still returned.
  if (auto st = repo_->Create(d); !st) return core::Fail(core::Wrap(st.error(), "failed to create device"));
  log_.Info("成功創建設備",
            {F("device_uuid", d.UUID), F("device_name", d.Name), F("mac_address", Masker::MaskMAC(d.MACAddress)),
             F("model", d.Model), F("organization", d.Organization)});

  // Needs the UUID of the stored device, so it comes after Create. The shared secret is a copy of
  // the device key.
  models::DeviceAuth auth;
  auth.DeviceUUID = d.UUID;
  auth.SharedSecret = d.Key;
  if (auto st = repo_->CreateAuth(auth); !st) {
    log_.Warn("創建設備認證記錄失敗，但設備已成功創建",
              {F("device_uuid", d.UUID), F("error", st.error()),
               F("note", "DeviceAuth is optional, key stored in Device model")});
  }
  // Skipped for an empty model, which would otherwise create a category without a name.
  if (!d.Model.empty()) (void)EnsureFirmwareCategoryForModel(d.Model, d.Organization);
  if (auto st = EnsureMonitoringStatus(d.UUID); !st) {
    log_.Warn("創建初始監控狀態記錄失敗", {F("device_uuid", d.UUID), F("error", st.error())});
  }
  return d;
}

// ---------------------------------------------------------------------------
// Reading and editing

Result<Device> DeviceService::GetDevice(std::string_view uuid) {
  auto d = repo_->GetByUUID(uuid);
  if (!d) return DeviceLookupFailure(d.error());
  return d;
}

// A wrong or empty key is not an error: the device comes back with KeyMatches false, and the
// caller has to check that flag. Only an unknown device or a failed read gives an error.
Result<models::AgentDevice> DeviceService::GetAgentDevice(std::string_view uuid, std::string_view key) {
  // The watch comes first: an answer is kept only under an epoch that every
  // later write of an identity column moves.
  std::call_once(agents_watch_, [this] {
    // Returning here still completes the call_once, so the watch is not tried again.
    // agents_watched_ is left unset and later calls go to the repository.
    if (!db_.Valid()) return;
    // These are the columns an AgentDevice is built from, plus deleted_at so that a soft delete
    // counts as a change. A column added to the answer has to be added here too, or old values
    // would be served.
    auto st = sql::WatchColumns(db_.Pool(), "devices",
                                {"uuid", "key", "name", "deleted_at", "last_ip", "management_ip"}, "uuid");
    if (!st) log_.Warn("device identity cache disabled", {F("error", st.error())});
    agents_watched_ = st.has_value();
  });
  if (agents_watched_ && !key.empty()) {
    // The lookup takes both uuid and key, so a different key misses and goes on to the database.
    if (auto kept = agents_.Lookup(uuid, key)) return std::move(*kept);
  }
  // Taken before the read: a write that ends after it drops what this keeps.
  const sql::SubjectEpoch epoch = agents_.Epoch(uuid);
  auto d = repo_->GetIdentityByUUID(uuid);
  if (!d) return DeviceLookupFailure(d.error());
  // An empty key is ruled out before the comparison. Otherwise a device whose stored key is empty
  // would match a caller that sent none.
  models::AgentDevice found{d->UUID, d->Name, d->LastIP, d->ManagementIP,
                            !key.empty() && crypto::ConstantTimeEquals(key, d->Key)};
  // Only a matching key is remembered, so wrong keys do not fill the cache. The UUID must also
  // equal the caller's text exactly, because the epoch was taken under that spelling.
  if (agents_watched_ && found.KeyMatches && found.UUID == uuid) agents_.Remember(epoch, uuid, key, found);
  return found;
}

// A field missing from the request keeps its stored value, while one that is present is written
// even when empty. The device row is saved first, then the group memberships, then the
// configuration.
Result<Device> DeviceService::UpdateDevice(std::string_view uuid, const models::UpdateDeviceRequest& req) {
  auto found = repo_->GetByUUID(uuid);
  if (!found) return DeviceLookupFailure(found.error());
  Device& d = *found;
  if (req.Name) d.Name = *req.Name;
  if (req.OS) d.OS = *req.OS;
  if (req.Notes) d.Notes = *req.Notes;
  if (req.Model) {
    d.Model = *req.Model;
    // Runs before the row is saved, so the category can exist even if the update then fails. Its
    // own failure does not stop the update.
    if (!d.Model.empty()) (void)EnsureFirmwareCategoryForModel(d.Model, d.Organization);
  }
  // Any status other than "deactivated" makes the device active again; a missing one leaves the
  // flag alone.
  if (req.Status) d.IsDeactivated = *req.Status == "deactivated";
  // Tags are not edited here.
  const std::string old_group = d.Group;
  // The list wins over the single field, and only its first entry is used: with ["g1", "g2"] the
  // group becomes "g1". An empty list does not clear the group; an empty Group does.
  if (!req.GroupUUIDs.empty()) {
    d.Group = req.GroupUUIDs.front();
  } else if (req.Group) {
    d.Group = *req.Group;
  }

  if (auto st = repo_->Update(d); !st) {
    log_.Error("更新設備失敗", {F("device_uuid", d.UUID), F("error", st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to update device"));
  }

  // The device row already names the new group, so a failed membership change is logged and does
  // not undo it. Moving from "g1" to an empty group removes one membership and adds none.
  if (d.Group != old_group) {
    if (!old_group.empty()) {
      if (auto st = repo_->RemoveDeviceFromGroup(d.UUID, old_group); !st) {
        log_.Warn("從舊群組移除設備失敗",
                  {F("device_uuid", d.UUID), F("group_uuid", old_group), F("error", st.error())});
      }
    }
    if (!d.Group.empty()) {
      if (auto st = repo_->AddDeviceToGroup(d.UUID, d.Group); !st) {
        log_.Warn("將設備添加到新群組失敗",
                  {F("device_uuid", d.UUID), F("group_uuid", d.Group), F("error", st.error())});
      }
    }
    // The stored configuration follows the new group before the reply, so the
    // download serves the new group's layers at once.
    if (config_refresh_) {
      // Called after both membership changes so that the refresh works from the new group. Its
      // failure does not fail the update.
      if (auto st = config_refresh_(d.UUID); st) {
        log_.Info("設備群組變更，配置已更新",
                  {F("device_uuid", d.UUID), F("old_group", old_group), F("new_group", d.Group)});
      }
    }
  }
  // d is a reference into found, so without the move the return would copy the device.
  return std::move(d);
}

// Checks the key stored on the device itself. The auth record is read only after a match, to note
// the time and the count.
Result<Device> DeviceService::AuthenticateDevice(std::string_view uuid, std::string_view key) {
  auto found = repo_->GetByUUID(uuid);
  if (!found) {
    if (IsNotFound(found.error())) {
      log_.Warn("設備認證失敗：設備未找到", {F("device_uuid", uuid)});
      return core::Fail(kDeviceNotFound);
    }
    log_.Error("設備認證失敗", {F("device_uuid", uuid), F("error", found.error())});
    return core::Fail(found.error());
  }
  // The time taken says nothing about how much of the key matched.
  if (!crypto::ConstantTimeEquals(key, found->Key)) {
    log_.Warn("設備認證失敗：密鑰不匹配", {F("device_uuid", uuid)});
    return core::Fail("invalid credentials");
  }
  // Reached only with the right key, so failed attempts do not change the count. If the record
  // cannot be read, the call fails even though the key matched.
  auto auth = repo_->GetAuthByDeviceUUID(uuid);
  if (!auth) return core::Fail(auth.error());
  // The result of saving these two values is dropped, so a failed write does not turn away a
  // device with the right key.
  auth->LastAuthTime = core::Now();
  auth->AuthCount += 1;
  (void)repo_->UpdateAuth(*auth);
  return found;
}

// Turns one report into two writes: the current state on the device row, then a history record. If
// the first write fails, no history record is made.
Status DeviceService::UpdateDeviceStatus(std::string_view uuid, const models::StatusReport& report) {
  auto found = repo_->GetByUUID(uuid);
  if (!found) {
    log_.Error("獲取設備失敗", {F("device_uuid", uuid), F("error", found.error())});
    return core::Fail(found.error());
  }
  Device& d = *found;
  d.LastIP = report.IPAddress;
  // Fills the management IP only when none is set, so a configured address survives later reports.
  if (!report.IPAddress.empty() && !d.ManagementIP) d.ManagementIP = report.IPAddress;

  // Starts at OK and is only raised below, load first and then memory. A report without system
  // figures therefore sets the device back to OK.
  std::string health(models::kHealthOK);
  std::optional<double> load;
  std::optional<double> memory_usage;
  if (report.System) {
    if (!report.System->Load.empty()) {
      load = report.System->Load.front();
      d.System = fmt::format("CPU load: {:.2f}", *load);
      // The limit is strict: a load of 4.0 stays OK and 4.01 is a problem.
      if (*load > 4.0) health = models::kHealthProblem;
    }
    // No usage figure without a total: a zero total would rate every device "critical".
    if (report.System->Memory && report.System->Memory->Total > 0) {
      // Both operands are converted before dividing, as integer division would give 0 for a partly
      // used memory. With 3400 used of 4000 this gives 85, which raises OK to a problem.
      memory_usage =
          static_cast<double>(report.System->Memory->Used) / static_cast<double>(report.System->Memory->Total) * 100.0;
      // Critical replaces whatever the load gave. Between 80 and 90 percent only OK is raised, so
      // a rating already set by the load stays.
      if (*memory_usage > 90.0) {
        health = models::kHealthCritical;
      } else if (*memory_usage > 80.0 && health == models::kHealthOK) {
        health = models::kHealthProblem;
      }
    }
  }
  d.HealthStatus = health;
  if (auto st = repo_->Update(d); !st) return st;

  models::DeviceStatusRecord record;
  record.DeviceUUID = d.UUID;
  if (report.Status) record.Status = *report.Status;
  record.CreatedAt = core::Now();
  if (report.System) {
    // Load and memory are copied only when they were computed above, so a missing figure leaves
    // the record's default in place.
    if (load) record.CPU = *load;
    if (memory_usage) record.Memory = *memory_usage;
    record.Uptime = report.System->Uptime;
  }
  return repo_->CreateDeviceStatus(record);
}

// Having no stored configuration is not an error and gives the default one. Other failures are
// returned as they are.
Result<models::DeviceConfig> DeviceService::GetDeviceConfiguration(std::string_view uuid) {
  auto c = repo_->GetLatestDeviceConfig(uuid);
  if (!c && IsNotFound(c.error())) return DefaultDeviceConfig();
  return c;
}

// ---------------------------------------------------------------------------
// The agent's setters

namespace {

// Shared by the setters below: loads the device, applies the change and writes it back. A missing
// device gives the repository's own error, not kDeviceNotFound. The change runs before this
// returns, so a lambda may hold string views of the caller's arguments.
template <typename Change>
Status Edit(repository::DeviceRepository& repo, std::string_view uuid, Change change) {
  auto d = repo.GetByUUID(uuid);
  if (!d) return core::Fail(d.error());
  change(*d);
  return repo.Update(*d);
}

}  // namespace

Status DeviceService::UpdateDeviceIP(std::string_view uuid, std::string_view ip) {
  return Edit(*repo_, uuid, [ip](Device& d) {
    d.LastIP = std::string(ip);
    // Unlike a status report, this also fills a management IP that is set but empty.
    if (!d.ManagementIP || d.ManagementIP->empty()) d.ManagementIP = std::string(ip);
  });
}

// Changes the device row alone; the firmware category is not ensured here, as it is in
// UpdateDevice.
Status DeviceService::UpdateDeviceModel(std::string_view uuid, std::string_view model) {
  return Edit(*repo_, uuid, [model](Device& d) { d.Model = std::string(model); });
}

Status DeviceService::UpdateDeviceOS(std::string_view uuid, std::string_view os) {
  return Edit(*repo_, uuid, [os](Device& d) { d.OS = std::string(os); });
}

Status DeviceService::UpdateDeviceFirmwareVersion(std::string_view uuid, std::string_view version) {
  return Edit(*repo_, uuid, [version](Device& d) { d.FirmwareVersion = std::string(version); });
}

// Goes straight to the repository without loading the device first.
Status DeviceService::UpdateHealthStatus(std::string_view uuid, std::string_view health_status) {
  return repo_->UpdateHealthStatus(uuid, health_status);
}

// ---------------------------------------------------------------------------
// Monitoring and the firmware catalogue

Status DeviceService::EnsureMonitoringStatus(std::string_view uuid) {
  // The local shared_ptr keeps the store alive until this returns, even if its owner lets go of it
  // meanwhile.
  const std::shared_ptr<database::MetricsKVStore> store = metrics_store_ ? metrics_store_() : nullptr;
  if (store == nullptr) return core::Failf("metrics store is not available for device {}", uuid);
  // Under the status-record lock, so a report landing meanwhile is never overwritten.
  std::lock_guard lk(store->StatusRecordMu(uuid));
  // A record already there is left untouched, so calling this again for the same device changes
  // nothing.
  if (auto existing = store->GetMonitoringStatus(uuid); existing && existing->has_value()) return core::Ok();
  // The zeros stand for "not measured yet", which is why both status fields say "unknown".
  // last_seen holds the time of creation, not of a report.
  const nlohmann::json initial = {
      {"device_uuid", uuid},
      {"status", "unknown"},
      {"last_seen", database::FormatStatusLastSeen(core::Now())},
      {"uptime", 0},
      {"cpu_usage", 0.0},
      {"memory_usage", 0.0},
      {"disk_usage", 0.0},
      {"wifi_clients", 0},
      {"signal_strength", 0},
      {"chip_temperature", 0.0},
      {"ping_status", "unknown"},
      {"ping_rtt", 0.0},
      {"ping_loss", 0.0},
  };
  // Still under the lock, so the check above and this write act as one step for others that take
  // the same lock.
  if (auto st = store->WriteMonitoringStatus(uuid, initial); !st) {
    log_.Error("創建初始監控狀態失敗", {F("device_uuid", uuid), F("error", st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to create initial monitoring status"));
  }
  log_.Debug("已創建初始監控狀態", {F("device_uuid", uuid)});
  return core::Ok();
}

// Finds or adds the category for a model within one organization. It works through plain SQL when
// the repository is packaged and through the ORM otherwise; both paths use the same name,
// description and organization.
Status DeviceService::EnsureFirmwareCategoryForModel(std::string_view model, std::string_view organization) {
  const std::string description = fmt::format("Firmware for {} devices", model);
  if (repo_->Packaged()) {
    sql::Querier& q = db_.Sql();
    // Soft-deleted rows are left out, so a category that was deleted earlier does not stop a new
    // one from being added.
    auto count = q.QueryRow(
        "SELECT COUNT(*) FROM firmware_categories WHERE name = ? AND organization = ? AND deleted_at IS NULL",
        {model, organization});
    if (!count) return core::Fail(count.error());
    if (count->Int(0) > 0) return core::Ok();
    // One reading of the clock serves both columns, so a new row has equal created and updated
    // times.
    const core::TimePoint now = core::Now();
    auto id = core::NewUUID();
    if (!id) return core::Fail(id.error());
    auto ins = q.Exec(
        "INSERT INTO firmware_categories (id, created_at, updated_at, name, description, organization) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {*id, now, now, model, description, organization});
    if (!ins) return core::Fail(ins.error());
    return core::Ok();
  }
  auto existing = db_.First<models::FirmwareCategory>(
      orm::Where("name = ? AND organization = ?", {sql::Value(model), sql::Value(organization)}));
  if (existing) return core::Ok();
  // A missing row is the normal reason to go on. Any other error stops here, so a failed lookup
  // does not lead to a second category.
  if (!IsNotFound(existing.error())) return core::Fail(existing.error());
  models::FirmwareCategory category;
  if (auto made = core::AssignUUID(category.ID); !made) return core::Fail(made.error());
  category.Name = std::string(model);
  category.Description = description;
  category.Organization = std::string(organization);
  return db_.Create(category);
}

}  // namespace qelvar::services
