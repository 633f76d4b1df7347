// FirmwareUpgradeService: the operations on upgrade operations. One
// implementation of hand-written SQL serves both modes; the mode decides the
// resume at start and the form of an empty list page.
#include "internal/services/firmware/firmware_upgrade_service.h"

#include <nlohmann/json.hpp>

#include "internal/repository/config_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/repository/settings_repository.h"
#include "internal/repository/template_repository.h"
#include "internal/services/common/common.h"
#include "internal/services/configuration/configuration.h"
#include "internal/services/credentials/credentials.h"
#include "internal/services/devices/devices.h"
#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"

namespace qelvar::services {
namespace {

using core::Fail;
using core::Result;
using core::Status;
using logger::F;
using models::UpgradeOperation;

// Creates, reads, lists, cancels, retries, deletes and resumes firmware upgrades, each kept as a
// row of upgrade_operations. A create or a retry stores the row as pending and returns; a
// background thread then finds the image file and hands the operation to the queue, whose workers
// call back into this service to run it. Threads share an operation as one object with its own
// mutex, while started_ holds the ids this process has taken up, so that the delayed resume leaves
// them alone. At shutdown the background threads must end before the queue goes, and the queue
// before the last upgrader tasks are awaited.
constexpr const char* kOperationColumns =
    "id, created_at, updated_at, deleted_at, device_uuid, image_id, batch_id, status, progress, started_at, "
    "completed_at, log, upgrade_options, details";

// Gives no value for NULL, for unreadable text and for the zero time alike, where StoredTimeAt
// would give the zero time. A caller can thus take a set StartedAt or CompletedAt as a real
// moment.
std::optional<core::TimePoint> OptTime(const sql::Row& r, size_t i) {
  if (r.IsNull(i)) return std::nullopt;
  auto t = r.Time(i);
  if (!t || t->time_since_epoch().count() == 0) return std::nullopt;
  return *t;
}

// Reads by position, so the indexes here must change together with kOperationColumns: 0 is id, 4
// is device_uuid, 7 is status. Those three are required; a row without one of them returns false
// and the caller drops it.
bool ReadOperation(const sql::Row& r, UpgradeOperation& op) {
  if (r.IsNull(0) || r.IsNull(4) || r.IsNull(7)) return false;
  op.ID = r.Text(0);
  op.CreatedAt = StoredTimeAt(r, 1);
  op.UpdatedAt = StoredTimeAt(r, 2);
  op.DeletedAt = OptTime(r, 3);
  op.DeviceUUID = r.Text(4);
  op.ImageID = r.Text(5);
  op.BatchID = r.Text(6);
  op.Status = r.Text(7);
  op.Progress = static_cast<int>(r.Int(8));
  op.StartedAt = OptTime(r, 9);
  op.CompletedAt = OptTime(r, 10);
  op.Log = r.Text(11);
  // Options and details that are NULL or do not parse leave the field empty; the row itself is
  // still accepted.
  if (!r.IsNull(12)) {
    if (auto j = orm::JSON::Parse(r[12].AsText())) op.UpgradeOptions = orm::UpgradeOptions(*j);
  }
  if (!r.IsNull(13)) {
    if (auto j = orm::JSON::Parse(r[13].AsText())) op.Details = orm::UpgradeDetails(*j);
  }
  return true;
}

// Puts the operation on the heap with a mutex, so it outlives the call that made it. A caller that
// passes a copy keeps its own value, which later progress does not change.
OperationRef Share(UpgradeOperation op) {
  auto ref = std::make_shared<upgraders::SharedOperation>();
  ref->op = std::move(op);
  return ref;
}

// Writes one whole object as a value, so inside an object the caller has to write the key first.
void WriteCheck(core::JsonWriter& w, const DeviceEligibilityCheck& c) {
  w.BeginObject().Key("device_uuid").String(c.DeviceUUID).Key("device_name").String(c.DeviceName);
  w.Key("has_files").Bool(c.HasFiles).Key("message").String(c.Message).EndObject();
}

void WriteList(core::JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

std::string EligibilityJson(const UpgradeEligibilityResult& r) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("eligible").Bool(r.Eligible).Key("has_credentials").Bool(r.HasCredentials);
  w.Key("device_checks").BeginObject();
  // Keys follow the order in which the devices were checked. No key repeats, because
  // CheckUpgradeEligibility keeps one entry for each uuid.
  for (const auto& [uuid, check] : r.DeviceChecks) {
    w.Key(uuid);
    WriteCheck(w, check);
  }
  w.EndObject();
  w.Key("ineligible_devices");
  WriteList(w, r.IneligibleDevices);
  w.Key("eligible_devices");
  WriteList(w, r.EligibleDevices);
  // The key is left out when there is no message; a reader must not expect an empty string.
  if (!r.ErrorMessage.empty()) w.Key("error_message").String(r.ErrorMessage);
  w.EndObject();
  return out;
}

// device_repo_ is built from the member db_, not from the parameter, which has been moved from by
// then. Members are initialised in the order of their declaration in the class, so db_ has to be
// declared before device_repo_.
FirmwareUpgradeService::FirmwareUpgradeService(orm::DB db, std::shared_ptr<FirmwareService> firmware,
                                               std::shared_ptr<CredentialService> credentials,
                                               std::shared_ptr<DeviceService> devices, const logger::Logger& log,
                                               FirmwareUpgradeOptions options)
    : db_(std::move(db)),
      firmware_(std::move(firmware)),
      credentials_(std::move(credentials)),
      device_repo_(repository::NewDeviceRepository(db_)),
      devices_(std::move(devices)),
      logger_(log.WithModule("firmware_upgrade_service")),
      options_(std::move(options)) {
  // An executor in the options takes the place of the real upgrade run; without one the queue
  // calls executeUpgradeWithContext. The lambda holds a bare `this`, which stays valid because the
  // destructor ends the queue before the members go.
  UpgradeExecutor exec = options_.executor;
  if (!exec) {
    exec = [this](RunContext& ctx, const OperationRef& op, const std::string& path) {
      return executeUpgradeWithContext(ctx, op, path);
    };
  }
  queue_ = std::make_unique<UpgradeQueue>(this, options_.queue, std::move(exec));
  logger_.Info("Firmware upgrade service initialized", {F("operation", "service_initialization")});
  if (options_.resume) {
    const auto delay = options_.resume_delay;
    // The resume waits on its own thread, so construction returns at once.
    Spawn([this, delay] {
      {
        // wait_for returns true when closing_ is set, and the task then ends without resuming
        // anything; a timeout goes on to the resume. The inner block frees spawned_mu_ before
        // ResumePendingOperations, which calls Spawn and would otherwise block on the same mutex.
        std::unique_lock lock(spawned_mu_);
        if (spawned_cv_.wait_for(lock, delay, [this] { return closing_; })) return;
      }
      ResumePendingOperations();
    });
  }
}

FirmwareUpgradeService::~FirmwareUpgradeService() {
  {
    // Setting closing_ and notifying cuts a pending resume delay short. The wait then releases the
    // mutex until each spawned thread has counted itself out. This comes before the queue is
    // dropped because startUpgrade, running on such a thread, still uses queue_.
    std::unique_lock lock(spawned_mu_);
    closing_ = true;
    spawned_cv_.notify_all();
    spawned_cv_.wait(lock, [this] { return spawned_ == 0; });
  }
  // The workers call back into this service: stopped while it is whole.
  queue_.reset();
  // A cancelled run may leave its upgrader finishing on its own thread.
  std::map<std::string, std::shared_future<void>, std::less<>> tasks;
  {
    // The map is swapped out under the lock and awaited after it, so tasks_mu_ is not held while
    // the tasks finish.
    std::lock_guard<std::mutex> lock(tasks_mu_);
    tasks.swap(last_task_);
  }
  for (auto& [id, task] : tasks) task.wait();
}

std::unique_ptr<FirmwareUpgradeService> NewFirmwareUpgradeService(orm::DB db, std::shared_ptr<FirmwareService> firmware,
                                                                  std::shared_ptr<CredentialService> credentials,
                                                                  std::shared_ptr<DeviceService> devices,
                                                                  const logger::Logger& log,
                                                                  FirmwareUpgradeOptions options) {
  return std::make_unique<FirmwareUpgradeService>(std::move(db), std::move(firmware), std::move(credentials),
                                                  std::move(devices), log, std::move(options));
}

// Runs `fn` on a detached thread. The count in spawned_ takes the place of a join: the destructor
// waits until it is back at zero.
void FirmwareUpgradeService::Spawn(std::function<void()> fn) {
  {
    // Counted before the thread exists. If the new thread did this itself, the destructor could
    // see zero and finish while the thread was still starting.
    std::lock_guard lock(spawned_mu_);
    ++spawned_;
  }
  std::thread([fn = std::move(fn), this] {
    // An exception that left the thread function would end the whole process, so a std::exception
    // is logged here and the count below still goes down.
    try {
      fn();
    } catch (const std::exception& e) {
      logger_.Error("Upgrade background task failed", {F("error", e.what())});
    }
    // Notifies while holding the lock: the destructor cannot leave its wait, and destroy the
    // condition variable, until this thread has let go of the mutex.
    std::lock_guard lock(spawned_mu_);
    if (--spawned_ == 0) spawned_cv_.notify_all();
  }).detach();
}

// ---------------------------------------------------------------------------

Result<UpgradeEligibilityResult> FirmwareUpgradeService::CheckUpgradeEligibility(
    const std::vector<std::string>& uuids) {
  UpgradeEligibilityResult out;
  auto count = db_.QueryRow("SELECT COUNT(*) FROM access_credentials WHERE is_active = 1 AND deleted_at IS NULL");
  if (!count) return Fail(core::Wrap(count.error(), "failed to check credentials"));
  // Having no active credential is an answer, not an error: the result is successful, carries
  // ErrorMessage, and no device is looked up. Fail is kept for a query that did not work.
  out.HasCredentials = (*count).Int(0) > 0;
  if (!out.HasCredentials) {
    out.ErrorMessage = "No SSH credentials configured. Please configure access credentials first.";
    return out;
  }
  auto settings = repository::NewSettingsRepository(db_, logger_);
  auto config = NewConfigService(repository::NewConfigRepository(db_), repository::NewTemplateRepository(db_),
                                 device_repo_, settings, logger_, options_.default_system_password);
  for (const auto& uuid : uuids) {
    auto device = device_repo_->GetByUUID(uuid);
    // A device that cannot be read is logged and passed over. It appears in neither list and has
    // no check entry, which is why CreateUpgradeOperation also handles an empty DeviceChecks.
    if (!device) {
      logger_.Error("Failed to get device", {logger::Err(device.error()), F("device_uuid", uuid)});
      continue;
    }
    bool has_files = false;
    // has_files can come from two places: a non-empty "files" array in the rendered configuration,
    // or a credential linked to the device further down. A configuration that cannot be built
    // counts as having no files and does not fail the check.
    if (auto cfg = config->getDeviceConfiguration(uuid, false); cfg && !cfg->RenderedConfig.empty()) {
      const nlohmann::json doc = core::ParseJsonOrDiscarded(cfg->RenderedConfig.text());
      // Text that is not valid JSON does not yield an object, so this one test covers both broken
      // and unexpected documents.
      if (doc.is_object()) {
        auto it = doc.find("files");
        if (it != doc.end() && it->is_array() && !it->empty()) {
          has_files = true;
          logger_.Debug("Device configuration carries files",
                        {F("device_uuid", uuid), F("file_count", static_cast<int64_t>(it->size()))});
        }
      }
    }
    // A linked credential is enough by itself, whatever the configuration says. A failed count
    // leaves has_files as it was.
    if (auto links = db_.QueryRow("SELECT COUNT(*) FROM device_credentials WHERE device_uuid = ?", {uuid});
        links && (*links).Int(0) > 0) {
      has_files = true;
    }
    DeviceEligibilityCheck check{uuid, device->Name, has_files, ""};
    if (has_files) {
      check.Message = "Device is eligible for upgrade";
      out.EligibleDevices.push_back(uuid);
    } else {
      check.Message = "Device configuration missing 'files' section. SSH key deployment required.";
      out.IneligibleDevices.push_back(uuid);
    }
    // A uuid passed twice keeps one entry, with the later check in the earlier one's place. A
    // linear search is used because DeviceChecks is a sequence that keeps the order of the
    // request.
    bool replaced = false;
    for (auto& [k, v] : out.DeviceChecks) {
      if (k == uuid) {
        v = check;
        replaced = true;
      }
    }
    if (!replaced) out.DeviceChecks.emplace_back(uuid, std::move(check));
  }
  // One eligible device is enough: with one of three eligible this is true, and the caller has to
  // read the lists to see which.
  out.Eligible = !out.EligibleDevices.empty();
  return out;
}

// Fails for a missing or deleted image, but not for a missing build: Build then stays empty and
// the caller has no target version.
Result<models::FirmwareImage> FirmwareUpgradeService::ReadImageWithBuild(std::string_view image_id) {
  auto rows = db_.Query(
      "SELECT id, created_at, updated_at, deleted_at, build_id, type, file_name, file_size, checksum FROM "
      "firmware_images WHERE id = ? AND deleted_at IS NULL",
      {image_id});
  if (!rows) return Fail(core::Wrap(rows.error(), "failed to get firmware image"));
  if (rows->empty()) return Fail("firmware image not found");
  const sql::Row& r = (*rows)[0];
  models::FirmwareImage img;
  img.ID = r.Text(0);
  img.CreatedAt = StoredTimeAt(r, 1);
  img.UpdatedAt = StoredTimeAt(r, 2);
  img.BuildID = r.Text(4);
  img.Type = r.Text(5);
  img.FileName = r.Text(6);
  img.FileSize = r.Int(7);
  img.Checksum = r.Text(8);
  if (!img.BuildID.empty() && firmware_) {
    if (auto b = firmware_->GetBuild(img.BuildID)) {
      // The category is dropped from the build, so the image carries the build's own fields and
      // nothing nested below them.
      b->Category.reset();
      img.Build = std::move(*b);
    }
  }
  return img;
}

// The checks and lookups come first and the row is written last, so a refusal leaves nothing in
// the table. Success means that the operation is stored and about to start: later trouble shows in
// its status, not in this result.
Result<UpgradeOperation> FirmwareUpgradeService::CreateUpgradeOperation(std::string_view device_uuid,
                                                                        std::string_view image_id,
                                                                        orm::UpgradeOptions options) {
  logger_.Info("Creating upgrade operation",
               {F("device_uuid", device_uuid), F("image_id", image_id), F("operation", "create_upgrade_operation")});
  auto elig = CheckUpgradeEligibility({std::string(device_uuid)});
  if (!elig) return Fail(core::Wrap(elig.error(), "failed to check upgrade eligibility"));
  if (!elig->HasCredentials) return Fail("no SSH credentials configured, please configure access credentials first");
  // One uuid was asked about, so the first check entry is that device's and its message gives the
  // reason. With no entry the device could not be read, and the general text is used.
  if (elig->EligibleDevices.empty()) {
    if (!elig->DeviceChecks.empty())
      return Fail("device not eligible for upgrade: " + elig->DeviceChecks[0].second.Message);
    return Fail("device not eligible for upgrade");
  }
  auto device = device_repo_->GetByUUID(device_uuid);
  if (!device) {
    logger_.Error("設備不存在", {logger::Err(device.error()), F("device_uuid", device_uuid),
                                 F("operation", "create_upgrade_operation")});
    return core::Failf("device not found: uuid={}", device_uuid);
  }
  auto image = ReadImageWithBuild(image_id);
  if (!image) return Fail(image.error());

  UpgradeOperation op;
  if (auto made = core::AssignUUID(op.ID); !made) return core::Fail(made.error());
  op.DeviceUUID = std::string(device_uuid);
  op.ImageID = std::string(image_id);
  op.Status = std::string(models::kUpgradePending);
  op.Progress = 0;
  op.UpgradeOptions = std::move(options);
  // A reference into op.Details that is read again for the logs after the insert, so `op` must not
  // be moved from before then.
  nlohmann::json& details = op.Details.mutable_get();
  // A device that has reported no version is recorded as "Unknown". to_version has no such
  // default: the key is absent when the build or its version is not known.
  details["from_version"] = device->FirmwareVersion.empty() ? "Unknown" : device->FirmwareVersion;
  if (image->Build && !image->Build->Version.empty()) details["to_version"] = image->Build->Version;
  op.CreatedAt = op.UpdatedAt = core::Now();

  // The count and the insert in one write transaction: no two creations for
  // one device pass the check together.
  Status st = db_.Transaction([&](orm::DB& tx) -> Status {
    auto n = tx.QueryRow(
        "SELECT COUNT(*) FROM upgrade_operations WHERE device_uuid = ? AND status = ? AND deleted_at IS NULL",
        {device_uuid, models::kUpgradeInProgress});
    if (!n) return Fail(core::Wrap(n.error(), "failed to check existing operations"));
    if ((*n).Int(0) > 0) return Fail("another upgrade operation is already in progress for this device");
    // Absent options are stored as NULL, which ReadOperation turns back into an empty field.
    sql::Value opts = op.UpgradeOptions.has_value() ? sql::Value(op.UpgradeOptions.Encode()) : sql::Value();
    auto ins = tx.Exec(
        "INSERT INTO upgrade_operations (id, created_at, updated_at, device_uuid, image_id, status, progress, "
        "upgrade_options, details, log) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {op.ID, op.CreatedAt, op.UpdatedAt, op.DeviceUUID, op.ImageID, op.Status, op.Progress, opts,
         op.Details.Encode(), ""});
    if (!ins) {
      logger_.Error("創建升級操作失敗",
                    {logger::Err(ins.error()), F("device_uuid", device_uuid), F("image_id", image_id),
                     F("status", op.Status), F("operation", "create_upgrade_operation")});
      return Fail(ins.error());
    }
    return core::Ok();
  });
  if (!st) return Fail(st.error());

  // The stored row holds just the two ids; the full device and image are attached for the caller
  // and for the running task.
  op.Device = *device;
  op.Image = *image;
  const std::string to_version = details.contains("to_version") ? details["to_version"].get<std::string>() : "";
  logger_.Info("Upgrade operation created",
               {F("operation_id", op.ID), F("device_uuid", op.DeviceUUID), F("device_name", device->Name),
                F("image_id", op.ImageID), F("from_version", details["from_version"].get<std::string>()),
                F("to_version", to_version)});
  logger_.Audit("韌體升級操作創建",
                {F("operation_id", op.ID), F("device_uuid", op.DeviceUUID), F("device_name", device->Name),
                 F("image_id", op.ImageID), F("action", "upgrade_operation_created")});
  // The option changes the limit of the whole queue, not of this operation alone, and the limit
  // stays after the operation ends.
  if (op.UpgradeOptions.has_value()) {
    auto it = op.UpgradeOptions.get().find("max_concurrent");
    if (it != op.UpgradeOptions.get().end() && it->is_number()) {
      const double v = it->get<double>();
      // The range is tested on the double, because converting one that does not fit an int is
      // undefined. Fractions are cut: 4.7 gives 4 and 100.9 gives 100, while 0.5 and 101 are
      // ignored without an error.
      if (v >= 1 && v < 101) {
        const int n = static_cast<int>(v);
        queue_->UpdateMaxConcurrent(n);
        logger_.Info("Upgrade queue concurrency set by operation", {F("operation_id", op.ID), F("max_concurrent", n)});
      }
    }
  }
  // Share takes a copy here, so the value returned below stays as created while the task changes
  // the shared one.
  OperationRef ref = Share(op);
  {
    // startUpgrade inserts the id too. Doing it here covers the time before that thread runs, when
    // a resume could find the pending row and start it again.
    std::lock_guard<std::mutex> lock(started_mu_);
    started_.insert(op.ID);
  }
  // Announced before the task starts: every later message of this operation
  // (progress, or a failure in the queue) comes from that task.
  if (auto hub = GlobalWebSocketHub()) {
    UpgradeProgressMessage m;
    m.Type = "upgrade_started";
    m.OperationID = op.ID;
    m.DeviceUUID = op.DeviceUUID;
    m.Progress = 0;
    m.Status = std::string(models::kUpgradePending);
    m.Message = "Firmware upgrade operation started";
    m.Timestamp = core::Now();
    hub->SendUpgradeProgress(m);
  }
  Spawn([this, ref] { startUpgrade(ref); });
  return op;
}

// Runs on a spawned thread with nobody to return an error to, so each failure is written to the
// operation as a failed status.
void FirmwareUpgradeService::startUpgrade(const OperationRef& operation) {
  std::string image_id, id;
  {
    // Both ids are copied and the lock is released at once, so the operation is not locked during
    // the file lookup and the queue call.
    std::lock_guard<std::mutex> lock(operation->mu);
    image_id = operation->op.ImageID;
    id = operation->op.ID;
  }
  {
    // Operations started by the resume have not been recorded before this point. For created and
    // retried ones the insert changes nothing, since this is a set of ids.
    std::lock_guard<std::mutex> lock(started_mu_);
    started_.insert(id);
  }
  // A missing firmware service is turned into the same kind of failed result as a missing file, so
  // one branch handles both.
  auto path = firmware_ ? firmware_->GetImageFile(image_id) : Result<std::string>(Fail("firmware service unavailable"));
  if (!path) {
    updateOperationStatus(operation, models::kUpgradeFailed, "Failed to get firmware file: " + path.error().What());
    return;
  }
  // When the queue refuses the job no worker will pick it up, so the status is set here; otherwise
  // the row would stay pending.
  if (auto st = queue_->AddJobWithRetry(operation, *path, 0); !st) {
    updateOperationStatus(operation, models::kUpgradeFailed, "Failed to queue upgrade: " + st.error().What());
  }
}

// `where` is put straight after the table name, so it has to begin with a space, as in " WHERE id
// = ?". Values belong in `args`, one for each question mark and in the same order.
Result<std::vector<UpgradeOperation>> FirmwareUpgradeService::ReadOperations(const std::string& where,
                                                                             std::vector<sql::Value> args) {
  auto rows = db_.Query(std::string("SELECT ") + kOperationColumns + " FROM upgrade_operations" + where, args);
  if (!rows) return Fail(rows.error());
  std::vector<UpgradeOperation> out;
  for (const auto& r : *rows) {
    UpgradeOperation op;
    // A row without its id, device or status is left out without an error, so the result can be
    // shorter than what the query returned.
    if (ReadOperation(r, op)) out.push_back(std::move(op));
  }
  return out;
}

Result<UpgradeOperation> FirmwareUpgradeService::GetUpgradeOperation(std::string_view id) {
  // Text that is not a UUID gets the same answer as an unknown id, and no query is made.
  if (!IsUUIDText(id)) return Fail(core::kRecordNotFound);
  auto ops = ReadOperations(" WHERE id = ? AND deleted_at IS NULL", {id});
  if (!ops) return Fail(ops.error());
  if (ops->empty()) return Fail(core::kRecordNotFound);
  UpgradeOperation op = std::move(ops->front());
  // Device and image are extras: when a lookup fails the field stays empty and the operation is
  // still returned.
  if (!op.DeviceUUID.empty()) {
    if (auto d = device_repo_->GetByUUID(op.DeviceUUID)) op.Device = std::move(*d);
  }
  if (!op.ImageID.empty()) {
    if (auto img = ReadImageWithBuild(op.ImageID)) op.Image = std::move(*img);
  }
  return op;
}

Result<UpgradeOperationPage> FirmwareUpgradeService::ListUpgradeOperations(std::string_view device_uuid,
                                                                           std::string_view status, int64_t page,
                                                                           int64_t page_size, bool include_deleted) {
  // Conditions and arguments are added side by side, so the question marks and their values stay
  // in the same order. Client text goes into `args` and not into the SQL.
  std::vector<std::string> conds;
  std::vector<sql::Value> args;
  if (!include_deleted) conds.push_back("deleted_at IS NULL");
  if (!device_uuid.empty()) {
    conds.push_back("device_uuid = ?");
    args.emplace_back(device_uuid);
  }
  if (!status.empty()) {
    conds.push_back("status = ?");
    args.emplace_back(status);
  }
  std::string where;
  // The first condition opens with WHERE and the others with AND. With just a device given this
  // makes " WHERE deleted_at IS NULL AND device_uuid = ?", and with no condition it stays empty.
  for (size_t i = 0; i < conds.size(); ++i) where += (i == 0 ? " WHERE " : " AND ") + conds[i];
  // Runs before the limit and offset are added to `args`: the count has question marks for the
  // filters alone.
  auto total = db_.QueryRow("SELECT COUNT(*) FROM upgrade_operations" + where, args);
  if (!total) return Fail(total.error());
  const int64_t limit = std::min<int64_t>(page_size, 1000);
  const int64_t offset = page_size * (page - 1);
  args.emplace_back(limit);
  // A page below 1 reads from the start: page 0 at size 20 gives -20, which becomes 0.
  args.emplace_back(offset > 0 ? offset : 0);
  auto ops = ReadOperations(where + " ORDER BY created_at DESC LIMIT ? OFFSET ?", args);
  if (!ops) return Fail(ops.error());
  UpgradeOperationPage out;
  out.Total = (*total).Int(0);
  // Makes one device and one image lookup for each operation. A failed one leaves that field empty
  // and does not fail the page.
  for (auto& op : *ops) {
    if (auto d = device_repo_->GetByUUID(op.DeviceUUID)) op.Device = std::move(*d);
    // Reads the image's own columns without its build, unlike GetUpgradeOperation. The indexes
    // below follow this shorter list, in which build_id is column 3.
    auto img = db_.Query(
        "SELECT id, created_at, updated_at, build_id, type, file_name, file_size, checksum FROM firmware_images "
        "WHERE id = ? AND deleted_at IS NULL",
        {op.ImageID});
    if (img && !img->empty()) {
      const sql::Row& r = (*img)[0];
      models::FirmwareImage i;
      i.ID = r.Text(0);
      // In packaged mode the image's times keep their default values in this list.
      if (!logger::IsPackaged()) {
        i.CreatedAt = StoredTimeAt(r, 1);
        i.UpdatedAt = StoredTimeAt(r, 2);
      }
      i.BuildID = r.Text(3);
      i.Type = r.Text(4);
      i.FileName = r.Text(5);
      i.FileSize = r.Int(6);
      i.Checksum = r.Text(7);
      op.Image = std::move(i);
    }
  }
  out.Operations = std::move(*ops);
  // Set for an empty page in packaged mode, so that whoever writes the answer can tell its two
  // empty forms apart.
  out.NullPage = out.Operations.empty() && logger::IsPackaged();
  return out;
}

// Tries the queue first, then the operations now running. An id found in neither is refused before
// the update, so an operation that has ended keeps its final status.
Status FirmwareUpgradeService::CancelUpgradeOperation(std::string_view id) {
  if (queue_->CancelOperation(id)) {
    logger_.Info("Upgrade operation cancelled through the queue",
                 {F("operation_id", id), F("operation", "cancel_upgrade_operation")});
    logger_.Audit("升級操作取消", {F("operation_id", id), F("action", "upgrade_operation_cancelled"),
                                   F("method", "queue_cancellation")});
  } else {
    // A shared lock is enough: the map itself is not changed, and the flag is set through a
    // pointer held by the entry.
    std::shared_lock lock(operations_mu_);
    auto it = operations_.find(id);
    if (it == operations_.end()) return Fail("operation not found or not in progress");
    it->second.signal->store(true);
  }
  // Both paths mark the row aborted at once, without waiting for the run to notice the signal and
  // stop.
  const core::TimePoint now = core::Now();
  auto r = db_.Exec("UPDATE upgrade_operations SET status = ?, completed_at = ?, updated_at = ? WHERE id = ?",
                    {models::kUpgradeAborted, now, now, id});
  if (!r) return Fail(r.error());
  return core::Ok();
}

Result<UpgradeOperation> FirmwareUpgradeService::RetryUpgradeOperation(std::string_view id) {
  auto op = GetUpgradeOperation(id);
  if (!op) return Fail(op.error());
  // A pending or running operation would otherwise be started twice, and a successful one flashed
  // again.
  if (op->Status != models::kUpgradeFailed && op->Status != models::kUpgradeAborted) {
    return Fail("can only retry failed or aborted operations");
  }
  // The object and the row get the same reset: the object goes to the new run and the row is what
  // a later read or resume sees.
  op->Status = std::string(models::kUpgradePending);
  op->StartedAt.reset();
  op->CompletedAt.reset();
  op->Log.clear();
  // A retry starts over on an AP that never got the flash command; a flashed
  // one is checked again from the start as well, so the mark goes.
  if (op->Details.has_value()) op->Details.mutable_get().erase("flash_sent_at");
  const core::TimePoint now = core::Now();
  auto r = db_.Exec(
      "UPDATE upgrade_operations SET status = ?, started_at = NULL, completed_at = NULL, log = '', details = ?, "
      "updated_at = ? WHERE id = ?",
      {op->Status, op->Details.has_value() ? sql::Value(sql::Blob{op->Details.Encode()}) : sql::Value(), now, id});
  if (!r) return Fail(r.error());
  op->UpdatedAt = now;
  OperationRef ref = Share(*op);
  {
    // Recorded before the task starts, for the same reason as in CreateUpgradeOperation: the row
    // is pending again and a resume could pick it up.
    std::lock_guard<std::mutex> lock(started_mu_);
    started_.insert(op->ID);
  }
  Spawn([this, ref] { startUpgrade(ref); });
  return op;
}

std::map<std::string, int64_t> FirmwareUpgradeService::GetQueueStats() {
  auto stats = queue_->GetStats();
  // Adds two counts from the table to the queue's own numbers, so operations left by an earlier
  // process are counted as well.
  for (const auto& [key, status] :
       {std::pair<const char*, std::string_view>{"pending_operations", models::kUpgradePending},
        {"in_progress_operations", models::kUpgradeInProgress}}) {
    auto n = db_.QueryRow("SELECT COUNT(*) FROM upgrade_operations WHERE status = ?", {status});
    // A failed count shows as 0, so the other statistics still get through.
    stats[key] = n ? (*n).Int(0) : 0;
  }
  return stats;
}

// Marks the row as deleted and keeps it: ListUpgradeOperations can still show it with
// include_deleted, while GetUpgradeOperation no longer finds it.
Status FirmwareUpgradeService::DeleteUpgradeOperation(std::string_view id) {
  const core::TimePoint now = core::Now();
  // The test on deleted_at makes a second delete change no row. It then reports "operation not
  // found", and the time of the first delete is kept.
  auto r = db_.Exec("UPDATE upgrade_operations SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
                    {now, now, id});
  if (!r) return Fail(r.error());
  if (r->rows_affected == 0) return Fail("operation not found");
  logger_.Info("Upgrade operation deleted", {F("operation_id", id), F("operation", "delete_upgrade_operation")});
  logger_.Audit("升級操作刪除", {F("operation_id", id), F("action", "upgrade_operation_deleted")});
  return core::Ok();
}

// Takes up what an earlier process left behind. It runs once after the start delay, on a spawned
// thread, and so reports its errors to the log.
void FirmwareUpgradeService::ResumePendingOperations() {
  logger_.Info("Checking for unfinished upgrade operations");
  const core::TimePoint now = core::Now();
  // This branch changes in-progress rows and leaves pending ones as they are. COALESCE is needed
  // because joining text to a NULL log gives NULL in SQL, which would lose the added line.
  if (logger::IsPackaged()) {
    // No resume here; a run that died without its shutdown must still end.
    auto r = db_.Exec(
        "UPDATE upgrade_operations SET status = ?, completed_at = ?, log = COALESCE(log, '') || ?, updated_at = ? "
        "WHERE status = ? AND deleted_at IS NULL",
        {models::kUpgradeFailed, now, "\nUpgrade aborted: Application shutdown", now, models::kUpgradeInProgress});
    if (!r) logger_.Error("Failed to fail in-progress operations", {logger::Err(r.error())});
    logger_.Info("Skipping the resume of unfinished upgrade operations in packaged mode");
    return;
  }
  // Both lists are read before any row is changed. The loop below sets running operations back to
  // pending, so a later pending query would return them again and start them twice.
  auto pending = ReadOperations(" WHERE status = ? AND deleted_at IS NULL", {models::kUpgradePending});
  if (!pending) {
    logger_.Error("Failed to fetch pending operations", {logger::Err(pending.error())});
    return;
  }
  auto running = ReadOperations(" WHERE status = ? AND deleted_at IS NULL", {models::kUpgradeInProgress});
  // A failure of either query ends the resume before anything has been started.
  if (!running) {
    logger_.Error("Failed to fetch in-progress operations", {logger::Err(running.error())});
    return;
  }
  // Operations this process has handed to the queue already (created or
  // retried since start) are not started a second time.
  auto ours = [this](const UpgradeOperation& op) {
    // The row cannot tell who owns it: an operation created a moment ago is pending just like one
    // left from before. started_ makes the difference.
    std::lock_guard<std::mutex> lock(started_mu_);
    return started_.count(op.ID) > 0;
  };
  std::erase_if(*pending, ours);
  std::erase_if(*running, ours);
  if (pending->empty() && running->empty()) {
    logger_.Info("No unfinished upgrade operations");
    return;
  }
  logger_.Info("Unfinished upgrade operations found", {F("pending_count", static_cast<int64_t>(pending->size())),
                                                       F("in_progress_count", static_cast<int64_t>(running->size()))});
  // Fills in device and image where they can be read. A missing one does not stop the resume,
  // which works from the ids.
  auto attach = [this](UpgradeOperation& op) {
    if (auto d = device_repo_->GetByUUID(op.DeviceUUID)) op.Device = std::move(*d);
    if (auto img = ReadImageWithBuild(op.ImageID)) op.Image = std::move(*img);
  };
  for (auto& op : *pending) {
    // Attached and logged before Share, since the operation is moved into the shared object and
    // `op` must not be read after that.
    attach(op);
    logger_.Info("Resuming pending upgrade operation",
                 {F("operation_id", op.ID), F("device_uuid", op.DeviceUUID),
                  F("device_name", op.Device ? op.Device->Name : ""), F("operation", "resume_pending_operations")});
    OperationRef ref = Share(std::move(op));
    Spawn([this, ref] { startUpgrade(ref); });
  }
  for (auto& op : *running) {
    attach(op);
    // The flash_sent_at key in the details separates the two cases: without it the device has not
    // been told to flash, and the upgrade can start from the beginning.
    const bool flashed = op.Details.has_value() && op.Details.get().contains("flash_sent_at");
    if (flashed) {
      // The AP may have flashed or be half-way: never started over on its own.
      OperationRef ref = Share(std::move(op));
      // Marked failed and not queued. RetryUpgradeOperation accepts a failed operation, so
      // starting again is left to an explicit request.
      updateOperationStatus(ref, models::kUpgradeFailed, "Upgrade interrupted after flash");
      continue;
    }
    logger_.Info(
        "Resuming in-progress upgrade operation",
        {F("operation_id", op.ID), F("previous_progress", op.Progress), F("operation", "resume_pending_operations")});
    (void)db_.Exec("UPDATE upgrade_operations SET status = ?, progress = ? WHERE id = ?",
                   {models::kUpgradePending, 0, op.ID});
    // Brings the object in line with the row just written. A run that had reached 60 percent
    // starts again at 0, because the earlier work is not continued.
    op.Status = std::string(models::kUpgradePending);
    op.Progress = 0;
    OperationRef ref = Share(std::move(op));
    // From here it follows the same path as a new operation, the lookup of the image file
    // included, so a file deleted in the meantime ends it as failed.
    Spawn([this, ref] { startUpgrade(ref); });
  }
}

}  // namespace qelvar::services
