// DeviceConnection and SSHConnection: the upgrader's link to one AP. An
// SSHConnection belongs to one upgrade run and is used from that run's thread
// only; each command and each upload takes a channel of its own.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/ssh/ssh.h"

namespace qelvar::upgraders {

class DeviceConnection {
 public:
  virtual ~DeviceConnection() = default;
  virtual core::Status Connect() = 0;
  virtual core::Status Disconnect() = 0;
  // Standard output, then a line feed and standard error when there is any;
  // the error is set when the command failed to start, ended non-zero or lost the link.
  virtual std::pair<std::string, core::Status> ExecuteCommand(std::string_view command) = 0;
  virtual std::map<std::string, std::string> GetDeviceInfo() = 0;
  virtual core::Status UploadFile(const std::string& local_path, const std::string& remote_path) = 0;
  // Moves the next Connect to another address; an open connection stays.
  virtual void SetHost(std::string host) { (void)host; }
};

// Limits of one SSH connection besides the TCP connect limit.
struct SSHLimits {
  std::chrono::milliseconds handshake{std::chrono::seconds(15)};
  std::chrono::milliseconds command{std::chrono::seconds(120)};
  std::chrono::milliseconds upload_idle{std::chrono::seconds(120)};  // no progress for this long fails
  std::chrono::milliseconds keepalive{std::chrono::seconds(30)};
};

// The command as it may appear in a log entry.
std::string SanitizeCommand(std::string_view command);

class SSHConnection : public DeviceConnection {
 public:
  // Port 0 becomes 22 and timeout 0 becomes 300 s. `host_key_check` decides
  // the AP's host key; without one every Connect fails.
  SSHConnection(const logger::Logger& log, std::string host, int port, std::string username, std::string password,
                std::string private_key, std::chrono::milliseconds timeout, ssh::HostKeyCheck host_key_check,
                SSHLimits limits = {});
  ~SSHConnection() override;

  core::Status Connect() override;
  core::Status Disconnect() override;
  std::pair<std::string, core::Status> ExecuteCommand(std::string_view command) override;
  std::map<std::string, std::string> GetDeviceInfo() override;
  core::Status UploadFile(const std::string& local_path, const std::string& remote_path) override;
  void SetHost(std::string host) override { host_ = std::move(host); }

  const std::string& GetHost() const { return host_; }
  int GetPort() const { return port_; }
  const std::string& GetUsername() const { return username_; }
  const std::string& GetPassword() const { return password_; }
  const std::string& GetPrivateKey() const { return private_key_; }
  std::chrono::milliseconds GetTimeout() const { return timeout_; }

 private:
  core::Status SendFile(ssh::Process& proc, int fd, int64_t size, const std::string& name);

  std::string host_;
  int port_;
  std::string username_;
  std::string password_;  // kept, never used to authenticate
  std::string private_key_;
  std::unique_ptr<ssh::Client> client_;
  std::chrono::milliseconds timeout_;
  ssh::HostKeyCheck host_key_check_;
  SSHLimits limits_;
  logger::Logger log_;  // module "ssh_upgrader"
  std::string connection_id_;
};

}  // namespace qelvar::upgraders
