// The upgrade road: RunContext, the upgrader selection, the simulated
// upgrader, the execution of one run and the queue that runs the jobs.
#include <fmt/format.h>

#include <fcntl.h>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <nlohmann/json.hpp>

#include "internal/services/common/common.h"
#include "internal/services/credentials/credentials.h"
#include "internal/services/devices/devices.h"
#include "internal/services/firmware/firmware_upgrade_service.h"
#include "internal/services/firmware/upgrade_status.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/time.h"

namespace qelvar::services {
namespace {

using namespace std::chrono_literals;
using core::Fail;
using core::Status;
using logger::F;
using Clock = std::chrono::steady_clock;

using core::MillisSince;

// An empty part counts as contained, since find then returns position 0. The match is
// case-sensitive.
bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The function-local static builds the logger on the first call, and C++ makes that initialisation
// thread-safe. The reference stays valid for later callers, and each queue constructor copies or
// binds from this one object.
const logger::Logger& QueueLogger() {
  static const logger::Logger log = logger::NewModuleLogger({.module = "upgrade_queue",
                                                             .rate_interval = std::chrono::seconds(1),
                                                             .rate_burst = 25,
                                                             .sensitive = {"operation", "device", "firmware"}});
  return log;
}

// The device and its deps as the upgraders see them.
class DeviceServiceWrapper : public upgraders::DeviceService {
 public:
  // service must not be null, because GetByUUID dereferences it without a check.
  // GetUpgraderForDevice builds a wrapper only when it has a device service.
  explicit DeviceServiceWrapper(std::shared_ptr<services::DeviceService> service) : service_(std::move(service)) {}
  core::Result<models::Device> GetByUUID(std::string_view uuid) override { return service_->GetDevice(uuid); }

 private:
  std::shared_ptr<services::DeviceService> service_;
};

// Tells whether RecordFlashStart has marked this operation. The caller holds the operation's
// mutex, since Details can change while an upgrader runs. ProcessJob uses the answer to rule out a
// second run.
bool FlashSent(const models::UpgradeOperation& op) {
  return op.Details.has_value() && op.Details.get().contains("flash_sent_at");
}

}  // namespace

// ---------------------------------------------------------------------------
// RunContext

void RunContext::Cancel() {
  // Cancelling is final: no method here sets cancelled_ back. Setting the flag under mu_ means a
  // thread in WaitFor either sees it before it sleeps or gets the wake-up. Repeated calls are
  // harmless.
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

// Derived from Err, so the two cannot disagree about what ends a run: an empty string means it may
// go on.
bool RunContext::Done() const { return !Err().empty(); }

// The cancel is tested before the deadline, so a run that was cancelled and has also run out of
// time reports the cancel. Without a deadline only Cancel can end the context.
std::string RunContext::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancelled_) return "context canceled";
  if (deadline_ && Clock::now() >= *deadline_) return "context deadline exceeded";
  return {};
}

// Sleeps for d, but no longer than the deadline allows, and returns true when the context is over.
// With d of 10 s and a deadline 4 s away it wakes after about 4 s and returns true; a full,
// undisturbed wait returns false.
bool RunContext::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  auto until = Clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  cv_.wait_until(lock, until, [this] { return cancelled_; });
  // Done takes mu_ again through Err, and std::mutex is not recursive, so the lock has to be
  // released first.
  lock.unlock();
  return Done();
}

// ---------------------------------------------------------------------------
// Simulated upgrader and selection

Status MockUpgrader::Upgrade(OperationRef operation, std::istream&) {
  // Walks through fixed progress steps with a pause of step_ after each, reading nothing from the
  // image stream. A full run therefore takes about five times step_.
  base_.Reset(std::move(operation));
  const std::pair<int, const char*> steps[] = {{10, "Starting upgrade process"},
                                               {30, "Uploading firmware"},
                                               {50, "Verifying firmware"},
                                               {70, "Installing firmware"},
                                               {90, "Rebooting device"}};
  for (const auto& [p, m] : steps) {
    base_.SetProgress(p, m);
    std::this_thread::sleep_for(step_);
    // Checked after the pause, so a cancel during a step ends the run before the next step is
    // reported. After the last step it also keeps 100 from being reported for a cancelled run.
    if (base_.IsCancelled()) return Fail("upgrade cancelled");
  }
  base_.SetProgress(100, "Upgrade completed");
  return core::Ok();
}

// Picks the simulated upgrader or builds an OpenWrt upgrader over SSH with the first usable key.
// Errors come back as results: no management IP, a failed credential listing, or no active SSH
// credential with a readable key. A null credentials service ends in the last of these.
core::Result<std::unique_ptr<upgraders::FirmwareUpgrader>> GetUpgraderForDevice(
    const OperationRef& operation, const models::Device& device, CredentialService* credentials,
    std::shared_ptr<DeviceService> devices, const logger::Logger& log, std::chrono::milliseconds mock_step) {
  // This comes before the management IP check, so a device chosen by its model gets the simulated
  // upgrader even with no IP set.
  if ((device.ManagementIP && *device.ManagementIP == "127.0.0.1") || device.Model == "Brevanti KX900") {
    return std::unique_ptr<upgraders::FirmwareUpgrader>(std::make_unique<MockUpgrader>(mock_step));
  }
  if (!device.ManagementIP || device.ManagementIP->empty()) {
    return core::Failf("device {} has no management IP configured", device.Name);
  }
  std::optional<models::AccessCredential> chosen;
  if (credentials != nullptr) {
    // Only the first page of ten is looked at; a usable SSH key beyond it is not found. The
    // listing serves to filter by type and state, and the key itself is fetched for each candidate
    // below.
    auto page = credentials->ListCredentials(1, 10);
    if (!page) return Fail(core::Wrap(page.error(), "failed to list credentials"));
    std::fputs(fmt::format("Found {} credentials for firmware upgrade\n", page->credentials.size()).c_str(), stdout);
    for (const auto& c : page->credentials) {
      if (c.Type != "ssh" || !c.IsActive) {
        std::fputs(fmt::format("Skipping credential {} (type {}, active {})\n", c.Name, c.Type, c.IsActive).c_str(),
                   stdout);
        continue;
      }
      auto clear = credentials->GetCredential(c.ID);
      // A failed fetch, an empty key and the masked text "[ENCRYPTED]" all count as no key. The
      // loop moves on instead of failing, so one unreadable credential does not block a good one
      // after it.
      if (!clear || clear->PrivateKey.empty() || clear->PrivateKey == "[ENCRYPTED]") {
        std::fputs(fmt::format("Credential {} has no usable key, trying the next\n", c.Name).c_str(), stdout);
        continue;
      }
      std::fputs(fmt::format("Using credential {} for firmware upgrade\n", c.Name).c_str(), stdout);
      // Taken from the fetched record rather than the listed one, because the fetched record is
      // the one whose key was just checked. The first match wins and the listing order decides.
      chosen = std::move(*clear);
      break;
    }
    std::fflush(stdout);
  }
  if (!chosen) {
    return Fail(
        "firmware upgrade requires SSH private key authentication, but no active SSH credential found. Please ensure "
        "there is an active SSH credential configured in Access Credentials");
  }
  // Read for each new upgrader, so the limits are those in force when this run starts and not when
  // the queue was created.
  const DeviceCommandSettings settings = GetDeviceCommandSettings();
  upgraders::SSHLimits limits;
  limits.handshake = settings.ssh_handshake_timeout;
  limits.command = settings.ssh_command_timeout;
  limits.keepalive = settings.ssh_keepalive_interval;
  auto conn = std::make_unique<upgraders::SSHConnection>(log, *device.ManagementIP, 22, chosen->Username, "",
                                                         chosen->PrivateKey, std::chrono::seconds(30),
                                                         DeviceHostKeyCheck(device.UUID), limits);
  std::shared_ptr<upgraders::DeviceService> wrapper;
  // The wrapper stays null when there is no device service, because a wrapper around a null
  // pointer would crash in GetByUUID.
  if (devices) wrapper = std::make_shared<DeviceServiceWrapper>(std::move(devices));
  return std::unique_ptr<upgraders::FirmwareUpgrader>(
      std::make_unique<upgraders::OpenWrtUpgrader>(operation, std::move(conn), device, std::move(wrapper)));
}

// ---------------------------------------------------------------------------
// Execution

bool FirmwareUpgradeService::shouldLogProgress(std::string_view operation_id, int progress) {
  // Thins out progress updates per operation. An update is held back only if it is below 100, less
  // than 5 points above the last accepted one and less than 3 s after it. After an accepted 40, a
  // 43 one second later returns false, while 45, or 43 after three seconds, returns true. The
  // first update of an operation passes.
  const auto now = Clock::now();
  {
    // The common refusal needs only a shared lock, so progress checks of different operations do
    // not block each other.
    std::shared_lock lock(sampler_mu_);
    auto it = sampler_.find(operation_id);
    if (it != sampler_.end() && progress < 100 && progress - it->second.first < 5 && now - it->second.second < 3s) {
      return false;
    }
  }
  std::unique_lock lock(sampler_mu_);
  // Only accepted updates move the reference point. Recording refused ones too would let slow,
  // steady progress of one point at a time be held back without end.
  sampler_[std::string(operation_id)] = {progress, now};
  return true;
}

// Builds one UPDATE whose columns depend on the arguments, and takes the database handle so that
// it can run alone or inside the transaction of MoveToInProgress. The result tells whether the
// statement ran, not whether a row matched.
bool FirmwareUpgradeService::WriteStatus(orm::DB& db, const models::UpgradeOperation& op, bool set_started,
                                         bool set_completed, core::TimePoint now) {
  std::string set = "status = ?, log = ?, progress = ?";
  std::vector<sql::Value> args = {op.Status, op.Log, op.Progress};
  // Empty details are left out of the statement, so a status update without them does not wipe
  // what the row already holds.
  if (op.Details.has_value() && !op.Details.get().empty()) {
    set += ", details = ?";
    args.emplace_back(sql::Blob{op.Details.Encode()});
  }
  if (set_started) {
    set += ", started_at = ?";
    args.emplace_back(now);
  }
  if (set_completed) {
    set += ", completed_at = ?";
    args.emplace_back(now);
  }
  // Placeholders are bound by position, so values must be appended in the order their columns join
  // the text, with updated_at and the id last.
  args.emplace_back(now);
  args.emplace_back(op.ID);
  auto r = db.Exec("UPDATE upgrade_operations SET " + set + ", updated_at = ? WHERE id = ?", args);
  return r.has_value();
}

// Changes the operation in memory, then logs, stores and broadcasts from a snapshot. Taking the
// copy under the mutex lets the slow database and hub work run without blocking the upgrade thread
// or a cancel. The caller must not hold operation->mu, since it is locked here.
void FirmwareUpgradeService::updateOperationStatus(const OperationRef& operation, std::string_view status,
                                                   std::string_view message) {
  const core::TimePoint now = core::Now();
  models::UpgradeOperation snapshot;
  bool set_started = false;
  bool set_completed = false;
  {
    std::lock_guard<std::mutex> lock(operation->mu);
    models::UpgradeOperation& op = operation->op;
    op.AppendLog(message);
    op.Status = std::string(status);
    // Set once, so later progress updates and retries keep the time of the first start. The flag
    // makes WriteStatus touch started_at only on that occasion.
    if (status == models::kUpgradeInProgress && !op.StartedAt) {
      op.StartedAt = now;
      set_started = true;
    }
    // Everything except pending and in progress counts as final, so "unverified" also gets a
    // completion time.
    if (status != models::kUpgradeInProgress && status != models::kUpgradePending) {
      op.CompletedAt = now;
      set_completed = true;
    }
    snapshot = op;
  }
  if (set_completed) {
    // A final status ends the sampling, so the entry is dropped. The map does not grow with
    // finished operations, and a later run of the same id starts with a fresh reference point.
    std::unique_lock lock(sampler_mu_);
    sampler_.erase(snapshot.ID);
  }
  const std::string id = snapshot.ID;
  if (status == models::kUpgradeFailed) {
    logger_.Error("升級操作失敗", {F("error", message), F("operation_id", id), F("device_uuid", snapshot.DeviceUUID),
                                   F("progress", snapshot.Progress), F("operation", "firmware_upgrade")});
    logger_.Audit("韌體升級失敗", {F("operation_id", id), F("device_uuid", snapshot.DeviceUUID),
                                   F("action", "upgrade_failed"), F("error", message)});
  } else if (status == models::kUpgradeSuccess) {
    logger_.Info("升級操作成功", {F("operation_id", id), F("progress", snapshot.Progress), F("message", message)});
    logger_.Audit("韌體升級完成", {F("operation_id", id), F("device_uuid", snapshot.DeviceUUID),
                                   F("action", "upgrade_completed"), F("final_status", "success")});
  } else if (status == models::kUpgradeAborted) {
    logger_.Warn("升級操作被取消", {F("operation_id", id), F("device_uuid", snapshot.DeviceUUID),
                                    F("progress", snapshot.Progress), F("operation", "firmware_upgrade")});
  } else if (status == models::kUpgradeInProgress) {
    // Zero progress is logged as the start at info level; later updates go to debug to keep the
    // normal log short.
    if (snapshot.Progress == 0) {
      logger_.Info("升級操作開始", {F("operation_id", id), F("progress", 0), F("message", message)});
    } else {
      logger_.Debug("升級進度更新", {F("operation_id", id), F("progress", snapshot.Progress), F("message", message)});
    }
  }
  WriteStatus(db_, snapshot, set_started, set_completed, now);  // a failed write changes nothing else

  if (auto hub = GlobalWebSocketHub()) {
    UpgradeProgressMessage m;
    // A status without a case of its own, such as "unverified", goes out as "upgrade_progress";
    // clients can tell it apart by the Status field.
    m.Type = status == models::kUpgradeSuccess   ? "upgrade_completed"
             : status == models::kUpgradeFailed  ? "upgrade_failed"
             : status == models::kUpgradeAborted ? "upgrade_cancelled"
                                                 : "upgrade_progress";
    m.OperationID = id;
    m.DeviceUUID = snapshot.DeviceUUID;
    m.Progress = snapshot.Progress;
    m.Status = std::string(status);
    m.Message = std::string(message);
    m.Timestamp = now;
    hub->SendUpgradeProgress(m);
  }
}

// Claims the device for this operation. The new state is prepared on a copy, stored in a
// transaction, and put into the shared operation only after the commit, so a refused or failed
// claim leaves the operation in memory as it was.
Status FirmwareUpgradeService::MoveToInProgress(const OperationRef& operation) {
  const core::TimePoint now = core::Now();
  models::UpgradeOperation snapshot;
  bool set_started = false;
  {
    std::lock_guard<std::mutex> lock(operation->mu);
    snapshot = operation->op;
  }
  snapshot.AppendLog("Starting upgrade");
  snapshot.Status = std::string(models::kUpgradeInProgress);
  if (!snapshot.StartedAt) {
    snapshot.StartedAt = now;
    set_started = true;
  }
  // The check and the move in one write transaction: two runs of one device
  // never both pass it.
  Status st = db_.Transaction([&](orm::DB& tx) -> Status {
    // The operation's own id is excluded because on a retry its row can still be in progress from
    // the last run; counting it would make the operation block itself.
    auto n = tx.QueryRow(
        "SELECT COUNT(*) FROM upgrade_operations WHERE device_uuid = ? AND status = ? AND id != ? AND deleted_at IS "
        "NULL",
        {snapshot.DeviceUUID, models::kUpgradeInProgress, snapshot.ID});
    if (!n) return Fail(core::Wrap(n.error(), "failed to check existing operations"));
    if ((*n).Int(0) > 0) return Fail("another upgrade operation is already in progress for this device");
    if (!WriteStatus(tx, snapshot, set_started, false, now)) return Fail("failed to store the operation status");
    return core::Ok();
  });
  if (!st) return st;
  {
    // Only the three changed fields are copied back. Assigning the whole snapshot could overwrite
    // a change another thread made to the operation during the transaction.
    std::lock_guard<std::mutex> lock(operation->mu);
    operation->op.Log = snapshot.Log;
    operation->op.Status = snapshot.Status;
    operation->op.StartedAt = snapshot.StartedAt;
  }
  logger_.Info("升級操作開始",
               {F("operation_id", snapshot.ID), F("progress", snapshot.Progress), F("message", "Starting upgrade")});
  if (auto hub = GlobalWebSocketHub()) {
    UpgradeProgressMessage m;
    m.Type = "upgrade_progress";
    m.OperationID = snapshot.ID;
    m.DeviceUUID = snapshot.DeviceUUID;
    m.Progress = snapshot.Progress;
    m.Status = snapshot.Status;
    m.Message = "Starting upgrade";
    m.Timestamp = now;
    hub->SendUpgradeProgress(m);
  }
  return core::Ok();
}

// Stores the moment of the flash in the operation's details. It is handed to the OpenWrt upgrader
// as its flash recorder, and FlashSent later looks for the same key. The encoded text is copied
// under the mutex so that the database write can run without it.
Status FirmwareUpgradeService::RecordFlashStart(const OperationRef& operation) {
  std::string id, details;
  {
    std::lock_guard<std::mutex> lock(operation->mu);
    operation->op.Details.mutable_get()["flash_sent_at"] = core::FormatTime(core::Now(), core::kRFC3339Nano);
    id = operation->op.ID;
    details = operation->op.Details.Encode();
  }
  auto r = db_.Exec("UPDATE upgrade_operations SET details = ?, updated_at = ? WHERE id = ?",
                    {sql::Blob{details}, core::Now(), id});
  if (!r) return Fail(r.error());
  // An UPDATE that matches no row still succeeds in SQL, so the row count is checked to be sure
  // the marker was really stored.
  if (r->rows_affected == 0) return Fail("operation row not found");
  return core::Ok();
}

// Best effort: the caller gets no result, so a failure here does not turn a finished upgrade into
// a failed one.
void FirmwareUpgradeService::updateDeviceFirmwareStatus(std::string_view device_uuid, std::string_view image_id,
                                                        bool installed) {
  auto r = db_.Exec("UPDATE device_firmwares SET installed = ? WHERE device_uuid = ? AND image_id = ?",
                    {installed, device_uuid, image_id});
  if (!r && logger::IsPackaged()) logger_.Error("Failed to update device firmware status", {logger::Err(r.error())});
}

// Runs one attempt from start to end: waits for an earlier upgrader, builds a new one, claims the
// device, starts the upgrade on its own thread and polls it. It stores success or "unverified"
// itself. Failures are only returned, because ProcessJob decides whether to retry or store a final
// failure.
Status FirmwareUpgradeService::executeUpgradeWithContext(RunContext& ctx, const OperationRef& operation,
                                                         const std::string& image_path) {
  std::string id;
  std::optional<models::Device> device;
  {
    std::lock_guard<std::mutex> lock(operation->mu);
    id = operation->op.ID;
    device = operation->op.Device;
  }
  // A new run of an operation waits until the upgrader of its last run is done.
  std::shared_future<void> previous;
  {
    // The future is copied out so that the wait happens without tasks_mu_. A cancelled run returns
    // while its upgrader thread may still be working, and two upgraders must not handle the same
    // operation at once.
    std::lock_guard<std::mutex> lock(tasks_mu_);
    if (auto it = last_task_.find(id); it != last_task_.end()) previous = it->second;
  }
  if (previous.valid()) previous.wait();

  if (!device) return Fail("failed to create upgrader: device record not available");
  core::Result<std::unique_ptr<upgraders::FirmwareUpgrader>> made =
      options_.make_upgrader
          ? options_.make_upgrader(operation, *device)
          : GetUpgraderForDevice(operation, *device, credentials_.get(), devices_, logger_, options_.mock_step);
  if (!made) return Fail(core::Wrap(made.error(), "failed to create upgrader"));
  std::shared_ptr<upgraders::FirmwareUpgrader> upgrader = std::move(*made);
  // Only the OpenWrt upgrader takes a flash recorder; with other kinds the flash marker is not set
  // from here.
  if (auto* openwrt = dynamic_cast<upgraders::OpenWrtUpgrader*>(upgrader.get())) {
    openwrt->SetFlashRecorder([this](const OperationRef& op) { return RecordFlashStart(op); });
  }

  // Shared between the operations_ entry and the poll loop below, which stops the run once the
  // flag is set. Each run gets a new flag, so a cancel of an earlier run does not carry over.
  auto signal = std::make_shared<std::atomic<bool>>(false);
  {
    std::unique_lock lock(operations_mu_);
    operations_[id] = Running{operation, upgrader, signal};
  }
  // Removes the operations_ entry on every way out of the function, early returns and exceptions
  // included, so a finished run does not stay registered.
  struct Unregister {
    FirmwareUpgradeService* self;
    std::string id;
    ~Unregister() {
      std::unique_lock lock(self->operations_mu_);
      self->operations_.erase(id);
    }
  } unregister{this, id};

  // The claim comes before the image is opened and the thread started, so a device that is busy
  // with another operation is not touched.
  if (auto st = MoveToInProgress(operation); !st) return st;

  // Opened close-on-exec (an ifstream is not): the image stays open for the
  // whole upgrade, while pings are spawned.
  const int fd = ::open(image_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Failf("failed to open firmware file: open {}: {}", image_path, std::strerror(errno));
  // Member order matters: in is built on the address of buf, so buf must be declared, and thus
  // constructed, first.
  struct ImageFile {
    explicit ImageFile(int fd) : buf(fd, std::ios::in | std::ios::binary), in(&buf) {}
    __gnu_cxx::stdio_filebuf<char> buf;  // closes the descriptor
    std::istream in;
  };
  auto file = std::make_shared<ImageFile>(fd);

  // Hands the result from the upgrade thread to the poll loop. It is held by shared pointers
  // because the loop may return on a cancel while the thread still has to write here.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> result;  // guarded by mu
  };
  auto slot = std::make_shared<Slot>();
  auto done = std::make_shared<std::promise<void>>();
  {
    // Registered before the thread starts, so there is no moment in which an upgrader runs without
    // a future that a next run could wait on.
    std::lock_guard<std::mutex> lock(tasks_mu_);
    last_task_[id] = done->get_future().share();
  }
  // The thread is detached and owns copies of the shared pointers, so the upgrader, operation,
  // image and slot outlive an early return of this function. Exceptions become a failed status,
  // since one that escapes a thread would end the process.
  std::thread([upgrader, operation, file, slot, done] {
    Status st = core::Ok();
    try {
      st = upgrader->Upgrade(operation, file->in);
    } catch (const std::exception& e) {
      st = Fail(std::string("upgrader failed: ") + e.what());
    } catch (...) {
      st = Fail("upgrader failed: unknown exception");
    }
    {
      std::lock_guard<std::mutex> lock(slot->mu);
      slot->result = std::move(st);
    }
    slot->cv.notify_all();
    // Set last, when the upgrader has returned and the result is stored; this releases a later run
    // that waits on last_task_.
    done->set_value();
  }).detach();

  std::string last_message;
  auto& board = GetUpgradeStatusManager(logger_);
  for (;;) {
    std::optional<Status> result;
    {
      std::unique_lock<std::mutex> lock(slot->mu);
      // The half-second limit bounds how late a cancel, a deadline or new progress is noticed. The
      // predicate covers a result that was stored before the wait began.
      slot->cv.wait_for(lock, 500ms, [&] { return slot->result.has_value(); });
      result = slot->result;
    }
    // Cancels are looked at only while there is no result. An upgrade that finished just before a
    // cancel is therefore reported by its real outcome.
    if (!result) {
      if (ctx.Done()) {
        (void)upgrader->Cancel();
        return Fail("upgrade cancelled: " + ctx.Err());
      }
      if (signal->load()) {
        (void)upgrader->Cancel();
        return Fail("upgrade cancelled by user");
      }
      auto [progress, message] = upgrader->GetProgress();
      const bool sampled = shouldLogProgress(id, progress);
      // A new message is published even when the sampler refuses the number, so a change of step
      // is not lost. If progress goes from 30 to 31 within a second, it is skipped with the same
      // text but published with a new one.
      if (sampled || message != last_message) {
        {
          std::lock_guard<std::mutex> lock(operation->mu);
          operation->op.Progress = progress;
        }
        updateOperationStatus(operation, models::kUpgradeInProgress, message);
        board.UpdatePhase(id, "upgrading", progress, message);
        last_message = message;
      }
      continue;
    }
    std::string device_uuid, image_id;
    {
      std::lock_guard<std::mutex> lock(operation->mu);
      device_uuid = operation->op.DeviceUUID;
      image_id = operation->op.ImageID;
    }
    const std::string text = *result ? std::string() : result->error().What();
    // The upgrader reports this case only through its error text, so the match depends on that
    // wording. The flash is done but the device did not answer, and the run ends as "unverified"
    // instead of failed.
    const bool unverified = !*result && Contains(text, "ping verification timeout");
    if (*result || unverified) {
      // Set before the status update below, because updateOperationStatus stores and broadcasts
      // the progress it finds in the operation.
      std::lock_guard<std::mutex> lock(operation->mu);
      operation->op.Progress = 100;
    }
    if (*result) {
      std::string message = upgrader->GetProgress().second;
      if (message.empty()) message = "Upgrade completed successfully";
      updateOperationStatus(operation, models::kUpgradeSuccess, message);
      updateDeviceFirmwareStatus(device_uuid, image_id, true);
      return core::Ok();
    }
    if (unverified) {
      std::string message = upgrader->GetProgress().second;
      if (message.empty())
        message = "Upgrade completed but device not reachable - IP may have changed after factory reset";
      // Returns success so that the queue does not flash the device again. The firmware record is
      // not marked installed, as nothing confirmed it.
      updateOperationStatus(operation, "unverified", message);
      return core::Ok();
    }
    return Fail(core::Wrap(result->error(), "upgrade failed"));
  }
}

// ---------------------------------------------------------------------------
// Queue

UpgradeQueue::UpgradeQueue(FirmwareUpgradeService* service, UpgradeQueueConfig config, UpgradeExecutor executor)
    : service_(service), config_(config), executor_(std::move(executor)), logger_(QueueLogger()) {
  // Workers start at the end of the constructor, after the executor, logger and limits they use
  // are in place.
  max_concurrent_ = config_.MaxConcurrent;
  logger_.Info("Upgrade queue created",
               {F("max_concurrent", config_.MaxConcurrent), F("upgrade_timeout", config_.UpgradeTimeout),
                F("retry_attempts", config_.RetryAttempts), F("retry_delay", config_.RetryDelay),
                F("queue_capacity", static_cast<int64_t>(kCapacity))});
  StartWorkers(0, config_.MaxConcurrent);
  logger_.Info("Upgrade queue workers started", {F("workers", config_.MaxConcurrent)});
}

UpgradeQueue::~UpgradeQueue() {
  // Skipped when Shutdown was already called. The joins below have no time limit, so destruction
  // takes as long as the slowest worker.
  if (!shutting_down_.load()) (void)Shutdown(std::chrono::seconds(30));
  // Runs were cancelled by the shutdown; a worker past its limit still uses
  // this queue and its service, so it is waited for.
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(workers_mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

// Starts workers with ids from up to but not including to: 4 and 6 give workers 4 and 5.
void UpgradeQueue::StartWorkers(int from, int to) {
  for (int id = from; id < to; ++id) {
    std::lock_guard<std::mutex> lock(workers_mu_);
    if (shutting_down_.load()) return;  // the destructor joins only what it finds
    // Counted before the thread exists, so Shutdown cannot read zero while a worker is about to
    // start. The new worker needs workers_mu_ to count itself out, so it cannot get ahead of this.
    ++workers_running_;
    workers_.emplace_back([this, id] { Worker(id); });
  }
}

void UpgradeQueue::Worker(int id) {
  logger_.Info("Upgrade worker started", {F("worker_id", id)});
  const std::stop_token stop = stop_.get_token();
  while (!stop.stop_requested()) {
    std::optional<UpgradeJob> job = jobs_.Pop(stop);
    // The stop is tested again after the pop: a job taken out at that moment is not run, and its
    // row is closed by FailPendingOperations.
    if (!job || stop.stop_requested()) break;
    ProcessJob(std::move(*job));
  }
  logger_.Info("Upgrade worker stopped", {F("worker_id", id)});
  std::lock_guard<std::mutex> lock(workers_mu_);
  // Counting out is the worker's last use of the queue, since Shutdown takes a zero count to mean
  // that no job is running.
  --workers_running_;
  workers_cv_.notify_all();
}

// Queues a job without blocking and fails when the queue is closing or full. New jobs and retries
// share this path; retry_count travels with the job and is what ends the retries.
Status UpgradeQueue::AddJobWithRetry(const OperationRef& operation, const std::string& image_path, int retry_count) {
  std::string id, device;
  {
    std::lock_guard<std::mutex> lock(operation->mu);
    id = operation->op.ID;
    device = operation->op.DeviceUUID;
  }
  if (shutting_down_.load()) {
    logger_.Warn("升級隊列正在關閉，無法添加任務", {F("operation_id", id)});
    return Fail("upgrade queue is shutting down");
  }
  if (!jobs_.TryPush(UpgradeJob{operation, image_path, retry_count})) {
    logger_.Error("升級隊列已滿，無法添加任務",
                  {F("operation_id", id), F("queue_size", static_cast<int64_t>(jobs_.Size())),
                   F("queue_capacity", static_cast<int64_t>(kCapacity))});
    return Fail("upgrade queue is full");
  }
  logger_.Info("Upgrade job enqueued",
               {F("operation_id", id), F("device_uuid", device), F("retry_count", retry_count),
                F("image_path", image_path), F("queue_size", static_cast<int64_t>(jobs_.Size()))});
  logger_.Audit("升級任務入隊", {F("operation", "job_enqueued"), F("operation_id", id), F("device_uuid", device),
                                 F("retry_count", retry_count)});
  return core::Ok();
}

// Runs one job and settles its outcome. The job is registered in active_ for its whole stay here,
// the retry delay included, so CancelOperation can reach it. A failure ends in one of four ways:
// cancelled by the operator, failed after the flash, queued again, or out of retries.
void UpgradeQueue::ProcessJob(UpgradeJob job) {
  const auto start = Clock::now();
  std::string id, device_uuid, device_name, image_id;
  {
    std::lock_guard<std::mutex> lock(job.Operation->mu);
    const models::UpgradeOperation& op = job.Operation->op;
    id = op.ID;
    device_uuid = op.DeviceUUID;
    device_name = op.Device ? op.Device->Name : op.DeviceUUID;
    image_id = op.ImageID;
  }
  auto ctx = std::make_shared<RunContext>(Clock::now() + config_.UpgradeTimeout);
  auto user_cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(active_mu_);
    active_[id] = Active{ctx, user_cancel};
  }
  // Closes the gap with Shutdown, which sets the flag before it cancels the active entries. A job
  // registered too late for that loop finds the flag set here.
  if (shutting_down_.load()) ctx->Cancel();
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    count = ++concurrent_count_;
  }
  logger_.Info("Processing upgrade job",
               {F("operation_id", id), F("concurrent_count", count), F("timeout", config_.UpgradeTimeout)});
  auto& board = GetUpgradeStatusManager(logger_);
  board.StartUpgrade(id, device_uuid, device_name, image_id);

  const auto run_start = Clock::now();
  Status st = core::Ok();
  try {
    st = executor_(*ctx, job.Operation, job.ImagePath);
  } catch (const std::exception& e) {
    // An exception is treated like a returned failure, so it goes through the same retry rules and
    // the counters below are still brought down.
    st = Fail(std::string("upgrade failed: ") + e.what());
  }
  const int64_t run_ms = MillisSince(run_start);

  if (!st) {
    const std::string text = st.error().What();
    logger_.Error("升級任務執行失敗", {F("operation_id", id), F("device_uuid", device_uuid),
                                       F("retry_count", job.RetryCount), F("error", text), F("duration_ms", run_ms)});
    bool flashed = false;
    {
      std::lock_guard<std::mutex> lock(job.Operation->mu);
      flashed = FlashSent(job.Operation->op);
    }
    // Two checks are needed because a cancel through this queue ends the run with the context's
    // text, while one through the run's own signal returns exactly this text.
    if (user_cancel->load() || text == "upgrade cancelled by user") {
      // the operator's cancel: the cancel already stored "aborted"
    } else if (flashed) {
      // Once the flash command went out, a second run could hit an AP mid-flash.
      board.SetError(id, text);
      service_->updateOperationStatus(job.Operation, models::kUpgradeFailed, "Upgrade failed after flash: " + text);
    } else if (job.RetryCount < config_.RetryAttempts) {
      // With RetryAttempts at 3, runs with counts 0, 1 and 2 are queued again and the run with
      // count 3 falls to the last branch. The worker sits out the delay itself and takes no other
      // job meanwhile.
      logger_.Info("Scheduling upgrade retry",
                   {F("operation_id", id), F("retry_count", job.RetryCount), F("next_retry", job.RetryCount + 1),
                    F("max_retries", config_.RetryAttempts), F("delay", config_.RetryDelay)});
      // The wait ends early for the operator's cancel and for the shutdown,
      // which fails what it leaves unfinished.
      const auto until = Clock::now() + config_.RetryDelay;
      while (Clock::now() < until && !user_cancel->load() && !shutting_down_.load()) {
        // Sleeps in slices of at most 50 ms, so a cancel or shutdown is noticed quickly even with
        // a long delay.
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 50ms));
      }
      if (!user_cancel->load() && !shutting_down_.load()) {
        if (auto add = AddJobWithRetry(job.Operation, job.ImagePath, job.RetryCount + 1); !add) {
          logger_.Error("重新加入重試隊列失敗", {F("operation_id", id), logger::Err(add.error())});
          // With the job not queued again, nothing else would close the operation, so it is marked
          // failed here.
          service_->updateOperationStatus(job.Operation, models::kUpgradeFailed,
                                          "Failed to re-queue for retry: " + add.error().What());
        }
      }
    } else {
      logger_.Error("升級重試次數已達上限", {F("operation_id", id), F("device_uuid", device_uuid),
                                             F("retry_attempts", config_.RetryAttempts), F("final_error", text)});
      board.SetError(id, text);
      service_->updateOperationStatus(job.Operation, models::kUpgradeFailed,
                                      fmt::format("Upgrade failed after {} attempts: {}", config_.RetryAttempts, text));
    }
  } else {
    logger_.Info("Upgrade job succeeded", {F("operation_id", id), F("duration_ms", run_ms)});
    logger_.Audit("升級操作完成", {F("operation", "upgrade_completed"), F("operation_id", id),
                                   F("device_uuid", device_uuid), F("duration_ms", run_ms)});
    board.CompleteUpgrade(id);
    std::string status;
    {
      std::lock_guard<std::mutex> lock(job.Operation->mu);
      status = job.Operation->op.Status;
    }
    // Keeps "unverified" as the executor stored it; without this check a device that never
    // answered would be shown as a success.
    if (status != "unverified") {
      service_->updateOperationStatus(job.Operation, models::kUpgradeSuccess, "Upgrade completed successfully");
    }
  }
  const int64_t timeout_ms = config_.UpgradeTimeout.count();
  // Warns about runs that used more than half of their time: with timeout_ms at 600000, anything
  // above 300000 is logged. Failed runs are measured too.
  if (run_ms > timeout_ms / 2) {
    logger_.Warn("升級任務耗時較長", {F("operation_id", id), F("duration_ms", run_ms), F("timeout_ms", timeout_ms),
                                      F("threshold_percent", 50)});
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    --concurrent_count_;
  }
  std::lock_guard<std::mutex> lock(active_mu_);
  // A retry queued above may already be running on another worker under the same id. Comparing the
  // context removes only this run's entry and leaves the newer one open to cancelling.
  if (auto it = active_.find(id); it != active_.end() && it->second.ctx == ctx) active_.erase(it);
  (void)start;
}

// Reaches only operations a worker has taken up; one still waiting in the queue gives the "not
// found or not active" error.
Status UpgradeQueue::CancelOperation(std::string_view operation_id) {
  std::lock_guard<std::mutex> lock(active_mu_);
  auto it = active_.find(operation_id);
  if (it == active_.end()) {
    logger_.Warn("嘗試取消未找到或非活躍的升級操作", {F("operation_id", operation_id)});
    return core::Failf("operation {} not found or not active", operation_id);
  }
  // The flag must be set before the context is cancelled. The run may return at once, and
  // ProcessJob would otherwise take the failure for a normal one and schedule a retry.
  it->second.user_cancel->store(true);
  it->second.ctx->Cancel();
  logger_.Info("Upgrade operation cancelled", {F("operation_id", operation_id)});
  logger_.Audit("升級操作取消", {F("operation", "upgrade_cancelled"), F("operation_id", operation_id)});
  return core::Ok();
}

// The figures are read under separate locks, one after the other, so they can come from slightly
// different moments. Jobs waiting out a retry delay still count as active and concurrent.
std::map<std::string, int64_t> UpgradeQueue::GetStats() {
  std::map<std::string, int64_t> out;
  out["queue_size"] = static_cast<int64_t>(jobs_.Size());
  {
    std::lock_guard<std::mutex> lock(active_mu_);
    out["active_jobs"] = static_cast<int64_t>(active_.size());
  }
  std::lock_guard<std::mutex> lock(mu_);
  out["concurrent_count"] = concurrent_count_;
  out["max_concurrent"] = max_concurrent_;
  return out;
}

void UpgradeQueue::UpdateMaxConcurrent(int n) {
  int old = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = max_concurrent_;
    // Requests are held between 1 and 100, so 0 becomes 1 and 250 becomes 100. n takes the clamped
    // value, so the log and the worker start below use the real limit.
    max_concurrent_ = std::clamp(n, 1, 100);
    n = max_concurrent_;
  }
  logger_.Info("Upgrade queue concurrency updated", {F("old_max_concurrent", old), F("new_max_concurrent", n)});
  // Called after mu_ is released. Ids continue from the old limit, so going from 3 to 5 adds
  // workers 3 and 4.
  if (n > old) StartWorkers(old, n);
}

// Stops new work, cancels what runs and waits up to limit for the workers. Unfinished rows are
// marked failed either way; the returned status tells whether all workers ended in time.
Status UpgradeQueue::Shutdown(std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  logger_.Info("Shutting down upgrade queue", {F("timeout", limit)});
  {
    auto stats = GetStats();
    logger_.Info("Upgrade queue state at shutdown",
                 {F("queue_size", stats["queue_size"]), F("active_jobs", stats["active_jobs"]),
                  F("concurrent_count", stats["concurrent_count"])});
  }
  // The flag goes first: from here AddJobWithRetry refuses jobs, retry waits end, and a job that
  // becomes active after the loop below cancels itself.
  shutting_down_.store(true);
  stop_.request_stop();
  {
    std::lock_guard<std::mutex> lock(active_mu_);
    for (auto& [id, a] : active_) a.ctx->Cancel();
  }
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(workers_mu_);
    ended = workers_cv_.wait_for(lock, limit, [this] { return workers_running_ == 0; });
  }
  if (ended) {
    logger_.Info("Upgrade queue stopped", {F("duration_ms", MillisSince(start))});
    // Runs after the last worker has counted itself out, so no worker can write a status over the
    // one stored here.
    FailPendingOperations();
    logger_.Audit("升級隊列關閉", {F("operation", "queue_shutdown"), F("shutdown_duration_ms", MillisSince(start))});
    return core::Ok();
  }
  logger_.Error("升級隊列關閉超時", {F("timeout", limit), F("actual_duration_ms", MillisSince(start))});
  int64_t cancelled = 0;
  {
    std::lock_guard<std::mutex> lock(active_mu_);
    for (auto& [id, a] : active_) {
      a.ctx->Cancel();
      ++cancelled;
    }
  }
  logger_.Warn("強制取消活躍的升級任務", {F("cancelled_jobs", cancelled)});
  FailPendingOperations();
  return core::Failf("shutdown timeout after {}", core::FormatDuration(limit));
}

// Closes every pending or in-progress row in the table, not only jobs this queue held, so no
// operation stays open after the shutdown.
void UpgradeQueue::FailPendingOperations() {
  if (service_ == nullptr || !service_->Database().Valid()) {
    logger_.Warn("服務或數據庫未初始化，無法清理未完成的操作");
    return;
  }
  const core::TimePoint now = core::Now();
  // COALESCE is needed because in SQL a NULL log joined with text gives NULL, and the note would
  // be lost. Finished and soft-deleted rows are left alone by the WHERE clause.
  auto r = service_->Database().Exec(
      "UPDATE upgrade_operations SET status = ?, completed_at = ?, log = COALESCE(log, '') || ?, updated_at = ? "
      "WHERE status IN (?, ?) AND deleted_at IS NULL",
      {models::kUpgradeFailed, now, "\nUpgrade aborted: Application shutdown", now, models::kUpgradePending,
       models::kUpgradeInProgress});
  if (!r) {
    logger_.Error("更新未完成操作狀態失敗", {logger::Err(r.error())});
    return;
  }
  if (r->rows_affected > 0) {
    logger_.Info("Marked unfinished upgrade operations failed", {F("failed_count", r->rows_affected)});
    logger_.Audit("應用程序關閉時清理未完成的升級操作",
                  {F("operation", "cleanup_pending_upgrades"), F("failed_count", r->rows_affected)});
  }
}

}  // namespace qelvar::services
