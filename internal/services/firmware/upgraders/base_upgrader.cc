// BaseUpgrader: the progress pair, the cancelled flag and the operation's
// progress and log lines, all behind one lock per upgrader; the operation
// record has its own lock, taken after ours.
#include "internal/services/firmware/upgraders/upgrader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/logger/module_logger.h"
#include "platform/core/fd.h"

namespace qelvar::upgraders {

using logger::F;

// Copies the stream to fd in chunks of up to 64 KiB and hands each chunk to digest before writing
// it, so both see the same bytes in the same order. A 150 KiB image passes as 64, 64 and 22 KiB.
// After a write error digest has seen a chunk that r.bytes does not count, so the result is only
// meaningful when both error strings are empty.
CopyResult CopyToFile(std::istream& in, int fd, const std::function<void(std::string_view)>& digest) {
  CopyResult r;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize n = in.gcount();
    if (n > 0) {
      digest(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (const int err = core::WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n))); err != 0) {
        r.write_error = std::strerror(err);
        return r;
      }
      r.bytes += n;
    }
    // A short last read sets the fail bit along with end-of-file, so the stream is tested only
    // after its bytes were handled. Failing without end-of-file is a real read error; an empty
    // stream ends here with zero bytes and no error.
    if (!in) {
      if (!in.eof()) r.read_error = "read error";
      return r;
    }
  }
}

// Built on first use and shared by all upgraders; initialisation of the local static is
// thread-safe.
const logger::Logger& UpgraderLogger() {
  static const logger::Logger log = logger::NewModuleLogger({.module = "base_upgrader",
                                                             .rate_interval = std::chrono::seconds(1),
                                                             .rate_burst = 20,
                                                             .sensitive = {"operation", "progress", "device"}});
  return log;
}

// Only the operation's lock is needed: no other thread can reach this object yet, but the record
// may already be shared.
BaseUpgrader::BaseUpgrader(OperationRef operation) : operation_(std::move(operation)) {
  if (operation_) {
    std::lock_guard<std::mutex> lock(operation_->mu);
    UpgraderLogger().Info("Upgrader created",
                          {F("operation_id", operation_->op.ID), F("device_uuid", operation_->op.DeviceUUID),
                           F("initial_progress", 0), F("initial_message", "Initializing")});
  }
}

// Swaps the operation and restarts the progress pair. The cancelled flag is left as it is, so a
// cancel that came before the reset still counts.
void BaseUpgrader::Reset(OperationRef operation) {
  std::lock_guard<std::mutex> lock(mu_);
  operation_ = std::move(operation);
  progress_ = 0;
  message_ = "Initializing";
}

OperationRef BaseUpgrader::Operation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return operation_;
}

std::pair<int, std::string> BaseUpgrader::GetProgress() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {progress_, message_};
}

core::Status BaseUpgrader::Cancel() {
  // Raised before waiting for the lock, so a cancel takes effect even while another call holds it.
  // The rest only reports: the operation's status is not changed here.
  cancelled_.store(true);
  std::lock_guard<std::mutex> lock(mu_);
  std::string id, device;
  if (operation_) {
    std::lock_guard<std::mutex> op_lock(operation_->mu);
    id = operation_->op.ID;
    device = operation_->op.DeviceUUID;
  }
  UpgraderLogger().Warn("Upgrade operation cancelled", {F("operation_id", id), F("device_uuid", device),
                                                        F("progress", progress_), F("message", message_)});
  UpgraderLogger().Audit("升級操作取消", {F("operation", "upgrade_cancelled"), F("operation_id", id),
                                          F("device_uuid", device), F("progress_at_cancel", progress_)});
  return core::Ok();
}

// Sets the upgrader's own pair and mirrors it into the operation under both locks, so the record,
// its log line and the pair agree. The caller must hold neither lock.
void BaseUpgrader::SetProgress(int progress, std::string message) {
  std::lock_guard<std::mutex> lock(mu_);
  const int old_progress = progress_;
  // Moved out before message_ is overwritten, so the comparison below still has the old text.
  const std::string old_message = std::move(message_);
  progress_ = progress;
  message_ = std::move(message);
  std::string id, device;
  if (operation_) {
    std::lock_guard<std::mutex> op_lock(operation_->mu);
    id = operation_->op.ID;
    device = operation_->op.DeviceUUID;
    operation_->op.Progress = progress;
    // Appended on each call, even when nothing changed, for example "[5%] Connecting to device";
    // the logger line below is written only on a change.
    operation_->op.AppendLog(fmt::format("[{}%] {}", progress, message_));
  }
  const logger::Logger& log = UpgraderLogger();
  if (old_progress != progress || old_message != message_) {
    log.Info("Upgrade progress changed",
             {F("operation_id", id), F("device_uuid", device), F("old_progress", old_progress),
              F("new_progress", progress), F("old_message", old_message), F("new_message", message_)});
  }
  if (!operation_) return;
  if (progress == 0) {
    log.Info("Upgrade started", {F("operation_id", id), F("device_uuid", device)});
  } else if (progress == 100) {
    // These milestones match exact values: a step from 20 to 30 logs no key point, and repeating
    // 100 logs completion again.
    log.Info("Upgrade completed", {F("operation_id", id), F("device_uuid", device)});
  } else if (progress == 25 || progress == 50 || progress == 75) {
    log.Info("Upgrade key progress point",
             {F("operation_id", id), F("device_uuid", device), F("progress", progress), F("message", message_)});
  }
}

// Changes the status and its timestamps under both locks, taken in the same order as in
// SetProgress; the opposite order could deadlock.
core::Status BaseUpgrader::UpdateOperationStatus(std::string_view status) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!operation_) return core::Fail("no operation attached");
  std::lock_guard<std::mutex> op_lock(operation_->mu);
  models::UpgradeOperation& op = operation_->op;
  const std::string old = op.Status;
  op.Status = std::string(status);
  // The first start time is kept when the status is set again, while CompletedAt below moves with
  // each success or failure.
  if (status == models::kUpgradeInProgress && !op.StartedAt) op.StartedAt = core::Now();
  if (status == models::kUpgradeSuccess || status == models::kUpgradeFailed) op.CompletedAt = core::Now();
  const logger::Logger& log = UpgraderLogger();
  log.Info("Upgrade operation status changed",
           {F("operation_id", op.ID), F("device_uuid", op.DeviceUUID), F("old_status", old), F("new_status", status),
            F("progress", op.Progress)});
  // Only start, success and failure reach the audit log; any other status leaves just the Info
  // line above.
  if (status == models::kUpgradeInProgress) {
    log.Audit("升級操作開始",
              {F("operation", "upgrade_started"), F("operation_id", op.ID), F("device_uuid", op.DeviceUUID)});
  } else if (status == models::kUpgradeSuccess) {
    log.Audit("升級操作成功",
              {F("operation", "upgrade_success"), F("operation_id", op.ID), F("device_uuid", op.DeviceUUID)});
  } else if (status == models::kUpgradeFailed) {
    log.Audit("升級操作失敗", {F("operation", "upgrade_failed"), F("operation_id", op.ID),
                               F("device_uuid", op.DeviceUUID), F("progress_at_failure", op.Progress)});
  }
  return core::Ok();
}

}  // namespace qelvar::upgraders
