// OpenWrtUpgrader against a fake AP: a DeviceConnection that answers commands
// from a table and records them, and a clock whose sleeps only move it on.
#include "internal/services/firmware/upgraders/openwrt_upgrader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"

namespace qelvar::upgraders {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The AP's UUID before the flash and the device's UUID in ApRun are both this value, so the
// identity check passes unless a case changes one side.
constexpr char kUUID[] = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const std::string kImage = "image bytes for the fake AP";
// Built from kImage, which has to be defined above it: globals in one file are initialized in
// order of definition. The 64 hex digits also matter to the fake's "echo '" branch, which cuts out
// exactly that many.
const std::string kSum = crypto::Sha256Hex(kImage);

// A test sets these fields before the run and reads them afterwards. The state lives outside
// FakeConnection because the upgrader owns the connection, while the test still has to reach the
// AP.
struct FakeAP {
  std::vector<std::string> commands;
  std::map<std::string, std::string> files;  // the AP's checksum file and friends
  // Kept as text so that a case can answer with something that is no number.
  std::string mem_kib = "1048576";
  std::string boot = "single";
  std::string test_output;
  std::string uuid_after = kUUID;  // what the AP says after the flash
  bool flashed = false;
  bool uploaded = false;
  // Counts down in ExecuteCommand, on reads of an existing checksum file without "2>/dev/null".
  int fail_readback = 0;  // checksum read-backs that answer wrong
  // Runs once a command is recorded but before it is answered, so a cancel made here lands while
  // the upgrader is waiting for that command.
  std::function<void()> on_command;
};

class FakeConnection : public DeviceConnection {
 public:
  explicit FakeConnection(FakeAP& ap) : ap_(ap) {}
  core::Status Connect() override {
    connected_ = true;
    return core::Ok();
  }
  core::Status Disconnect() override {
    connected_ = false;
    return core::Ok();
  }
  // Branches match on the start of the command, so a changed command line in the upgrader drops to
  // the last return and gets an empty success. Commands are recorded before the connection check,
  // so `commands` also holds attempts made while disconnected.
  std::pair<std::string, core::Status> ExecuteCommand(std::string_view cmd) override {
    ap_.commands.emplace_back(cmd);
    if (ap_.on_command) ap_.on_command();
    // The flash clears connected_, so later commands fail here until the upgrader calls Connect
    // again.
    if (!connected_) return {"", core::Fail("not connected")};
    const std::string c(cmd);
    if (c.starts_with("uci get openwisp.http.uuid")) return {(ap_.flashed ? ap_.uuid_after : kUUID) + "\n", core::Ok()};
    if (c.starts_with("cat /proc/mtd")) return {ap_.boot + "\n", core::Ok()};
    // Both forms read the same file, but fail_readback spoils just the one without "2>/dev/null".
    // The other form returns the stored text, so a case can seed the file without using up the
    // counter.
    if (c == "cat /etc/openwisp/firmware_checksum 2>/dev/null" || c == "cat /etc/openwisp/firmware_checksum") {
      auto it = ap_.files.find("checksum");
      if (it == ap_.files.end()) return {"", core::Fail("Process exited with status 1")};
      // With fail_readback = 1 the first read sees 1 > 0 and answers garbage; the next sees 0 > 0,
      // which is false, and gets the real sum. The redirect test stands first so that the other
      // form does not decrement the counter.
      if (c.find("2>/dev/null") == std::string::npos && ap_.fail_readback-- > 0) return {"garbage\n", core::Ok()};
      return {it->second, core::Ok()};
    }
    if (c.starts_with("grep MemAvailable")) return {ap_.mem_kib + "\n", core::Ok()};
    if (c.starts_with("sysupgrade --test")) return {ap_.test_output, core::Ok()};
    // A real sysupgrade takes the SSH session down with it, so the flash answers with an error.
    // The normal run still has to succeed, which means the upgrader must not take this error for a
    // failed upgrade.
    if (c.starts_with("/sbin/sysupgrade")) {
      ap_.flashed = true;
      connected_ = false;
      return {"", core::Fail("ssh: connection closed: EOF")};
    }
    if (c.starts_with("echo '")) {
      // "echo '" is 6 characters long, so the sum starts at index 6 and runs for 64 digits. The
      // newline is what echo would add; the file the command writes to is not looked at.
      ap_.files["checksum"] = c.substr(6, 64) + "\n";
      return {"", core::Ok()};
    }
    if (c.starts_with("cat /etc/openwrt_release | grep DISTRIB_RELEASE")) return {"23.05.2\n", core::Ok()};
    // Commands without a branch, such as "rm -f" or "wifi down", succeed silently; tests look for
    // them in `commands`.
    return {"", core::Ok()};
  }
  std::map<std::string, std::string> GetDeviceInfo() override { return {}; }
  // No bytes are copied and on_command is not called, so an upload does not count as a command in
  // the cancel test. The paths are kept to check the names and the removal of the local copy.
  core::Status UploadFile(const std::string& local, const std::string& remote) override {
    ap_.uploaded = true;
    local_path = local;
    remote_path = remote;
    return core::Ok();
  }
  void SetHost(std::string host) override { hosts.push_back(std::move(host)); }

  std::string local_path, remote_path;
  std::vector<std::string> hosts;

 private:
  FakeAP& ap_;
  bool connected_ = false;
};

class FakeDevices : public DeviceService {
 public:
  // Puts `status` over the stored device on each read, so a case can change the address and the
  // status separately. The UUID asked for is ignored.
  core::Result<models::Device> GetByUUID(std::string_view) override {
    ++reads;
    models::Device d = device;
    d.Config.Status = status;
    return d;
  }
  models::Device device;
  std::string status = "applied";
  int reads = 0;
};

// The clock, ping and recorder callbacks capture `this`, so an ApRun must stay where it was built.
// `up` is declared last and is therefore destroyed first, while the `ap` its connection refers to
// still exists.
struct ApRun {
  FakeAP ap;
  // Not owned: it points into the connection held by `up` and is valid as long as `up` is.
  FakeConnection* conn = nullptr;
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  OperationRef op = std::make_shared<SharedOperation>();
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> pings;
  bool ping_answers = true;
  int flash_marks = 0;
  core::Status flash_mark = core::Ok();
  std::unique_ptr<OpenWrtUpgrader> up;

  explicit ApRun(nlohmann::json options = nlohmann::json::object(), std::string checksum = kSum) {
    models::Device d;
    d.UUID = kUUID;
    d.Name = "ap-1";
    d.ManagementIP = "10.0.0.5";
    devices->device = d;
    op->op.ID = "op-1";
    op->op.DeviceUUID = kUUID;
    op->op.UpgradeOptions = orm::UpgradeOptions(orm::JSON(options));
    models::FirmwareImage img;
    img.Checksum = checksum;
    op->op.Image = img;
    auto c = std::make_unique<FakeConnection>(ap);
    // Taken before the move, since `c` is empty afterwards.
    conn = c.get();
    up = std::make_unique<OpenWrtUpgrader>(op, std::move(c), d, devices);
    // Sleeping adds to `now` and returns at once, so the case that waits out 10 minutes takes no
    // real time.
    up->SetClock({[this] { return now; }, [this](std::chrono::milliseconds ms) { now += ms; }});
    up->SetPing([this](const std::string& ip) {
      pings.push_back(ip);
      return ping_answers;
    });
    up->SetFlashRecorder([this](const OperationRef&) {
      ++flash_marks;
      return flash_mark;
    });
  }
  // A new stream for each call, so the image is read from its first byte.
  core::Status Go() {
    std::istringstream in(kImage);
    return up->Upgrade(op, in);
  }
  bool Sent(std::string_view prefix) const {
    for (const auto& c : ap.commands) {
      if (c.starts_with(prefix)) return true;
    }
    return false;
  }
  // Empty when no flash was sent, which is how tests assert that the AP was left alone.
  std::string Flash() const {
    for (const auto& c : ap.commands) {
      if (c.starts_with("/sbin/sysupgrade")) return c;
    }
    return {};
  }
};

TEST(OpenWrtUpgraderTest, NormalRunFlashesWaitsAndWritesTheChecksum) {
  ApRun r;
  ASSERT_TRUE(r.Go());
  EXPECT_EQ(r.up->GetProgress(), std::make_pair(100, std::string("Firmware upgrade completed successfully")));
  EXPECT_EQ(r.Flash(), "/sbin/sysupgrade -F " + r.conn->remote_path);
  EXPECT_THAT(r.conn->remote_path, ::testing::MatchesRegex("/tmp/firmware-[0-9]+\\.bin"));
  EXPECT_FALSE(std::filesystem::exists(r.conn->local_path)) << "the local copy is removed";
  // The fake fills this entry from the "echo '" command, so a match shows that the upgrader wrote
  // the sum itself.
  EXPECT_EQ(r.ap.files["checksum"], kSum + "\n");
  EXPECT_EQ(r.flash_marks, 1);
  // "applied" from the start still waits more than 30 s, polling 10 s apart.
  EXPECT_EQ(r.devices->reads, 5);  // at 0, 10, 20, 30 and 40 s of the wait
  const std::string log = r.op->op.Log;
  EXPECT_THAT(log, HasSubstr("[92%] Firmware version: 23.05.2"));
  EXPECT_THAT(log, HasSubstr("[67%] Starting firmware upgrade process"));
}

TEST(OpenWrtUpgraderTest, Table) {
  struct Case {
    const char* name;
    nlohmann::json options;
    std::function<void(ApRun&)> arrange;
    std::string error;  // empty: success
    std::function<void(ApRun&)> check;
  };
  // In the flags case "n" is the string "true", not a boolean, and the expected command has no -n:
  // a flag counts when its value is a real true. "F" is given as well, yet -F appears once.
  const std::vector<Case> cases = {
      {"skip when the checksum file matches",
       {},
       [](ApRun& r) { r.ap.files["checksum"] = "  " + kSum + "\n"; },
       "",
       [](ApRun& r) {
         // The seeded sum has spaces before it and a newline after it, so the match also depends
         // on trimming.
         EXPECT_FALSE(r.ap.uploaded);
         EXPECT_EQ(r.up->GetProgress().second, "Firmware already up-to-date, skipping upgrade");
       }},
      {"dual boot is flashed anyway",
       {},
       [](ApRun& r) {
         // The same matching sum as in the skip case; the boot answer alone makes the difference.
         r.ap.files["checksum"] = kSum;
         r.ap.boot = "dual";
       },
       "",
       [](ApRun& r) { EXPECT_TRUE(r.Sent("/sbin/sysupgrade")); }},
      {"memory short frees memory and goes on",
       {},
       [](ApRun& r) { r.ap.mem_kib = "not a number"; },
       "",
       [](ApRun& r) {
         // An unreadable memory figure is handled like too little memory, not as an error.
         EXPECT_TRUE(r.Sent("wifi down"));
         EXPECT_TRUE(r.Sent("/etc/init.d/uhttpd stop"));
       }},
      {"test phrase unsupported",
       {},
       [](ApRun& r) { r.ap.test_output = "Image check: Unsupported board"; },
       "firmware test failed: Image check: Unsupported board",
       [](ApRun& r) { EXPECT_TRUE(r.Sent("rm -f /tmp/firmware-")); }},
      {"test phrase invalid image type",
       {},
       [](ApRun& r) { r.ap.test_output = "Invalid image type"; },
       "firmware test failed: Invalid image type",
       nullptr},
      {"test phrase wrong format",
       {},
       [](ApRun& r) { r.ap.test_output = "wrong image format"; },
       "firmware test failed: wrong image format",
       nullptr},
      {"test phrase check failed",
       {},
       [](ApRun& r) { r.ap.test_output = "Image check failed."; },
       "firmware test failed: Image check failed.",
       nullptr},
      {"metadata warning passes", {}, [](ApRun& r) { r.ap.test_output = "metadata not present"; }, "", nullptr},
      {"flags: c first, then u, F once",
       {{"c", true}, {"u", true}, {"F", true}, {"n", "true"}},
       nullptr,
       "",
       [](ApRun& r) { EXPECT_EQ(r.Flash(), "/sbin/sysupgrade -c -u -F " + r.conn->remote_path); }},
      {"factory reset answered by ping",
       {{"n", true}},
       nullptr,
       "",
       [](ApRun& r) {
         EXPECT_EQ(r.pings, std::vector<std::string>{"10.0.0.5"});
         EXPECT_EQ(r.op->op.Details.get()["ping_verified"], true);
         EXPECT_EQ(r.op->op.Details.get()["reset_default"], true);
         // The map gains "checksum" through the echo command alone, so a count of 0 means no sum
         // was written after the reset.
         EXPECT_EQ(r.ap.files.count("checksum"), 0u);
       }},
      {"factory reset never answered",
       {{"n", true}},
       [](ApRun& r) { r.ping_answers = false; },
       "ping verification timeout - device IP may have changed",
       [](ApRun& r) {
         // The count depends on both the ping interval and the time limit, so a change to either
         // shows up here.
         EXPECT_EQ(r.pings.size(), 24u);
         EXPECT_EQ(r.op->op.Details.get()["ping_verified"], false);
       }},
      {"never applied",
       {},
       [](ApRun& r) { r.devices->status = "pending"; },
       "device did not come online within 10m0s",
       nullptr},
      {"new address during the wait",
       {},
       [](ApRun& r) { r.devices->device.ManagementIP = "10.0.0.77"; },
       "",
       [](ApRun& r) { EXPECT_EQ(r.conn->hosts.back(), "10.0.0.77"); }},
      {"wrong device after the flash",
       {},
       [](ApRun& r) { r.ap.uuid_after = "someone-else"; },
       "connected to wrong device after upgrade",
       nullptr},
      {"read-back differs every time",
       {},
       [](ApRun& r) { r.ap.fail_readback = 100; },
       "failed to verify device after upgrade",
       nullptr},
      {"read-back differs once", {}, [](ApRun& r) { r.ap.fail_readback = 1; }, "", nullptr},
      {"another AP at the address",
       {},
       [](ApRun& r) {
         // Changes the UUID the upgrader expects while the AP still answers kUUID; the run has to
         // stop before the upload.
         models::Device other = r.devices->device;
         other.UUID = "11111111-2222-4333-8444-555555555555";
         r.up->SetDevice(other);
       },
       std::string("device UUID mismatch: expected 11111111-2222-4333-8444-555555555555, got ") + kUUID,
       [](ApRun& r) { EXPECT_FALSE(r.ap.uploaded); }},
      {"flash mark not stored",
       {},
       [](ApRun& r) { r.flash_mark = core::Fail("disk I/O error"); },
       "failed to record flash start: disk I/O error",
       [](ApRun& r) { EXPECT_TRUE(r.Flash().empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so files, counters and the clock do not carry over. `arrange` runs
    // after the constructor and can therefore override what it set.
    ApRun r(c.options);
    if (c.arrange) c.arrange(r);
    core::Status st = r.Go();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      // ASSERT returns from the whole test, so an unexpected success here also skips the remaining
      // cases; the EXPECT lines let the table go on.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
    if (c.check) c.check(r);
  }
}

TEST(OpenWrtUpgraderTest, ATamperedImageIsNeverFlashed) {
  // A well-formed sum that differs from kSum, so the run fails on the comparison and not on the
  // format.
  ApRun r({}, std::string(64, 'a'));
  core::Status st = r.Go();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "image checksum mismatch: expected " + std::string(64, 'a') + ", got " + kSum);
  EXPECT_FALSE(r.ap.uploaded);
}

TEST(OpenWrtUpgraderTest, CancelStopsEveryStepBeforeTheFlash) {
  // The n-th command the AP receives brings the cancel; the run stops at its
  // next step and never sends the flash.
  for (int at = 1; at <= 12; ++at) {  // the 13th command is the flash
    SCOPED_TRACE(at);
    ApRun r;
    int seen = 0;
    r.ap.on_command = [&] {
      // Equality makes the cancel happen once, on command `at`; the later checks must find it
      // still in force.
      if (++seen == at) (void)r.up->Cancel();
    };
    core::Status st = r.Go();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "upgrade cancelled");
    EXPECT_TRUE(r.Flash().empty());
  }
  // Once the flash is out, a cancel changes nothing: the AP is flashing.
  ApRun r;
  r.ap.on_command = [&] {
    // The hook runs before the fake sets `flashed`, so during the flash command itself this is
    // still false. The first cancel comes with the next command and repeats on those after it.
    if (r.ap.flashed) (void)r.up->Cancel();
  };
  EXPECT_TRUE(r.Go());
}

}  // namespace
}  // namespace qelvar::upgraders
