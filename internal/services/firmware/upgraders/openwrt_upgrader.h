// OpenWrtUpgrader: flashes one image onto one OpenWrt AP with its own
// sysupgrade over a DeviceConnection, then checks that the AP came back (its
// UUID and the checksum file, or a ping after a factory reset). Command lines
// hold only fixed text, the checksum computed here and the upload path chosen
// here. Upgrade runs on one thread; GetProgress and Cancel on any.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/services/firmware/upgraders/ssh_connection.h"
#include "internal/services/firmware/upgraders/upgrader.h"

namespace qelvar::upgraders {

// Time as the upgrader sees it; tests pass a fake one whose Sleep moves Now.
struct UpgradeClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  static UpgradeClock Real();
};

// One echo request to `ip`, about 2 s limit: true when it was answered.
// Only a literal IPv4 or IPv6 address is pinged; anything else is not answered.
bool PingOnce(const std::string& ip);

class OpenWrtUpgrader : public FirmwareUpgrader {
 public:
  // Stores details.flash_sent_at in the operation's row and waits for the
  // write; a failure keeps the image from being flashed.
  using FlashRecorder = std::function<core::Status(const OperationRef&)>;

  OpenWrtUpgrader(OperationRef operation, std::unique_ptr<DeviceConnection> connection, models::Device device,
                  std::shared_ptr<DeviceService> device_service = nullptr);

  void SetDevice(models::Device device) { device_ = std::move(device); }
  void SetDeviceService(std::shared_ptr<DeviceService> service) { device_service_ = std::move(service); }
  void SetClock(UpgradeClock clock) { clock_ = std::move(clock); }
  void SetPing(std::function<bool(const std::string&)> ping) { ping_ = std::move(ping); }
  void SetFlashRecorder(FlashRecorder recorder) { record_flash_ = std::move(recorder); }

  core::Status Cancel() override { return base_.Cancel(); }
  std::pair<int, std::string> GetProgress() const override { return base_.GetProgress(); }
  bool IsCancelled() const { return base_.IsCancelled(); }
  void SetProgress(int p, std::string m) { base_.SetProgress(p, std::move(m)); }
  core::Status UpdateOperationStatus(std::string_view s) { return base_.UpdateOperationStatus(s); }
  core::Status Upgrade(OperationRef operation, std::istream& image) override;
  core::Status ValidateOptions(const orm::UpgradeOptions& options) const override;

  // The sysupgrade flags of an option set: "-c" first, "-F" always.
  static std::string BuildUpgradeFlags(const orm::UpgradeOptions& options);

  static constexpr const char* kChecksumFile = "/etc/openwisp/firmware_checksum";
  static constexpr const char* kRemoteUploadDir = "/tmp";

 private:
  core::Status Run(std::istream& image, std::string& temp_path);
  core::Status WaitAndVerify(const std::string& checksum);
  core::Status PingEnding();
  std::pair<std::string, core::Status> Exec(const std::string& cmd) { return connection_->ExecuteCommand(cmd); }
  void SetDetail(const std::string& key, const nlohmann::json& value);
  std::string GetCurrentFirmwareVersion();

  BaseUpgrader base_;
  std::unique_ptr<DeviceConnection> connection_;
  models::Device device_;
  std::shared_ptr<DeviceService> device_service_;
  UpgradeClock clock_ = UpgradeClock::Real();
  std::function<bool(const std::string&)> ping_ = PingOnce;
  FlashRecorder record_flash_;
};

}  // namespace qelvar::upgraders
