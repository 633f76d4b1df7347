/*
 * Tracks running and just-finished upgrades in memory and turns lists of them into JSON.
 * StartUpgrade has to come first for an ID: UpdatePhase, SetError and CompleteUpgrade look the
 * entry up and, when it is missing, log a warning and change nothing. Writers hold the lock
 * exclusively and readers share it, so a list that was read can be serialised later without the
 * lock. An entry leaves the map only through Cleanup, which the shared instance runs from a timer.
 */
#include "internal/services/firmware/upgrade_status.h"

#include <mutex>

#include "platform/core/json_writer.h"
#include "platform/core/timer.h"

namespace qelvar::services {
namespace {

using logger::F;
// Used both by GetRecentStatuses and by Cleanup, so an ended entry is not swept while it still
// counts as recent.
constexpr auto kRecentWindow = std::chrono::minutes(5);
// With the window above, an ended entry lingers from 5 to about 15 minutes: one that ends 4
// minutes before a sweep survives it and goes at the next, 14 minutes old.
constexpr auto kSweepEvery = std::chrono::minutes(10);

// Matches exact words, so any other phase, even an unknown one, counts as active and keeps its
// entry out of the sweep.
bool Ended(const UpgradeStatus& s) { return s.Phase == "completed" || s.Phase == "failed"; }

std::string Rfc3339(core::TimePoint t) { return core::FormatTime(t, "2006-01-02T15:04:05.999999999Z07:00"); }

}  // namespace

std::string UpgradeStatusListJson(const std::vector<UpgradeStatus>& list) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const auto& s : list) {
    w.BeginObject();
    w.Key("operation_id").String(s.OperationID).Key("device_uuid").String(s.DeviceUUID);
    w.Key("device_name").String(s.DeviceName).Key("image_id").String(s.ImageID).Key("phase").String(s.Phase);
    w.Key("progress").Int(s.Progress).Key("message").String(s.Message).Key("error_message").String(s.ErrorMessage);
    w.Key("started_at").String(Rfc3339(s.StartedAt)).Key("updated_at").String(Rfc3339(s.UpdatedAt));
    w.EndObject();
  }
  w.EndArray();
  return out;
}

UpgradeStatusManager::UpgradeStatusManager(const logger::Logger& log) : logger_(log.WithModule("upgrade_status")) {}

void UpgradeStatusManager::StartUpgrade(std::string_view operation_id, std::string_view device_uuid,
                                        std::string_view device_name, std::string_view image_id) {
  std::unique_lock lock(mu_);
  const core::TimePoint now = core::Now();
  UpgradeStatus s;
  s.OperationID = std::string(operation_id);
  s.DeviceUUID = std::string(device_uuid);
  s.DeviceName = std::string(device_name);
  s.ImageID = std::string(image_id);
  s.Phase = "queued";
  s.Message = "升级任务已创建，等待执行";
  s.StartedAt = s.UpdatedAt = now;
  // A second start with the same ID replaces the whole entry, so old progress and error text are
  // gone. The key is copied from s before the assignment moves s away.
  statuses_[s.OperationID] = std::move(s);
  logger_.Info("Upgrade status started",
               {F("operation_id", operation_id), F("device_uuid", device_uuid), F("device_name", device_name)});
}

void UpgradeStatusManager::UpdatePhase(std::string_view operation_id, std::string_view phase, int progress,
                                       std::string_view message) {
  std::unique_lock lock(mu_);
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string.
  auto it = statuses_.find(operation_id);
  if (it == statuses_.end()) {
    logger_.Warn("Attempt to update non-existent upgrade status", {F("operation_id", operation_id)});
    return;
  }
  it->second.Phase = std::string(phase);
  it->second.Progress = progress;
  it->second.Message = std::string(message);
  // A fresh time keeps the entry in the recent list for another window, whether or not the values
  // changed.
  it->second.UpdatedAt = core::Now();
  logger_.Debug("Upgrade phase updated",
                {F("operation_id", operation_id), F("phase", phase), F("progress", progress), F("message", message)});
}

void UpgradeStatusManager::SetError(std::string_view operation_id, std::string_view error_message) {
  std::unique_lock lock(mu_);
  auto it = statuses_.find(operation_id);
  if (it == statuses_.end()) {
    logger_.Warn("Attempt to set error for non-existent upgrade status", {F("operation_id", operation_id)});
    return;
  }
  it->second.Phase = "failed";
  it->second.ErrorMessage = std::string(error_message);
  // Message is left alone, so the last step reached stays readable beside the error.
  it->second.Progress = 0;
  it->second.UpdatedAt = core::Now();
  logger_.Error("Upgrade failed", {F("operation_id", operation_id), F("error", error_message)});
}

void UpgradeStatusManager::CompleteUpgrade(std::string_view operation_id) {
  std::unique_lock lock(mu_);
  auto it = statuses_.find(operation_id);
  if (it == statuses_.end()) {
    logger_.Warn("Attempt to complete non-existent upgrade status", {F("operation_id", operation_id)});
    return;
  }
  // ErrorMessage is not cleared: an entry that failed earlier and then completes still carries its
  // old error.
  it->second.Phase = "completed";
  it->second.Progress = 100;
  it->second.Message = "升级成功完成";
  it->second.UpdatedAt = core::Now();
  logger_.Info("Upgrade completed", {F("operation_id", operation_id), F("device_uuid", it->second.DeviceUUID)});
}

std::vector<UpgradeStatus> UpgradeStatusManager::GetAllActiveStatuses() const {
  std::shared_lock lock(mu_);
  std::vector<UpgradeStatus> out;
  for (const auto& [id, s] : statuses_) {
    if (!Ended(s)) out.push_back(s);
  }
  return out;
}

std::vector<UpgradeStatus> UpgradeStatusManager::GetRecentStatuses() const {
  std::shared_lock lock(mu_);
  const core::TimePoint since = core::Now() - kRecentWindow;
  std::vector<UpgradeStatus> out;
  for (const auto& [id, s] : statuses_) {
    // Strictly newer: an entry exactly five minutes old is no longer recent.
    if (s.UpdatedAt > since) out.push_back(s);
  }
  return out;
}

bool UpgradeStatusManager::HasActiveUpgrades() const {
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : statuses_) {
    if (!Ended(s)) return true;
  }
  return false;
}

size_t UpgradeStatusManager::Cleanup(core::TimePoint now) {
  std::unique_lock lock(mu_);
  size_t removed = 0;
  for (auto it = statuses_.begin(); it != statuses_.end();) {
    if (Ended(it->second) && it->second.UpdatedAt < now - kRecentWindow) {
      // erase returns the next iterator, which is why only the other branch advances; advancing
      // the erased one would be undefined.
      it = statuses_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) logger_.Info("Cleaned up ended upgrade statuses", {F("count", static_cast<int64_t>(removed))});
  return removed;
}

// The static's initialiser runs once even when threads race for the first call; a logger passed in
// later calls is ignored.
UpgradeStatusManager& GetUpgradeStatusManager(const logger::Logger& log) {
  // Never destroyed: its sweep runs until the process ends.
  static UpgradeStatusManager* board = [&log] {
    auto* b = new UpgradeStatusManager(log);
    // The timer keeps a bare pointer, which holds only because the object is never deleted.
    core::TimerThread::Shared().Every(kSweepEvery, [b] { b->Cleanup(core::Now()); });
    return b;
  }();
  return *board;
}

}  // namespace qelvar::services
