// FirmwareUpgradeService: upgrade operations (eligibility, create, read, list,
// cancel, retry, delete, resume at start), the execution of one run with its
// status writes and progress sampling, and the UpgradeQueue whose workers run
// the jobs. One instance per process; request threads call it at any time.
//
// Locks: each operation's record has its own (upgraders::SharedOperation);
// operations_mu_ guards the registry of running operations, sampler_mu_ the
// progress sampler; the queue's locks are listed with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/models/firmware.h"
#include "internal/services/firmware/firmware_service.h"
#include "internal/services/firmware/upgraders/openwrt_upgrader.h"
#include "internal/services/firmware/upgraders/upgrader.h"
#include "platform/core/bounded_queue.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {
class DeviceRepository;
}

namespace qelvar::services {

class CredentialService;
class DeviceService;
class FirmwareUpgradeService;
using upgraders::OperationRef;

// A cancellable run with an optional deadline, as the queue hands it to the
// execution. Any thread may cancel; waits wake at once.
class RunContext {
 public:
  explicit RunContext(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
      : deadline_(deadline) {}
  void Cancel();
  bool Done() const;
  // "context canceled" or "context deadline exceeded"; empty while running.
  std::string Err() const;
  // Waits up to `d`; true when the context ended meanwhile.
  bool WaitFor(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;  // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

struct UpgradeQueueConfig {
  int MaxConcurrent = 10;
  std::chrono::milliseconds UpgradeTimeout{std::chrono::minutes(20)};
  int RetryAttempts = 3;
  std::chrono::milliseconds RetryDelay{std::chrono::seconds(60)};
};

struct UpgradeJob {
  OperationRef Operation;
  std::string ImagePath;
  int RetryCount = 0;
};

// Runs one job's run; the service's execution unless a test gives another.
using UpgradeExecutor = std::function<core::Status(RunContext&, const OperationRef&, const std::string&)>;

// Bounded FIFO of jobs (1000), worker threads, the cancel registry and the
// retry policy. mu_ guards concurrent_count_ and max_concurrent_; active_mu_
// guards active_; workers_mu_ guards workers_running_.
class UpgradeQueue {
 public:
  static constexpr size_t kCapacity = 1000;
  UpgradeQueue(FirmwareUpgradeService* service, UpgradeQueueConfig config, UpgradeExecutor executor);
  ~UpgradeQueue();

  // Never blocks: "upgrade queue is shutting down", "upgrade queue is full".
  core::Status AddJobWithRetry(const OperationRef& operation, const std::string& image_path, int retry_count);
  core::Status CancelOperation(std::string_view operation_id);
  std::map<std::string, int64_t> GetStats();
  // Clamped to 1..100; only ever starts workers (10, 5, 8 runs 13).
  void UpdateMaxConcurrent(int n);
  core::Status Shutdown(std::chrono::milliseconds limit);

 private:
  struct Active {
    std::shared_ptr<RunContext> ctx;
    std::shared_ptr<std::atomic<bool>> user_cancel;
  };
  void StartWorkers(int from, int to);
  void Worker(int id);
  void ProcessJob(UpgradeJob job);
  void FailPendingOperations();

  FirmwareUpgradeService* service_;
  UpgradeQueueConfig config_;
  UpgradeExecutor executor_;
  core::BoundedQueue<UpgradeJob> jobs_{kCapacity};
  std::stop_source stop_;
  std::atomic<bool> shutting_down_{false};

  std::mutex mu_;
  int concurrent_count_ = 0;
  int max_concurrent_ = 0;

  std::mutex active_mu_;
  std::map<std::string, Active, std::less<>> active_;

  std::mutex workers_mu_;
  std::condition_variable workers_cv_;
  int workers_running_ = 0;
  std::vector<std::thread> workers_;  // guarded by workers_mu_; joined by the destructor
  logger::Logger logger_;
};

struct DeviceEligibilityCheck {
  std::string DeviceUUID;
  std::string DeviceName;
  bool HasFiles = false;
  std::string Message;
};

struct UpgradeEligibilityResult {
  bool Eligible = false;
  bool HasCredentials = false;
  std::vector<std::pair<std::string, DeviceEligibilityCheck>> DeviceChecks;  // in the order asked
  std::vector<std::string> IneligibleDevices;
  std::vector<std::string> EligibleDevices;
  std::string ErrorMessage;
};
std::string EligibilityJson(const UpgradeEligibilityResult& r);

struct UpgradeOperationPage {
  std::vector<models::UpgradeOperation> Operations;
  int64_t Total = 0;
  bool NullPage = false;  // an empty page reads as null on the packaged path
};

// What tests change; the process takes the defaults.
struct FirmwareUpgradeOptions {
  UpgradeQueueConfig queue;
  UpgradeExecutor executor;  // empty: the service's own execution
  // Replaces the upgrader selection (tests).
  std::function<core::Result<std::unique_ptr<upgraders::FirmwareUpgrader>>(const OperationRef&, const models::Device&)>
      make_upgrader;
  bool resume = true;
  std::chrono::milliseconds resume_delay{std::chrono::seconds(2)};
  std::string default_system_password;  // for the configuration service of the eligibility check
  // Pause of each step of the simulated upgrader.
  std::chrono::milliseconds mock_step{std::chrono::seconds(1)};
};

// The simulated upgrader: five steps of one pause each, no AP.
class MockUpgrader : public upgraders::FirmwareUpgrader {
 public:
  explicit MockUpgrader(std::chrono::milliseconds step = std::chrono::seconds(1)) : step_(step) {}
  core::Status Cancel() override { return base_.Cancel(); }
  std::pair<int, std::string> GetProgress() const override { return base_.GetProgress(); }
  core::Status Upgrade(OperationRef operation, std::istream& image) override;
  core::Status ValidateOptions(const orm::UpgradeOptions&) const override { return core::Ok(); }

 private:
  upgraders::BaseUpgrader base_;
  std::chrono::milliseconds step_;
};

// Picks the upgrader for a device: the simulated one for "127.0.0.1" or the
// simulated model, else the OpenWrt one over SSH on port 22 with the first
// usable active SSH credential.
core::Result<std::unique_ptr<upgraders::FirmwareUpgrader>> GetUpgraderForDevice(
    const OperationRef& operation, const models::Device& device, CredentialService* credentials,
    std::shared_ptr<DeviceService> devices, const logger::Logger& log,
    std::chrono::milliseconds mock_step = std::chrono::seconds(1));

class FirmwareUpgradeService {
 public:
  FirmwareUpgradeService(orm::DB db, std::shared_ptr<FirmwareService> firmware,
                         std::shared_ptr<CredentialService> credentials, std::shared_ptr<DeviceService> devices,
                         const logger::Logger& log, FirmwareUpgradeOptions options = {});
  ~FirmwareUpgradeService();

  core::Result<UpgradeEligibilityResult> CheckUpgradeEligibility(const std::vector<std::string>& device_uuids);
  core::Result<models::UpgradeOperation> CreateUpgradeOperation(std::string_view device_uuid, std::string_view image_id,
                                                                orm::UpgradeOptions options);
  core::Result<models::UpgradeOperation> GetUpgradeOperation(std::string_view id);
  core::Result<UpgradeOperationPage> ListUpgradeOperations(std::string_view device_uuid, std::string_view status,
                                                           int64_t page, int64_t page_size, bool include_deleted);
  core::Status CancelUpgradeOperation(std::string_view id);
  core::Result<models::UpgradeOperation> RetryUpgradeOperation(std::string_view id);
  std::map<std::string, int64_t> GetQueueStats();
  core::Status DeleteUpgradeOperation(std::string_view id);
  void ResumePendingOperations();

  UpgradeQueue& Queue() { return *queue_; }
  orm::DB& Database() { return db_; }

  // ---- execution
  core::Status executeUpgradeWithContext(RunContext& ctx, const OperationRef& operation, const std::string& image_path);
  void updateOperationStatus(const OperationRef& operation, std::string_view status, std::string_view message);
  bool shouldLogProgress(std::string_view operation_id, int progress);
  void updateDeviceFirmwareStatus(std::string_view device_uuid, std::string_view image_id, bool installed);
  // Marks the run as flashed, in storage first (details.flash_sent_at).
  core::Status RecordFlashStart(const OperationRef& operation);
  void startUpgrade(const OperationRef& operation);

 private:
  struct Running {
    OperationRef operation;
    std::shared_ptr<upgraders::FirmwareUpgrader> upgrader;
    std::shared_ptr<std::atomic<bool>> signal;  // the operator's cancel
  };
  // Writes the status columns; inside `tx` when given. False when the row
  // could not be written.
  bool WriteStatus(orm::DB& db, const models::UpgradeOperation& op, bool set_started, bool set_completed,
                   core::TimePoint now);
  core::Status MoveToInProgress(const OperationRef& operation);
  core::Result<models::FirmwareImage> ReadImageWithBuild(std::string_view image_id);
  void Spawn(std::function<void()> fn);
  core::Result<std::vector<models::UpgradeOperation>> ReadOperations(const std::string& where,
                                                                     std::vector<sql::Value> args);

  orm::DB db_;
  std::shared_ptr<FirmwareService> firmware_;
  std::shared_ptr<CredentialService> credentials_;
  std::shared_ptr<repository::DeviceRepository> device_repo_;
  std::shared_ptr<DeviceService> devices_;
  logger::Logger logger_;  // module "firmware_upgrade_service"
  FirmwareUpgradeOptions options_;

  std::shared_mutex operations_mu_;
  std::map<std::string, Running, std::less<>> operations_;  // guarded by operations_mu_

  std::shared_mutex sampler_mu_;
  std::map<std::string, std::pair<int, std::chrono::steady_clock::time_point>, std::less<>>
      sampler_;  // guarded by sampler_mu_

  std::mutex tasks_mu_;
  std::map<std::string, std::shared_future<void>, std::less<>>
      last_task_;  // guarded by tasks_mu_: a run's upgrader task

  std::mutex started_mu_;
  std::set<std::string, std::less<>>
      started_;  // guarded by started_mu_: operations handed to the queue by this process

  // Background tasks (Spawn) still running; the destructor waits for them.
  std::mutex spawned_mu_;
  std::condition_variable spawned_cv_;
  int spawned_ = 0;       // guarded by spawned_mu_
  bool closing_ = false;  // guarded by spawned_mu_: the destructor has begun

  std::unique_ptr<UpgradeQueue> queue_;
};

std::unique_ptr<FirmwareUpgradeService> NewFirmwareUpgradeService(orm::DB db, std::shared_ptr<FirmwareService> firmware,
                                                                  std::shared_ptr<CredentialService> credentials,
                                                                  std::shared_ptr<DeviceService> devices,
                                                                  const logger::Logger& log,
                                                                  FirmwareUpgradeOptions options = {});

}  // namespace qelvar::services
