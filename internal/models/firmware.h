// Firmware and upgrade records. The catalogue is a three-level tree: a
// `FirmwareCategory` (one per name and organization) holds `FirmwareBuild`s
// (one per version), a build holds `FirmwareImage`s (one per image type).
// `DeviceFirmware` records which image a device carries; an `UpgradeOperation`
// is one upgrade of one device with its progress, log and details; a
// `BatchUpgradeOperation` groups the upgrades of many devices to one build.
//
// All six embed BaseModel. A category and an upgrade operation have creation
// hooks of their own and get no key from a hook: their creator sets `ID`.
// Entries go through "models.firmware".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/base_model.h"
#include "internal/models/device.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::models {

// Status words of an upgrade operation (the state machine has more) and of a batch.
inline constexpr std::string_view kUpgradePending = "pending";
inline constexpr std::string_view kUpgradeInProgress = "in-progress";
inline constexpr std::string_view kUpgradeSuccess = "success";
inline constexpr std::string_view kUpgradeFailed = "failed";
inline constexpr std::string_view kUpgradeAborted = "aborted";
inline constexpr std::string_view kBatchIdle = "idle";

struct FirmwareCategory : BaseModel {
  std::string Name;
  std::string Description;
  std::string Organization;

  static const orm::Table<FirmwareCategory>& Schema();
  core::Status BeforeCreate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
};

struct FirmwareBuild : BaseModel {
  std::string CategoryID;
  std::optional<FirmwareCategory> Category;  // loaded on request; not stored
  std::string Version;
  std::string OS;
  std::string Changelog;

  static const orm::Table<FirmwareBuild>& Schema();
};

struct FirmwareImage : BaseModel {
  std::string BuildID;
  std::optional<FirmwareBuild> Build;  // loaded on request; not stored
  std::string Type;                    // one image per type within a build
  std::string FileName;
  int64_t FileSize = 0;
  std::string Checksum;
  std::string FilePath;  // filled by the firmware service for answers; not stored

  static const orm::Table<FirmwareImage>& Schema();
};

// The image a device carries; one row per device.
struct DeviceFirmware : BaseModel {
  std::string DeviceUUID;
  std::optional<models::Device> Device;  // not stored
  std::string ImageID;
  std::optional<FirmwareImage> Image;  // not stored
  bool Installed = false;

  static const orm::Table<DeviceFirmware>& Schema();
};

struct UpgradeOperation : BaseModel {
  std::string DeviceUUID;
  std::optional<models::Device> Device;  // loaded on request; not stored
  std::string ImageID;
  std::optional<FirmwareImage> Image;  // loaded on request; not stored
  std::string BatchID;
  std::string Status;
  int Progress = 0;  // percent
  std::string Log;   // lines separated by "\n"
  orm::UpgradeOptions UpgradeOptions;
  std::optional<core::TimePoint> StartedAt;
  std::optional<core::TimePoint> CompletedAt;
  std::string ErrorMessage;
  orm::UpgradeDetails Details;

  static const orm::Table<UpgradeOperation>& Schema();
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);

  // Appends one line to Log in memory; the caller saves the record.
  void AppendLog(std::string_view line);
};

struct BatchUpgradeOperation : BaseModel {
  std::string BuildID;
  std::optional<FirmwareBuild> Build;  // loaded on request; not stored
  std::string Status;
  orm::UpgradeOptions UpgradeOptions;
  int TotalDevices = 0;
  int SuccessCount = 0;
  int FailedCount = 0;
  int AbortedCount = 0;

  static const orm::Table<BatchUpgradeOperation>& Schema();

  // Percent of devices done (0 for an empty batch), and that value cut to an integer.
  double CalculateProgress() const;
  int Progress() const;
  double GetSuccessRate() const;
  double GetFailureRate() const;
  double GetAbortedRate() const;
  int CompletedDevices() const { return SuccessCount + FailedCount + AbortedCount; }
  int FailedDevices() const { return FailedCount + AbortedCount; }
  // Recounts the batch and its status from its operations.
  void UpdateBatchStats(const std::vector<UpgradeOperation>& operations);
};

}  // namespace qelvar::models
