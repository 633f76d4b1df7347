/*
 * Maps the firmware catalogue and upgrade records to their tables, and supplies the creation and
 * update hooks, the upgrade log and the batch arithmetic. Each Schema function builds its
 * descriptor once; the mapper then finds columns, indexes, JSON output and hooks there.
 * Before-hooks refuse a record or fill it ahead of the write, and after-hooks report success.
 * Batch figures are derived in memory from a list of operations, and nothing here saves them.
 */
#include "internal/models/firmware.h"

#include <chrono>

#include "internal/models/loggers.h"
#include "internal/models/record_helpers.h"

namespace qelvar::models {

using logger::F;
using orm::Default;
using orm::Index;
using orm::NotNull;
using orm::UniqueIndex;

namespace {

// The logger is looked up on the first call and the reference is kept for later ones.
const logger::Logger& FirmwareLog() {
  static const logger::Logger& log = ModelLogger("models.firmware");
  return log;
}

// A total of 0 yields 0 instead of a division by zero. The cast must come before the division: as
// integers 1 / 3 would be 0, while here it gives about 33.3.
double Percent(int part, int total) { return total == 0 ? 0 : static_cast<double>(part) / total * 100; }

}  // namespace

// ---------------------------------------------------------------------------
// Descriptors

const orm::Table<FirmwareCategory>& FirmwareCategory::Schema() {
  // The lambda runs once, on the first call, and the language makes that initialization
  // thread-safe. Callers get a reference that stays valid until the program's static objects are
  // destroyed. The other descriptors below follow the same pattern.
  static const orm::Table<FirmwareCategory> table = [] {
    orm::Table<FirmwareCategory> t("firmware_categories");
    // Two columns that name the same unique index share one rule over the pair, so a name may
    // repeat in another organization. The BeforeCreate registered here runs in place of the base
    // model's hook, which is why no key is generated.
    t.Embed(BaseModel::Schema())
        .Column("name", &FirmwareCategory::Name, NotNull(), UniqueIndex("idx_category_name_org"))
        .Column("description", &FirmwareCategory::Description)
        .Column("organization", &FirmwareCategory::Organization, UniqueIndex("idx_category_name_org"))
        .BeforeCreate(&FirmwareCategory::BeforeCreate)
        .AfterCreate(&FirmwareCategory::AfterCreate);
    return t;
  }();
  return table;
}

const orm::Table<FirmwareBuild>& FirmwareBuild::Schema() {
  static const orm::Table<FirmwareBuild> table = [] {
    orm::Table<FirmwareBuild> t("firmware_builds");
    // A version is unique within its category, not overall. The loaded category goes out through a
    // custom JSON step and has no column, so storing a build never stores its category. With no
    // hook registered here, the base model's hook still supplies the key.
    t.Embed(BaseModel::Schema())
        .Column("category_id", &FirmwareBuild::CategoryID, NotNull(), UniqueIndex("idx_build_version_category"))
        .JsonCustom(
            [](core::JsonWriter& w, const FirmwareBuild& b) { WriteRecordIfPresent(w, "category", b.Category); })
        .Column("version", &FirmwareBuild::Version, NotNull(), UniqueIndex("idx_build_version_category"))
        .Column("os", &FirmwareBuild::OS)
        .Column("changelog", &FirmwareBuild::Changelog);
    return t;
  }();
  return table;
}

const orm::Table<FirmwareImage>& FirmwareImage::Schema() {
  static const orm::Table<FirmwareImage> table = [] {
    orm::Table<FirmwareImage> t("firmware_images");
    // The build has an index of its own and is also half of the unique pair with the type.
    // JsonField puts file_path into the JSON without a column, so a record read from the database
    // has it empty until someone fills it.
    t.Embed(BaseModel::Schema())
        .Column("build_id", &FirmwareImage::BuildID, NotNull(), Index(), UniqueIndex("idx_image_build_type"))
        .JsonCustom([](core::JsonWriter& w, const FirmwareImage& i) { WriteRecordIfPresent(w, "build", i.Build); })
        .Column("type", &FirmwareImage::Type, NotNull(), UniqueIndex("idx_image_build_type"))
        .Column("file_name", &FirmwareImage::FileName, NotNull())
        .Column("file_size", &FirmwareImage::FileSize)
        .Column("checksum", &FirmwareImage::Checksum, NotNull())
        .JsonField("file_path", &FirmwareImage::FilePath);
    return t;
  }();
  return table;
}

const orm::Table<DeviceFirmware>& DeviceFirmware::Schema() {
  static const orm::Table<DeviceFirmware> table = [] {
    orm::Table<DeviceFirmware> t("device_firmwares");
    // The unnamed unique index covers the device alone: a second row for the same device is
    // refused even with a different image. Recording a new image therefore means updating the
    // existing row.
    t.Embed(BaseModel::Schema())
        .Column("device_uuid", &DeviceFirmware::DeviceUUID, NotNull(), UniqueIndex())
        .JsonCustom([](core::JsonWriter& w, const DeviceFirmware& d) { WriteRecordIfPresent(w, "device", d.Device); })
        .Column("image_id", &DeviceFirmware::ImageID, NotNull(), Index())
        .JsonCustom([](core::JsonWriter& w, const DeviceFirmware& d) { WriteRecordIfPresent(w, "image", d.Image); })
        .Column("installed", &DeviceFirmware::Installed, Default("false"));
    return t;
  }();
  return table;
}

const orm::Table<UpgradeOperation>& UpgradeOperation::Schema() {
  static const orm::Table<UpgradeOperation> table = [] {
    orm::Table<UpgradeOperation> t("upgrade_operations");
    // Image and batch carry no NotNull, so an upgrade can be stored outside a batch. The inner
    // quotes in the status default are part of the SQL literal. Both before-hooks must be
    // registered here to run at all; declaring them in the struct is not enough.
    t.Embed(BaseModel::Schema())
        .Column("device_uuid", &UpgradeOperation::DeviceUUID, NotNull(), Index())
        .JsonCustom([](core::JsonWriter& w, const UpgradeOperation& u) { WriteRecordIfPresent(w, "device", u.Device); })
        .Column("image_id", &UpgradeOperation::ImageID, Index())
        .JsonCustom([](core::JsonWriter& w, const UpgradeOperation& u) { WriteRecordIfPresent(w, "image", u.Image); })
        .Column("batch_id", &UpgradeOperation::BatchID, Index())
        .Column("status", &UpgradeOperation::Status, Default("'pending'"), Index())
        .Column("progress", &UpgradeOperation::Progress, Default("0"))
        .Column("log", &UpgradeOperation::Log, orm::Type("text"))
        .Column("upgrade_options", &UpgradeOperation::UpgradeOptions, orm::Type("text"))
        .Column("started_at", &UpgradeOperation::StartedAt)
        .Column("completed_at", &UpgradeOperation::CompletedAt)
        .Column("error_message", &UpgradeOperation::ErrorMessage)
        .Column("details", &UpgradeOperation::Details, orm::Type("text"))
        .BeforeCreate(&UpgradeOperation::BeforeCreate)
        .BeforeUpdate(&UpgradeOperation::BeforeUpdate)
        .AfterCreate(&UpgradeOperation::AfterCreate);
    return t;
  }();
  return table;
}

const orm::Table<BatchUpgradeOperation>& BatchUpgradeOperation::Schema() {
  static const orm::Table<BatchUpgradeOperation> table = [] {
    orm::Table<BatchUpgradeOperation> t("batch_upgrade_operations");
    // No hook sets the status of a new batch, so "idle" comes from the column default. The four
    // counters also start from column defaults and are later replaced together by
    // UpdateBatchStats.
    t.Embed(BaseModel::Schema())
        .Column("build_id", &BatchUpgradeOperation::BuildID, NotNull(), Index())
        .JsonCustom(
            [](core::JsonWriter& w, const BatchUpgradeOperation& b) { WriteRecordIfPresent(w, "build", b.Build); })
        .Column("status", &BatchUpgradeOperation::Status, Default("'idle'"), Index())
        .Column("upgrade_options", &BatchUpgradeOperation::UpgradeOptions, orm::Type("text"))
        .Column("total_devices", &BatchUpgradeOperation::TotalDevices, Default("0"))
        .Column("success_count", &BatchUpgradeOperation::SuccessCount, Default("0"))
        .Column("failed_count", &BatchUpgradeOperation::FailedCount, Default("0"))
        .Column("aborted_count", &BatchUpgradeOperation::AbortedCount, Default("0"));
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------
// FirmwareCategory hooks (they fill nothing: the creator sets the key)

core::Status FirmwareCategory::BeforeCreate(orm::HookContext&) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = FirmwareLog();
  // NotNull would not catch this, since an empty string is not NULL. The failure returned here
  // stops the insert.
  if (Name.empty()) {
    log.Error("Firmware category creation failed: name is required",
              {F("category_id", ID), F("organization", Organization), F("error", "name field is required")});
    return core::Fail("firmware category name is required");
  }
  // Written before the insert, so it records an attempt: the unique index can still refuse the row
  // afterwards. Success is reported by AfterCreate.
  log.Audit("Firmware category creation initiated",
            {F("category_id", ID), F("category_name", Name), F("organization", Organization), F("operation", "create"),
             F("duration_ms", MillisSince(start))});
  return core::Ok();
}

void FirmwareCategory::AfterCreate(orm::HookContext&) {
  FirmwareLog().Info("Firmware category created successfully",
                     {F("category_id", ID), F("category_name", Name), F("organization", Organization),
                      F("operation", "create_success")});
}

// ---------------------------------------------------------------------------
// UpgradeOperation hooks and log

core::Status UpgradeOperation::BeforeCreate(orm::HookContext&) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = FirmwareLog();
  // As with the category name, an empty string would pass the NotNull column, so the hook has to
  // refuse it.
  if (DeviceUUID.empty()) {
    log.Error("Upgrade operation creation failed: device UUID is required",
              {F("operation_id", ID), F("image_id", ImageID), F("error", "device_uuid field is required")});
    return core::Fail("device UUID is required for upgrade operation");
  }
  // Filling the record itself, rather than leaving it to the column default, lets the entries
  // below and the caller see "pending" at once. A status set by the caller is kept.
  if (Status.empty()) {
    Status = std::string(kUpgradePending);
    log.Debug("Set default status for upgrade operation",
              {F("operation_id", ID), F("device_uuid", DeviceUUID), F("status", Status)});
  }
  log.Audit("Firmware upgrade operation creation initiated",
            {F("operation_id", ID), F("device_uuid", DeviceUUID), F("image_id", ImageID), F("batch_id", BatchID),
             F("status", Status), F("operation", "create"), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

// Observes and logs only: every path returns Ok, so this hook neither refuses an update nor checks
// that a status change is a legal step.
core::Status UpgradeOperation::BeforeUpdate(orm::HookContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = FirmwareLog();
  const std::string changed = ctx.ChangedList();
  log.Debug("Upgrade operation update validation",
            {F("operation_id", ID), F("device_uuid", DeviceUUID), F("changed_fields", changed)});
  // Changed takes the column name, not the field name. Renaming a column in the descriptor means
  // renaming it here too.
  if (ctx.Changed("status")) {
    log.Info("Upgrade operation status changed",
             {F("operation_id", ID), F("device_uuid", DeviceUUID), F("new_status", Status), F("progress", Progress),
              F("operation", "status_change")});
  }
  // Clearing the message also counts as a change, but an empty one is no error to report.
  if (ctx.Changed("error_message") && !ErrorMessage.empty()) {
    log.Error("Upgrade operation error occurred",
              {F("operation_id", ID), F("device_uuid", DeviceUUID), F("error_message", ErrorMessage),
               F("status", Status), F("operation", "error_update")});
  }
  log.Audit("Firmware upgrade operation update initiated",
            {F("operation_id", ID), F("device_uuid", DeviceUUID), F("changed_fields", changed), F("status", Status),
             F("operation", "update"), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

void UpgradeOperation::AfterCreate(orm::HookContext&) {
  FirmwareLog().Info("Firmware upgrade operation created successfully",
                     {F("operation_id", ID), F("device_uuid", DeviceUUID), F("image_id", ImageID),
                      F("batch_id", BatchID), F("status", Status), F("operation", "create_success")});
}

// The separator goes before each later line, so the text never gains a trailing newline: "start"
// then "done" gives "start\ndone". An empty line added to an empty log leaves it empty, and the
// next line then becomes the first.
void UpgradeOperation::AppendLog(std::string_view line) {
  if (Log.empty()) {
    Log = std::string(line);
  } else {
    Log += '\n';
    Log += line;
  }
  FirmwareLog().Debug("Upgrade operation log entry added", {F("operation_id", ID), F("device_uuid", DeviceUUID),
                                                            F("log_message", line), F("status", Status)});
}

// ---------------------------------------------------------------------------
// Batch counters

double BatchUpgradeOperation::CalculateProgress() const { return Percent(CompletedDevices(), TotalDevices); }

// The cast drops the fraction instead of rounding: 2 of 3 devices give 66, and 199 of 200 give 99,
// so 100 is not shown before the last device is done.
int BatchUpgradeOperation::Progress() const { return static_cast<int>(CalculateProgress()); }

// All three rates divide by the whole batch, not by the finished devices. One success beside two
// pending devices is 33.3 percent, not 100.
double BatchUpgradeOperation::GetSuccessRate() const { return Percent(SuccessCount, TotalDevices); }
double BatchUpgradeOperation::GetFailureRate() const { return Percent(FailedCount, TotalDevices); }
double BatchUpgradeOperation::GetAbortedRate() const { return Percent(AbortedCount, TotalDevices); }

// Pass every operation of the batch, because the total becomes the size of this list; a partial
// list would shrink the batch. The result stays in memory until the caller saves it.
void BatchUpgradeOperation::UpdateBatchStats(const std::vector<UpgradeOperation>& operations) {
  TotalDevices = static_cast<int>(operations.size());
  // The loop only adds, so without this reset a second call would count the same devices twice.
  SuccessCount = FailedCount = AbortedCount = 0;
  bool running = false;
  for (const UpgradeOperation& op : operations) {
    if (op.Status == kUpgradeSuccess) {
      ++SuccessCount;
    } else if (op.Status == kUpgradeFailed) {
      ++FailedCount;
    } else if (op.Status == kUpgradeAborted) {
      ++AbortedCount;
    } else if (op.Status == kUpgradeInProgress) {
      // Running operations have no counter. Like pending ones they raise the total but not the
      // completed count.
      running = true;
    }
  }
  // The order of these branches decides the status. A running operation outranks failures, so one
  // failed and one in-progress device give "in-progress".
  if (running) {
    Status = std::string(kUpgradeInProgress);
  } else if (FailedCount > 0 || AbortedCount > 0) {
    // With nothing running, a single failed or aborted device marks the batch failed, even while
    // others are pending.
    Status = std::string(kUpgradeFailed);
  } else if (TotalDevices > 0 && TotalDevices == SuccessCount) {
    // An empty batch would satisfy 0 == 0, so the size test keeps it from being reported as a
    // success.
    Status = std::string(kUpgradeSuccess);
  } else {
    // Reached by an empty batch and by one with devices still waiting: one success and one pending
    // give "idle" at 50 percent.
    Status = std::string(kBatchIdle);
  }
}

}  // namespace qelvar::models
