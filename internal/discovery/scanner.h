// Scanner: sends the "discover" probe to every host address of its ranges
// at the AP agent port, once at start and then every interval, with a few
// workers in parallel; it never waits for answers (they reach the listener).
// Hosts in a confirm handshake or heard from lately are skipped. Addresses
// are produced lazily into a small queue, so a wide range costs no memory;
// a prefix shorter than /16 is refused. `mu_` guards the running flag, the
// stop source and the progress counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/discovery/multicast.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"

namespace qelvar::discovery {

class UnicastService;

struct ScannerConfig {
  std::vector<std::string> Ranges;
  std::chrono::nanoseconds Interval{0};  // 0: 30 s
  std::chrono::nanoseconds Timeout{0};   // 0: 2 s
  int ParallelWorkers = 0;               // 0: 10
  int Port = 0;                          // 0: 8082
};

// What a probe reads from the discovery service, taken under its read lock.
struct ScanContext {
  std::string ac_id;
  std::string ac_url;
  std::string organization;
  std::string management_ip;
  ConfigUpdater updater;
  std::shared_ptr<UnicastService> listener;
};

class ScanContextSource {
 public:
  virtual ~ScanContextSource() = default;
  virtual ScanContext GetScanContext() const = 0;
};

// The host addresses of one range: first..last inclusive (host byte order),
// the network and broadcast addresses already left out.
struct IPRange {
  uint32_t first = 1;
  uint32_t last = 0;  // first > last: no address
  uint64_t Count() const { return first > last ? 0 : uint64_t{last} - first + 1; }
};

// A plain IPv4 address, or address/prefix. "invalid IP range: <text>"; a
// prefix shorter than /16 gives "IP range too large: <text>".
core::Result<IPRange> ParseIPRange(const std::string& text);

class Scanner {
 public:
  Scanner(ScannerConfig config, const ScanContextSource* service, const logger::Logger& parent);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // "scanner is already running".
  core::Status Start();
  // "scanner is not running"; does not wait for a scan in progress.
  core::Status Stop();

  // One scan now, on the caller's thread (the task's body); ends early on `stop`.
  void PerformScan(std::stop_token stop);
  const ScannerConfig& Config() const { return config_; }

 private:
  void ScanLoop(std::stop_token stop);
  void ProbeIP(uint32_t ip, std::stop_token stop);
  bool ShouldSkipIP(const ScanContext& ctx, const std::string& ip) const;
  void UpdateScanProgress();

  ScannerConfig config_;
  const ScanContextSource* service_;
  logger::Logger log_;  // module "scanner"
  std::shared_ptr<logger::LogSampler> sampler_;

  mutable std::mutex mu_;  // guards running_, stop_, the progress counters
  bool running_ = false;
  std::stop_source stop_;
  int last_progress_percent_ = -1;
  uint64_t total_ips_ = 0;
  uint64_t scanned_ips_ = 0;
  std::vector<std::jthread> finished_;  // tasks of earlier runs, joined at destruction
  std::jthread task_;
};

}  // namespace qelvar::discovery
