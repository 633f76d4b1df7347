// internal/services/upgraders: what carries one firmware upgrade out on one AP.
//
//   - SharedOperation: the in-memory operation record of a run, shared by the
//     upgrader thread, the execution and the queue under its one mutex.
//   - FirmwareUpgrader: the contract the upgrade execution drives.
//   - BaseUpgrader: progress, message and the cancelled flag, with logging.
//   - DeviceConnection / SSHConnection: the link to the AP.
//   - OpenWrtUpgrader: sysupgrade over SSH, then the AP's return checked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/models/device.h"
#include "internal/models/firmware.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"

namespace qelvar::upgraders {

// One operation record and the lock that guards every read and write of it.
struct SharedOperation {
  std::mutex mu;
  models::UpgradeOperation op;  // guarded by mu
};
using OperationRef = std::shared_ptr<SharedOperation>;

class FirmwareUpgrader {
 public:
  virtual ~FirmwareUpgrader() = default;
  virtual core::Status Cancel() = 0;
  virtual std::pair<int, std::string> GetProgress() const = 0;
  // Runs the whole upgrade; `image` is read from its start.
  virtual core::Status Upgrade(OperationRef operation, std::istream& image) = 0;
  virtual core::Status ValidateOptions(const orm::UpgradeOptions& options) const = 0;
};

// The upgraders' own device lookup: the record with its management IP and
// configuration status, or an error ("device not found").
class DeviceService {
 public:
  virtual ~DeviceService() = default;
  virtual core::Result<models::Device> GetByUUID(std::string_view uuid) = 0;
};

// Copies `in` to its end into the open file `fd` and `digest` together, with
// a fixed buffer. `read_error` or `write_error` tells what stopped it early.
struct CopyResult {
  int64_t bytes = 0;
  std::string read_error;
  std::string write_error;
};
CopyResult CopyToFile(std::istream& in, int fd, const std::function<void(std::string_view)>& digest);

// The package logger (module "base_upgrader").
const logger::Logger& UpgraderLogger();

// Progress state of one upgrader. Every method may be called from any thread.
class BaseUpgrader {
 public:
  explicit BaseUpgrader(OperationRef operation = nullptr);

  std::pair<int, std::string> GetProgress() const;
  bool IsCancelled() const { return cancelled_.load(); }
  core::Status Cancel();
  // Stores the pair and, with an operation, its progress and a log line "[p%] m".
  void SetProgress(int progress, std::string message);
  core::Status UpdateOperationStatus(std::string_view status);
  // Starts over for a new run (the flag stays: a cancel before the run counts).
  void Reset(OperationRef operation);
  OperationRef Operation() const;

 private:
  mutable std::mutex mu_;
  OperationRef operation_;                // guarded by mu_
  int progress_ = 0;                      // guarded by mu_
  std::string message_ = "Initializing";  // guarded by mu_
  std::atomic<bool> cancelled_{false};
};

}  // namespace qelvar::upgraders
