// MulticastService: announces the controller to the discovery group
// 224.0.0.251:5353 — three "discover" messages one second apart, then one
// every period (10 s unless changed) — from the management address when it
// can bind there, else from any interface ("fallback"). One announcement
// thread while running; `mu_` guards every field, and the thread holds it
// only to copy what a send needs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"

namespace qelvar::discovery {

// The management IP and netmask, read fresh at each call; safe for concurrent calls.
using ConfigUpdater = std::function<std::pair<std::string, std::string>()>;

class MulticastService {
 public:
  // A management IP that is empty or "0.0.0.0" is replaced by GetDefaultManagementIP;
  // an empty base URL by "http://<ip>:8080".
  MulticastService(std::string ac_id, std::string organization, std::string management_ip, std::string ac_url,
                   const logger::Logger& parent);
  ~MulticastService();
  MulticastService(const MulticastService&) = delete;
  MulticastService& operator=(const MulticastService&) = delete;

  void SetConfigUpdater(ConfigUpdater updater);
  // "multicast service is already running", "failed to resolve multicast address: ...",
  // "failed to create UDP connection: ...".
  core::Status Start();
  // "multicast service is not running".
  core::Status Stop();
  // Below 1 s becomes 1 s; a running task restarts its timer at once.
  void UpdateInterval(std::chrono::nanoseconds interval);
  // {"is_running", "ac_id", "ac_url", "organization", "send_interval"}.
  nlohmann::json GetStats() const;
  bool IsUsingFallback() const;
  const std::string& ValidationToken() const { return validation_token_; }

  // The first up, non-loopback IPv4 address in the network of 10.9.0.1, else
  // the first such address, else "10.9.0.87".
  static std::string GetDefaultManagementIP();

 private:
  bool IsRunningForDestructor() const;
  void Broadcast(std::stop_token stop);
  core::Status SendDiscoveryMessage();

  logger::Logger log_;  // module "multicast"
  std::shared_ptr<logger::LogSampler> sampler_;
  const std::string ac_id_;
  const std::string organization_;
  std::string ac_url_;
  std::string management_ip_;
  std::string validation_token_;

  mutable std::shared_mutex mu_;  // guards every field below
  int fd_ = -1;
  bool running_ = false;
  bool using_fallback_ = false;
  std::chrono::nanoseconds send_interval_ = std::chrono::seconds(10);
  uint64_t interval_generation_ = 0;  // bumped by UpdateInterval
  ConfigUpdater config_updater_;
  std::jthread task_;

  std::mutex wake_mu_;  // with wake_: tells the task of a new interval
  std::condition_variable_any wake_;
};

// The port of a base URL ("http://h:9000" gives "9000"), or "8080" when it
// has none or does not parse; `parse_error` is set when it does not parse.
std::string PortOfURL(const std::string& url, std::string* parse_error = nullptr);

}  // namespace qelvar::discovery
