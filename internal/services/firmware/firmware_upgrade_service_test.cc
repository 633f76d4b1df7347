// FirmwareUpgradeService and its queue on a real schema: retries and their
// end, cancels, a full and a stopped queue, eligibility, one run per device,
// and what start-up does with operations an earlier run left behind.
#include "internal/services/firmware/firmware_upgrade_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/repository/repository_testing.h"
#include "internal/services/firmware/upgrade_status.h"
#include "platform/core/uuid.h"
#include "platform/core/wait_testing.h"

namespace qelvar::services {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class UpgradeServiceTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the setup and keeps the test body from running, so no test sees an
  // empty image_id_.
  void SetUp() override {
    firmware_ = NewFirmwareService(db(), (schema_.dir().path() / "firmware").string(), logger::MainLogger());
    models::FirmwareCategory cat;
    cat.Name = "lab";
    ASSERT_TRUE(firmware_->CreateCategory(cat));
    models::FirmwareBuild build;
    build.CategoryID = cat.ID;
    build.Version = "2.0";
    ASSERT_TRUE(firmware_->CreateBuild(build));
    std::istringstream content("image");
    auto img = firmware_->UploadFirmwareImage(build.ID, "sysupgrade", "fw.bin", content);
    ASSERT_TRUE(img) << img.error().What();
    image_id_ = img->ID;
  }

  orm::DB& db() { return schema_.db(); }

  // A device; `linked` gives it an active credential of its own.
  std::string Device(bool linked = true, const std::string& ip = "10.1.1.1") {
    // The checks in this helper are EXPECT because an ASSERT can only be used in a function that
    // returns void.
    const std::string uuid = *core::NewUUID();
    // The counter sits in the fifth byte of the MAC address, so the first device gets
    // 02:00:00:00:01:01 and the second 02:00:00:00:02:01. The name uses only four characters of
    // the UUID and may repeat. Linked and bare devices get the same '{}' configuration, so the
    // credential is all that tells them apart.
    EXPECT_TRUE(db().Exec(
        "INSERT INTO devices (uuid, organization, \"group\", name, mac_address, \"key\", last_ip, management_ip, "
        "is_deactivated, model, os, system, notes, site, firmware_version, tags, health_status, config_status, "
        "config_error_reason, config_backend, config_templates, config_context, config_config, created, modified) "
        "VALUES (?, 'default', '', ?, ?, '', ?, ?, 0, 'M1', 'OpenWrt', '', '', '', '', '', 'ok', 'applied', '', "
        "'netjsonconfig.OpenWrt', '[]', '{}', '{}', datetime('now'), datetime('now'))",
        {uuid, "ap-" + uuid.substr(0, 4), fmt::format("02:00:00:00:{:02x}:01", ++devices_), ip, ip}));
    if (linked) {
      // The credential row goes in before the link row that names it.
      const std::string cred = *core::NewUUID();
      EXPECT_TRUE(db().Exec(
          "INSERT INTO access_credentials (id, created_at, updated_at, name, type, username, port, private_key, "
          "description, key_type, is_active) VALUES (?, datetime('now'), datetime('now'), ?, 'ssh', 'root', 22, 'x', "
          "'', 'ed25519', 1)",
          {cred, "cred-" + cred}));
      EXPECT_TRUE(
          db().Exec("INSERT INTO device_credentials (device_uuid, credential_uuid) VALUES (?, ?)", {uuid, cred}));
    }
    return uuid;
  }

  // The credential and device services are null, so each test that lets a run start supplies its
  // own executor or make_upgrader.
  std::unique_ptr<FirmwareUpgradeService> Service(FirmwareUpgradeOptions o) {
    return NewFirmwareUpgradeService(db(), firmware_, nullptr, nullptr, logger::MainLogger(), std::move(o));
  }

  // The column name is joined into the SQL text because a placeholder can stand only for a value;
  // pass literal column names.
  std::string Column(const std::string& id, const std::string& column) {
    return schema_.Scalar("SELECT " + column + " FROM upgrade_operations WHERE id = ?", {id});
  }
  // Waits for the stored status to become `want`.
  bool WaitStatus(const std::string& id, const std::string& want) {
    // Polling can miss a status that is soon replaced, so wait for end states such as "failed" or
    // "success".
    return qelvar::testing::WaitUntil([&] { return Column(id, "status") == want; });
  }
  // Writes the row past the service: no job is queued and no record is held in memory, just as an
  // earlier process would leave it. Progress 60 and the log text 'earlier' let a test see what was
  // kept or appended.
  std::string Insert(const std::string& device, const std::string& status, const std::string& details = "{}") {
    const std::string id = *core::NewUUID();
    EXPECT_TRUE(db().Exec(
        "INSERT INTO upgrade_operations (id, created_at, updated_at, device_uuid, image_id, status, progress, log, "
        "details) VALUES (?, datetime('now'), datetime('now'), ?, ?, ?, 60, 'earlier', ?)",
        {id, device, image_id_, status, details}));
    return id;
  }

  // Declared first and so destroyed last, after the firmware service that works on its database.
  repository::testing::SchemaDB schema_;
  std::shared_ptr<FirmwareService> firmware_;
  std::string image_id_;
  int devices_ = 0;  // numbers the devices' MAC addresses
};

// Options for quick tests. Resume is off so that planted rows are not picked up, and the retry
// delay drops from 60 seconds to 20 ms, while the retry count stays at its default of 3. A null
// executor leaves the service's own execution in place.
FirmwareUpgradeOptions Fast(UpgradeExecutor exec) {
  FirmwareUpgradeOptions o;
  o.resume = false;
  o.queue.RetryDelay = 20ms;
  o.executor = std::move(exec);
  return o;
}

TEST_F(UpgradeServiceTest, FailingRunsAreRetriedThreeTimesThenFail) {
  std::atomic<int> runs{0};
  auto svc = Service(Fast([&](RunContext&, const OperationRef&, const std::string& path) -> core::Status {
    // Checked on every run, so the image file must still be there for the last retry too.
    EXPECT_TRUE(std::filesystem::exists(path));
    ++runs;
    return core::Fail("upgrade failed: boom " + std::to_string(runs.load()));
  }));
  auto op = svc->CreateUpgradeOperation(Device(), image_id_, {});
  ASSERT_TRUE(op) << op.error().What();
  // The result is a copy taken at creation, so it reads "pending" even if a worker has already
  // begun; later states have to come from the row.
  EXPECT_EQ(op->Status, "pending");
  EXPECT_EQ(op->Details.get()["to_version"], "2.0");
  EXPECT_EQ(op->Details.get()["from_version"], "Unknown");
  ASSERT_TRUE(WaitStatus(op->ID, "failed"));
  // One first run plus three retries makes four. The log's "after 3 attempts" counts the retries,
  // while "boom 4" is the error of the fourth run. The count is final here because "failed" is
  // stored only once the retries are used up.
  EXPECT_EQ(runs.load(), 4);
  EXPECT_THAT(Column(op->ID, "log"), EndsWith("Upgrade failed after 3 attempts: upgrade failed: boom 4"));
  EXPECT_NE(Column(op->ID, "completed_at"), "<NULL>");
  bool seen = false;
  // The status manager is not reached through this service and may hold entries of other
  // operations, hence the search by ID.
  for (const auto& s : GetUpgradeStatusManager(logger::MainLogger()).GetRecentStatuses()) {
    if (s.OperationID == op->ID) {
      seen = true;
      EXPECT_EQ(s.Phase, "failed");
      EXPECT_EQ(s.ErrorMessage, "upgrade failed: boom 4");
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(UpgradeServiceTest, AfterTheFlashNothingIsRetried) {
  std::atomic<int> runs{0};
  auto svc = Service(Fast([&](RunContext&, const OperationRef& op, const std::string&) -> core::Status {
    ++runs;
    {
      // The record is shared with the service, so its own lock is held for the change and released
      // before the failure is returned.
      std::lock_guard<std::mutex> lock(op->mu);
      // Marks the flash in the shared record only, not in the row. The presence of the key is
      // enough to stop retries; "now" is not a timestamp.
      op->op.Details.mutable_get()["flash_sent_at"] = "now";
    }
    return core::Fail("upgrade failed: device did not come online within 10m0s");
  }));
  auto op = svc->CreateUpgradeOperation(Device(), image_id_, {});
  ASSERT_TRUE(op);
  ASSERT_TRUE(WaitStatus(op->ID, "failed"));
  // Five times the retry delay of 20 ms, so a retry queued by mistake would have run and been
  // counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_THAT(Column(op->ID, "log"),
              EndsWith("Upgrade failed after flash: upgrade failed: device did not come online within 10m0s"));
}

TEST_F(UpgradeServiceTest, CancelDuringTheRetryWait) {
  std::atomic<int> runs{0};
  FirmwareUpgradeOptions o = Fast([&](RunContext&, const OperationRef&, const std::string&) -> core::Status {
    ++runs;
    return core::Fail("upgrade failed: boom");
  });
  o.queue.RetryDelay = qelvar::testing::kEventLimit;  // only the cancel ends it in time
  auto svc = Service(std::move(o));
  auto op = svc->CreateUpgradeOperation(Device(), image_id_, {});
  ASSERT_TRUE(op);
  // The run must have begun first; otherwise the cancel could hit a job still in the queue and the
  // count below would be 0.
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] { return runs.load() > 0; }));
  std::this_thread::sleep_for(50ms);  // most likely in the wait by now; a cancel during the run ends alike
  ASSERT_TRUE(svc->CancelUpgradeOperation(op->ID));
  // Read without polling: the cancel has stored the status by the time it returns.
  EXPECT_EQ(Column(op->ID, "status"), "aborted");
  EXPECT_TRUE(qelvar::testing::WaitUntil([&] { return svc->GetQueueStats()["active_jobs"] == 0; }))
      << "the wait ended with the cancel";
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(svc->CancelUpgradeOperation(op->ID).error().What(), "operation not found or not in progress");
  // An aborted operation may be started afresh, with its log and start time cleared. The checks
  // use the returned copy because a worker may already be changing the row.
  auto retried = svc->RetryUpgradeOperation(op->ID);
  ASSERT_TRUE(retried) << retried.error().What();
  EXPECT_EQ(retried->Status, "pending");
  EXPECT_EQ(retried->Log, "");
  EXPECT_FALSE(retried->StartedAt);
}

TEST_F(UpgradeServiceTest, FullAndStoppedQueue) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Ignores its context, so neither a cancel nor a shutdown ends the run; only `release` does.
  FirmwareUpgradeOptions o = Fast([&](RunContext&, const OperationRef&, const std::string&) -> core::Status {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return core::Ok();
  });
  o.queue.MaxConcurrent = 1;
  auto svc = Service(std::move(o));
  // A record without a row in the database; all the jobs of this test share it.
  auto op = std::make_shared<upgraders::SharedOperation>();
  op->op.ID = *core::NewUUID();
  ASSERT_TRUE(svc->Queue().AddJobWithRetry(op, "/nowhere", 0));  // taken by the one worker
  // The worker must hold the first job before the queue is filled. Were it still waiting, it would
  // take one of the 1000 places and the last addition of the loop would fail.
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] { return svc->GetQueueStats()["active_jobs"] == 1; }));
  for (size_t i = 0; i < UpgradeQueue::kCapacity; ++i) ASSERT_TRUE(svc->Queue().AddJobWithRetry(op, "/nowhere", 0));
  EXPECT_EQ(svc->Queue().AddJobWithRetry(op, "/nowhere", 0).error().What(), "upgrade queue is full");
  EXPECT_EQ(svc->GetQueueStats()["queue_size"], 1000);

  // 0 is raised to 1 and 250 lowered to 100. These calls follow the queue_size check because
  // raising the limit starts workers, which may draw waiting jobs.
  svc->Queue().UpdateMaxConcurrent(0);
  EXPECT_EQ(svc->GetQueueStats()["max_concurrent"], 1);
  svc->Queue().UpdateMaxConcurrent(250);
  EXPECT_EQ(svc->GetQueueStats()["max_concurrent"], 100);
  svc->Queue().UpdateMaxConcurrent(1);

  // This row has no job in the queue, so the shutdown has to find it in storage.
  const std::string pending = Insert(Device(), "pending");
  // The one call both reports the timeout and fails the pending row, so a timeout does not mean
  // that nothing was done.
  EXPECT_EQ(svc->Queue().Shutdown(100ms).error().What(), "shutdown timeout after 100ms");
  EXPECT_EQ(Column(pending, "status"), "failed");
  EXPECT_THAT(Column(pending, "log"), EndsWith("earlier\nUpgrade aborted: Application shutdown"));
  EXPECT_EQ(svc->Queue().AddJobWithRetry(op, "/nowhere", 0).error().What(), "upgrade queue is shutting down");
  {
    // Set under the lock so that a worker between testing `release` and going to sleep cannot miss
    // the notification.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The worker outlived the first limit; the queue may go only once it left.
  EXPECT_TRUE(svc->Queue().Shutdown(qelvar::testing::kEventLimit));
}

TEST_F(UpgradeServiceTest, Eligibility) {
  auto svc = Service(Fast(nullptr));
  // Has to come before the first linked device, which adds the credential whose absence is tested
  // here.
  auto none = svc->CheckUpgradeEligibility({*core::NewUUID()});
  ASSERT_TRUE(none);
  EXPECT_EQ(
      EligibilityJson(*none),
      R"({"eligible":false,"has_credentials":false,"device_checks":{},"ineligible_devices":[],)"
      R"("eligible_devices":[],"error_message":"No SSH credentials configured. Please configure access credentials first."})");

  const std::string linked = Device(true);
  const std::string bare = Device(false);
  const std::string unknown = *core::NewUUID();
  auto r = svc->CheckUpgradeEligibility({unknown, bare, linked});
  ASSERT_TRUE(r);
  // One eligible device is enough for the whole result to be eligible, even with a bare one in the
  // list.
  EXPECT_TRUE(r->Eligible);
  EXPECT_EQ(r->EligibleDevices, std::vector<std::string>{linked});
  EXPECT_EQ(r->IneligibleDevices, std::vector<std::string>{bare});
  // Three devices were asked about, but the unknown one gets no check and appears in neither list.
  // The checks keep the order asked, so index 0 is the bare device.
  ASSERT_EQ(r->DeviceChecks.size(), 2u);
  EXPECT_EQ(r->DeviceChecks[0].second.Message,
            "Device configuration missing 'files' section. SSH key deployment required.");

  auto refused = svc->CreateUpgradeOperation(bare, image_id_, {});
  EXPECT_EQ(
      refused.error().What(),
      "device not eligible for upgrade: Device configuration missing 'files' section. SSH key deployment required.");
  // The linked device passes the eligibility check, which leaves the image as the reason for the
  // refusal.
  EXPECT_EQ(svc->CreateUpgradeOperation(linked, *core::NewUUID(), {}).error().What(), "firmware image not found");
  // An empty list is not an error; it succeeds with nothing eligible, although a credential exists
  // by now.
  auto empty = svc->CheckUpgradeEligibility({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Eligible);
}

// A simulated AP that works until the test lets it finish, so that two runs
// of one device overlap.
class HeldUpgrader : public upgraders::FirmwareUpgrader {
 public:
  // Keeps a reference, so the flag must outlive every run; the test declares it before the
  // service.
  explicit HeldUpgrader(const std::atomic<bool>& release) : release_(release) {}
  core::Status Cancel() override { return base_.Cancel(); }
  std::pair<int, std::string> GetProgress() const override { return base_.GetProgress(); }
  core::Status Upgrade(OperationRef op, std::istream&) override {
    base_.Reset(std::move(op));
    base_.SetProgress(50, "working");
    // The result is ignored, so a wait that runs into its limit also lets the run finish instead
    // of hanging the test.
    qelvar::testing::WaitUntil([&] { return release_.load(); });
    base_.SetProgress(100, "done");
    return core::Ok();
  }
  core::Status ValidateOptions(const orm::UpgradeOptions&) const override { return core::Ok(); }

 private:
  const std::atomic<bool>& release_;
  upgraders::BaseUpgrader base_;
};

TEST_F(UpgradeServiceTest, OneRunPerDevice) {
  FirmwareUpgradeOptions o;
  o.resume = false;
  // Without this the refused run would be retried and could succeed once the first had ended,
  // leaving no "failed" row to find.
  o.queue.RetryAttempts = 0;
  // Runs start only once both creations are done, so that both meet at the start.
  std::atomic<bool> go{false}, release{false};
  o.make_upgrader = [&go, &release](
                        const OperationRef&,
                        const models::Device&) -> core::Result<std::unique_ptr<upgraders::FirmwareUpgrader>> {
    // Without this gate the first run could be in progress before the second creation, which would
    // then be refused itself, as the last check of this test shows.
    qelvar::testing::WaitUntil([&] { return go.load(); });
    return std::make_unique<HeldUpgrader>(release);
  };
  auto svc = Service(std::move(o));
  const std::string dev = Device();
  // Two creations at once both pass while nothing runs; their runs do not.
  core::Result<models::UpgradeOperation> a = core::Fail("unset"), b = core::Fail("unset");
  std::thread ta([&] { a = svc->CreateUpgradeOperation(dev, image_id_, {}); });
  std::thread tb([&] { b = svc->CreateUpgradeOperation(dev, image_id_, {}); });
  ta.join();
  tb.join();
  go = true;
  ASSERT_TRUE(a && b) << (a ? "" : a.error().What()) << (b ? "" : b.error().What());
  // The second run is refused while the first still works; then the first ends.
  const bool refused = qelvar::testing::WaitUntil(
      [&] { return Column(a->ID, "status") == "failed" || Column(b->ID, "status") == "failed"; });
  // Released before the assertion, so that a failed one does not leave the service's destructor
  // waiting for a held run.
  release = true;
  ASSERT_TRUE(refused);
  ASSERT_TRUE(qelvar::testing::WaitUntil(
      [&] { return Column(a->ID, "status") == "success" || Column(b->ID, "status") == "success"; }));
  std::vector<std::string> statuses = {Column(a->ID, "status"), Column(b->ID, "status")};
  // Either run may win, so the pair is sorted before it is compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"failed", "success"}));
  const std::string loser = Column(a->ID, "status") == "failed" ? a->ID : b->ID;
  EXPECT_THAT(Column(loser, "log"), HasSubstr("another upgrade operation is already in progress for this device"));
  // While one is in progress, no new operation is created for the device.
  Insert(dev, "in-progress");
  // The planted row belongs to no run of this process, so the refusal rests on the stored status.
  EXPECT_EQ(svc->CreateUpgradeOperation(dev, image_id_, {}).error().What(),
            "another upgrade operation is already in progress for this device");
}

TEST_F(UpgradeServiceTest, ResumeAtStart) {
  const std::string dev = Device();
  // Each of the three rows has its own device, or the rule of one run per device could refuse one
  // of them.
  const std::string pending = Insert(Device(), "pending");
  const std::string running = Insert(Device(), "in-progress");
  const std::string flashed = Insert(dev, "in-progress", R"({"flash_sent_at":"2026-01-01T00:00:00Z"})");
  std::mutex mu;
  std::vector<std::string> ran;
  FirmwareUpgradeOptions o = Fast([&](RunContext&, const OperationRef& op, const std::string&) -> core::Status {
    std::lock_guard lock(mu);
    std::lock_guard op_lock(op->mu);
    ran.push_back(op->op.ID);
    return core::Ok();
  });
  // Resuming happens at start, so the rows above are planted before the service is built.
  o.resume = true;
  o.resume_delay = 0ms;
  auto svc = Service(std::move(o));
  ASSERT_TRUE(WaitStatus(pending, "success"));
  ASSERT_TRUE(WaitStatus(running, "success"));
  ASSERT_TRUE(WaitStatus(flashed, "failed"));
  EXPECT_THAT(Column(flashed, "log"), EndsWith("Upgrade interrupted after flash"));
  std::lock_guard lock(mu);
  // Several workers may take the two jobs in either order. Both IDs are present by now, since
  // "success" is stored only after the executor has returned.
  std::sort(ran.begin(), ran.end());
  std::vector<std::string> want = {pending, running};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ran, want) << "the flashed one never runs again";
}

}  // namespace
}  // namespace qelvar::services

namespace qelvar::services {
namespace {

TEST_F(UpgradeServiceTest, SamplerLetsThroughFirstsBigStepsAndTheEnd) {
  auto svc = Service(Fast(nullptr));
  const struct {
    const char* op;
    int progress;
    bool written;
  } readings[] = {
      {"a", 10, true},  {"a", 12, false}, {"a", 14, false}, {"a", 15, true},   // 15 is 5 over 10
      {"a", 15, false}, {"a", 3, false},  {"a", 100, true}, {"a", 100, true},  // going back is no step
      {"b", 40, true},  {"b", 40, false},
  };
  // The rows form one sequence, as each reading is judged against the last one written for its
  // operation. 12 and 14 are compared with 10, not with each other, and 15 passes at a distance of
  // 5. 3 is held back, 100 passes even when repeated, and "b" starts anew with its own first
  // reading. The sampler also stores a time for each operation, so the table holds for readings in
  // quick succession.
  for (const auto& r : readings) {
    EXPECT_EQ(svc->shouldLogProgress(r.op, r.progress), r.written) << r.op << " " << r.progress;
  }
}

}  // namespace
}  // namespace qelvar::services

namespace qelvar::services {
namespace {

TEST(MockUpgraderTest, CancelStopsAtTheNextStep) {
  // Each pause is long beside how late a busy machine lets the canceller act.
  MockUpgrader up(std::chrono::seconds(2));
  auto op = std::make_shared<upgraders::SharedOperation>();
  std::istringstream image("");
  // Upgrade() blocks the test's own thread, so the cancel has to come from another one. It arrives
  // after two full pauses, about four seconds in.
  std::thread canceller([&] {
    qelvar::testing::WaitUntil([&] { return up.GetProgress().first >= 50; });  // the third pause
    (void)up.Cancel();
  });
  core::Status st = up.Upgrade(op, image);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "upgrade cancelled");
  // A cancel leaves the progress at the last step reached and does not reset it.
  EXPECT_EQ(up.GetProgress(), std::make_pair(50, std::string("Verifying firmware")));
  // Each step adds one line as it begins, so three lines show that the remaining two of the five
  // steps never started.
  EXPECT_EQ(op->op.Log, "[10%] Starting upgrade process\n[30%] Uploading firmware\n[50%] Verifying firmware");
}

}  // namespace
}  // namespace qelvar::services
