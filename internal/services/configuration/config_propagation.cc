// ConfigService: carrying a template or group change to the checksums of the
// devices it reaches. Every writer here stores the download checksum (the MD5
// of exactly what a download serves now), so agents fetch each change once.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/services/configuration/config_service.h"
#include "pkg/netjson/document.h"
#include "platform/core/json_writer.h"
#include "platform/core/worker_pool.h"

namespace qelvar::services {
namespace {

using logger::F;

// Devices rendered together before their writes: enough to keep every core
// busy, few enough that polls see refreshed devices as the change proceeds.
constexpr size_t kPropagationChunk = 64;
// The niceness of the render helpers.
constexpr int kRenderNice = 5;
// Devices whose writes share one transaction.
constexpr size_t kWritesPerCommit = 8;

void Append(std::optional<std::vector<std::string>>& list, std::string v) {
  if (!list) list.emplace();
  list->push_back(std::move(v));
}
void Append(std::optional<std::vector<SkippedDevice>>& list, SkippedDevice v) {
  if (!list) list.emplace();
  list->push_back(std::move(v));
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string BatchValidationResult::MarshalJSON() const {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("updated_count").Int(UpdatedCount);
  w.Key("skipped_count").Int(SkippedCount);
  w.Key("updated_devices");
  if (!UpdatedDevices) {
    w.Null();
  } else {
    w.BeginArray();
    for (const std::string& d : *UpdatedDevices) w.String(d);
    w.EndArray();
  }
  w.Key("skipped_devices");
  if (!SkippedDevices) {
    w.Null();
  } else {
    w.BeginArray();
    for (const SkippedDevice& d : *SkippedDevices) {
      w.BeginObject();
      w.Key("device_uuid").String(d.DeviceUUID);
      w.Key("device_name").String(d.DeviceName);
      w.Key("errors").BeginArray();
      for (const std::string& e : d.Errors) w.String(e);
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

Result<std::vector<repository::ConfigRecord>> ConfigService::getConfigsUsingTemplateViaGroups(
    std::string_view template_uuid) {
  auto groups = template_repo_->GetDeviceGroupUUIDsByTemplateUUID(template_uuid);
  if (!groups) return core::Fail(core::Wrap(groups.error(), "failed to get device groups using template"));
  std::vector<repository::ConfigRecord> out;
  for (const std::string& group : *groups) {
    auto members = template_repo_->GetDeviceUUIDsByGroupUUID(group);
    if (!members) {
      log_.Warn("Failed to get devices for group", {F("group_uuid", group), F("error", members.error())});
      continue;
    }
    // Members with direct associations of their own are kept: a change that
    // reaches them through the group must refresh them too.
    for (const std::string& device : *members) {
      auto record = config_repo_->GetByDeviceUUID(device);
      if (record) out.push_back(std::move(*record));
    }
  }
  return out;
}

Result<DownloadArchive> ConfigService::RenderAt(const models::Device& device,
                                                const repository::ConfigRepository::InputVersions* versions,
                                                const repository::ConfigRecord* read) {
  // The templates, groups and lists every device shares are read once for
  // the generation its versions show; the record is read lean when every
  // template it lists is in the set (a listed template that is missing takes
  // the full read, which reports it).
  KnownInputs known{.device = &device};
  std::optional<repository::ConfigRecord> record;
  std::shared_ptr<SharedRenderingInputs> shared = versions != nullptr ? SharedAt(versions->generation) : nullptr;
  if (shared && read != nullptr) {
    known.shared = shared.get();
    known.record = read;
  } else if (shared) {
    known.shared = shared.get();
    record = LeanRecord(*shared, device.UUID, nullptr);
  }
  if (record) known.record = &*record;
  return BuildDownloadArchive(known);
}

ConfigService::BatchOutcome ConfigService::UpdateChecksumsForTemplate(std::string_view template_uuid) {
  BatchValidationResult result;
  // The devices are read again where they are rendered.
  auto direct = config_repo_->GetConfigsByTemplateUUID(template_uuid, /*attach_devices=*/false);
  if (!direct) {
    log_.Error("Failed to get configs using template", {F("template_id", template_uuid), F("error", direct.error())});
    return {result, core::Fail(core::Wrap(direct.error(), "failed to get configs using template"))};
  }
  std::vector<repository::ConfigRecord> configs = std::move(*direct);
  auto via_groups = getConfigsUsingTemplateViaGroups(template_uuid);
  if (!via_groups) {
    log_.Warn("Failed to get group device configs using template",
              {F("template_id", template_uuid), F("error", via_groups.error())});
  } else {
    std::set<std::string> seen;
    for (const auto& c : configs) seen.insert(c.ID);
    const size_t direct_count = configs.size();
    size_t added = 0;
    for (auto& c : *via_groups) {
      if (!seen.insert(c.ID).second) continue;
      configs.push_back(std::move(c));
      ++added;
    }
    const auto total = static_cast<int64_t>(via_groups->size());
    log_.Info("Merged configs with deduplication",
              {F("template_id", template_uuid), F("direct_configs", static_cast<int64_t>(direct_count)),
               F("group_configs_total", total), F("group_configs_added", static_cast<int64_t>(added)),
               F("duplicates_removed", total - static_cast<int64_t>(added)),
               F("unique_configs", static_cast<int64_t>(configs.size()))});
  }
  if (configs.empty()) return {result, core::Ok()};

  // Archives are built on every usable core a chunk of devices at a time;
  // the chunk's writes then follow on this thread in list order, a few
  // devices to a transaction. Each device's input versions are read before
  // its rendering, so a write to its inputs meanwhile leaves the checksum
  // recorded here unverified. A device whose checksum is already verified at
  // the current versions (a poll got there first) is not rendered again: that
  // checksum is the download's.
  struct Rendered {
    Result<models::Device> device = core::Fail("not read");
    std::optional<repository::ConfigRepository::InputVersions> versions;
    std::optional<std::string> verified;  // the stored checksum, verified now
    std::optional<Result<DownloadArchive>> download;
    // The writes' outcomes, logged after the chunk's transaction.
    std::optional<Status> config_written;
    std::optional<Status> status_written;
  };
  const auto checksum_of = [](const Rendered& r) -> const std::string& {
    return r.verified ? *r.verified : (*r.download)->checksum;
  };
  const auto renderable = [](const Rendered& r) { return r.device && (r.verified || r.download->has_value()); };
  const size_t workers = std::max<size_t>(1, core::UsableCores());
  std::vector<Rendered> chunk;
  for (size_t first = 0; first < configs.size(); first += kPropagationChunk) {
    const size_t count = std::min(kPropagationChunk, configs.size() - first);
    chunk.assign(count, Rendered{});
    std::atomic<size_t> next{0};
    auto render = [&] {
      for (size_t i; (i = next.fetch_add(1)) < count;) {
        Rendered& r = chunk[i];
        const repository::ConfigRecord& record = configs[first + i];
        if (auto state = config_repo_->GetChecksumState(record.DeviceUUID, Fingerprint())) {
          r.versions = state->versions;
          if (state->verified && !state->checksum.empty() && !IsFallbackChecksum(state->checksum)) {
            r.verified = std::move(state->checksum);
          }
        }
        r.device = device_repo_->GetByUUID(record.DeviceUUID);
        // The download's own pipeline gathers every layer, so what is
        // compared and stored is what the agent will fetch.
        if (!r.device || r.verified) continue;
        try {
          r.download = RenderAt(*r.device, r.versions ? &*r.versions : nullptr);
        } catch (const std::exception& e) {
          // Nothing may escape a helper thread; the device is reported as failed.
          r.download = core::Failf("failed to build the archive: {}", e.what());
        }
      }
    };
    {
      // The renders yield to request threads (agent polls above all): they
      // run on helpers of their own at a lower priority, never on this one.
      std::vector<std::jthread> helpers;
      for (size_t t = 0; t < std::min(workers, count); ++t) {
        helpers.emplace_back([&] {
          (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kRenderNice);
          render();
        });
      }
    }
    // A few devices' writes share one commit: the writer lock is taken once
    // for them, and what the polls read moves once. Few, since a poll that
    // must store a checksum waits for the lock meanwhile.
    const auto write = [&](size_t from, size_t to, repository::ConfigRepository& config_repo,
                           repository::DeviceRepository& device_repo) -> Status {
      for (size_t i = from; i < to; ++i) {
        Rendered& r = chunk[i];
        r.config_written.reset();
        r.status_written.reset();
        if (!renderable(r)) continue;
        const std::string& checksum = checksum_of(r);
        repository::ConfigRecord record = configs[first + i];
        if (checksum == record.Checksum) {
          if (r.versions && !r.verified) RecordVerified(record.DeviceUUID, checksum, *r.versions, config_repo);
          continue;
        }
        record.Checksum = checksum;
        record.Status = std::string(models::kConfigPending);
        record.Version += 1;
        r.config_written = config_repo.Update(record);
        if (!*r.config_written) continue;
        if (r.versions && !r.verified) RecordVerified(record.DeviceUUID, checksum, *r.versions, config_repo);
        r.status_written = device_repo.UpdateConfigStatus(record.DeviceUUID, models::kConfigPending);
      }
      return core::Ok();
    };
    for (size_t from = 0; from < count; from += kWritesPerCommit) {
      const size_t to = std::min(count, from + kWritesPerCommit);
      Status tx = device_repo_->DB().Transaction([&](orm::DB& session) -> Status {
        repository::ConfigRepository config_repo(session, {.packaged = config_repo_->Packaged()});
        repository::DeviceRepository device_repo(session, {.packaged = device_repo_->Packaged()});
        return write(from, to, config_repo, device_repo);
      });
      // Nothing of a failed transaction stands: the writes go one by one.
      if (!tx) (void)write(from, to, *config_repo_, *device_repo_);
    }
    for (size_t i = 0; i < count; ++i) {
      repository::ConfigRecord& record = configs[first + i];
      Rendered& r = chunk[i];
      if (!r.device) {
        log_.Error("Failed to get device", {F("device_uuid", record.DeviceUUID), F("error", r.device.error())});
        continue;
      }
      const models::Device& device = *r.device;
      if (!r.verified && !r.download->has_value()) {
        const core::Error& error = r.download->error();
        const bool generation = core::Is(error, kNoEffectiveConfiguration);
        log_.Error(generation ? "Failed to generate final config" : "Failed to calculate tar.gz checksum",
                   {F("device_uuid", device.UUID), F("error", error)});
        continue;
      }
      const std::string& checksum = checksum_of(r);
      const bool changed = checksum != record.Checksum;
      log_.Info("Device processed for validation",
                {F("device_uuid", device.UUID), F("device_name", device.Name), F("old_checksum", record.Checksum),
                 F("new_checksum", checksum), F("checksum_changed", changed)});
      if (!changed) {
        log_.Info("Device config already up-to-date, skipping update",
                  {F("device_uuid", device.UUID), F("device_name", device.Name)});
        result.SkippedCount++;
        Append(result.SkippedDevices, SkippedDevice{device.UUID, device.Name, {"Configuration already up-to-date"}});
        continue;
      }
      if (!*r.config_written) {
        log_.Error("Failed to update config", {F("device_uuid", device.UUID), F("error", r.config_written->error())});
        continue;
      }
      if (!*r.status_written) {
        log_.Warn("Failed to update device config_status",
                  {F("device_uuid", device.UUID), F("error", r.status_written->error())});
      }
      log_.Info("Device config status updated to pending after template change",
                {F("device_uuid", device.UUID), F("device_name", device.Name), F("template_id", template_uuid)});
      result.UpdatedCount++;
      Append(result.UpdatedDevices, device.UUID);
    }
  }
  log_.Info("UpdateChecksumsForTemplate completed",
            {F("template_id", template_uuid), F("updated_count", result.UpdatedCount),
             F("skipped_count", result.SkippedCount)});
  return {result, core::Ok()};
}

ConfigService::BatchOutcome ConfigService::UpdateChecksumsForDevicesInGroup(std::string_view group_uuid) {
  log_.Info("開始更新群組設備的校驗和", {F("group_uuid", group_uuid)});
  BatchValidationResult result;
  result.UpdatedDevices.emplace();
  result.SkippedDevices.emplace();
  auto devices = device_repo_->GetDevicesByGroupUUID(group_uuid);
  if (!devices) {
    log_.Error("無法獲取群組設備", {F("group_uuid", group_uuid), F("error", devices.error())});
    return {result, core::Fail(core::Wrap(devices.error(), "failed to get devices in group"))};
  }
  if (devices->empty()) {
    log_.Info("群組沒有設備", {F("group_uuid", group_uuid)});
    return {result, core::Ok()};
  }
  for (const models::Device& device : *devices) {
    auto config = getDeviceConfiguration(device.UUID, /*read_only=*/false);
    if (!config) {
      log_.Warn("獲取設備配置失敗", {F("device_uuid", device.UUID), F("error", config.error())});
      result.SkippedCount++;
      result.SkippedDevices->push_back({device.UUID, device.Name, {config.error().What()}});
      continue;
    }
    result.UpdatedCount++;
    result.UpdatedDevices->push_back(device.UUID);
    log_.Info("設備配置驗證已處理", {F("device_uuid", device.UUID), F("device_name", device.Name),
                                     F("config_status", config->Status), F("current_total", result.UpdatedCount)});
  }
  log_.Info("群組設備校驗和更新完成", {F("group_uuid", group_uuid), F("updated_count", result.UpdatedCount),
                                       F("skipped_count", result.SkippedCount)});
  return {result, core::Ok()};
}

ConfigService::BatchOutcome ConfigService::RebuildDeviceConfiguration(const std::vector<std::string>& device_uuids,
                                                                      std::string_view reason) {
  log_.Info("開始重建設備配置", {F("device_count", static_cast<int64_t>(device_uuids.size())), F("reason", reason)});
  BatchValidationResult result;
  std::vector<std::string> failures;
  for (const std::string& uuid : device_uuids) {
    if (auto st = rebuildSingleDeviceConfiguration(uuid, reason); !st) {
      failures.push_back(fmt::format("device {}: {}", uuid, st.error().What()));
      log_.Error("重建設備配置失敗", {F("device_uuid", uuid), F("error", st.error().What())});
      continue;
    }
    Append(result.UpdatedDevices, uuid);
    log_.Debug("重建設備配置成功", {F("device_uuid", uuid)});
  }
  result.UpdatedCount = static_cast<int>(device_uuids.size() - failures.size());
  result.SkippedCount = static_cast<int>(failures.size());
  log_.Info("設備配置重建完成", {F("total", static_cast<int64_t>(device_uuids.size())),
                                 F("success", result.UpdatedCount), F("errors", result.SkippedCount)});
  if (failures.empty()) return {result, core::Ok()};
  return {result, core::Failf("failed to rebuild {}/{} devices: {}", failures.size(), device_uuids.size(),
                              Join(failures, "; "))};
}

Status ConfigService::rebuildSingleDeviceConfiguration(std::string_view device_uuid, std::string_view reason) {
  auto device = device_repo_->GetByUUID(device_uuid);
  if (!device) return core::Fail(core::Wrap(device.error(), "device not found"));
  auto record = config_repo_->GetByDeviceUUID(device_uuid);
  if (!record) {
    log_.Debug("設備沒有配置，跳過", {F("device_uuid", device_uuid)});
    return core::Ok();
  }
  if (!record->Context.empty() && record->Context.text() != "null") {
    auto parsed = netjson::ParseDocument(record->Context.text());
    if (!parsed || !parsed->is_object()) {
      log_.Warn("解析配置上下文失敗",
                {F("device_uuid", device_uuid),
                 F("error", parsed ? std::string("context is not a JSON object") : parsed.error().What())});
    }
  }
  // The archive a download serves now; its checksum is what agents compare.
  auto download = BuildDownloadArchive(device_uuid, device->Name);
  if (!download) {
    if (core::Is(download.error(), kNoEffectiveConfiguration)) {
      return core::Fail(core::Wrap(download.error(), "failed to generate final configuration"));
    }
    return core::Fail(core::Wrap(download.error(), "failed to calculate checksum"));
  }
  if (download->checksum == record->Checksum) {
    log_.Debug("配置校驗和未改變，跳過更新", {F("device_uuid", device_uuid), F("checksum", download->checksum)});
    return core::Ok();
  }
  const std::string old_checksum = record->Checksum;
  record->Checksum = download->checksum;
  record->Status = std::string(models::kConfigPending);
  record->Version += 1;
  if (auto st = config_repo_->CreateOrUpdate(*record); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to save config"));
  }
  if (auto st = config_repo_->SaveConfigHistoryWithTarGz(*record, "system", fmt::format("Auto-rebuild: {}", reason),
                                                         download->archive);
      !st) {
    log_.Warn("保存配置歷史失敗（非致命錯誤）", {F("device_uuid", device_uuid), F("error", st.error())});
  }
  device->Config.Status = std::string(models::kConfigPending);
  device->Config.ErrorReason.clear();
  if (auto st = device_repo_->Update(*device); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to update device config status"));
  }
  log_.Info("設備配置重建成功", {F("device_uuid", device_uuid), F("old_checksum", old_checksum),
                                 F("new_checksum", download->checksum), F("version", record->Version)});
  return core::Ok();
}

}  // namespace qelvar::services
