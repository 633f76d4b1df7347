// OpenWrtUpgrader: the steps of one flash, in order. Until the flash command
// is sent a cancel stops the run at the next step; after it the run goes on
// to its own end, since the AP is flashing whatever we do.
#include "internal/services/firmware/upgraders/openwrt_upgrader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/core/spawn.h"
#include "platform/core/time.h"
#include "platform/crypto/crypto.h"

namespace qelvar::upgraders {
namespace {

using namespace std::chrono_literals;
using core::Fail;
using core::Status;

// Whitespace alone gives an empty string. For " ab\n", b is 1 and the last kept index is 2, so 2 -
// 1 + 1 = 2 characters remain.
std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// True only for a JSON boolean true: absent options, a missing key and the string "true" all read
// as not set.
bool OptionSet(const orm::UpgradeOptions& o, const char* key) {
  if (!o.has_value()) return false;
  auto it = o.get().find(key);
  return it != o.get().end() && it->is_boolean() && it->get<bool>();
}

const Status kCancelled = Fail("upgrade cancelled");

// Prints a word in both cases, so callers compare the output rather than the status. A failed
// command yields no "dual" and is treated as single boot.
constexpr const char* kDualBootTest = "cat /proc/mtd | grep -q UBI_DEV_1 && echo 'dual' || echo 'single'";

}  // namespace

// The steady clock does not jump when the system time is changed, so the waits below keep their
// length.
UpgradeClock UpgradeClock::Real() {
  return UpgradeClock{[] { return std::chrono::steady_clock::now(); },
                      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

// Accepts numeric IPv4 or IPv6 addresses only, so a host name returns false without a ping. The
// call blocks until the child exits.
bool PingOnce(const std::string& ip) {
  // An in6_addr is large enough to receive either address family.
  in6_addr buf{};
  if (::inet_pton(AF_INET, ip.c_str(), &buf) != 1 && ::inet_pton(AF_INET6, ip.c_str(), &buf) != 1) return false;
  auto spawned = core::Spawn({"ping", "-c", "1", "-W", "2", "--", ip});
  if (!spawned) return false;
  const pid_t pid = *spawned;
  int status = 0;
  // A signal may interrupt the wait; it is repeated so that the child is reaped and its exit
  // status read.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

OpenWrtUpgrader::OpenWrtUpgrader(OperationRef operation, std::unique_ptr<DeviceConnection> connection,
                                 models::Device device, std::shared_ptr<DeviceService> device_service)
    : base_(std::move(operation)),
      connection_(std::move(connection)),
      device_(std::move(device)),
      device_service_(std::move(device_service)) {}

Status OpenWrtUpgrader::ValidateOptions(const orm::UpgradeOptions& o) const {
  if (OptionSet(o, "n") && OptionSet(o, "o")) return Fail("options -n and -o cannot be used together");
  if (OptionSet(o, "n") && OptionSet(o, "c")) return Fail("options -n and -c cannot be used together");
  return core::Ok();
}

// Joins the set options in a fixed order and makes sure that -F is there exactly once: no options
// give "-F", and "n" with "c" set to false gives "-n -F".
std::string OpenWrtUpgrader::BuildUpgradeFlags(const orm::UpgradeOptions& o) {
  std::string flags;
  auto add = [&flags](const char* f) {
    if (!flags.empty()) flags += ' ';
    flags += f;
  };
  if (OptionSet(o, "c")) add("-c");
  for (const char* k : {"o", "n", "u", "p", "k", "F"}) {
    if (OptionSet(o, k)) add((std::string("-") + k).c_str());
  }
  if (flags.find("-F") == std::string::npos) add("-F");
  return flags;
}

// Takes the operation's lock itself, so callers must not hold it. Without an operation the detail
// is dropped.
void OpenWrtUpgrader::SetDetail(const std::string& key, const nlohmann::json& value) {
  OperationRef op = base_.Operation();
  if (!op) return;
  std::lock_guard<std::mutex> lock(op->mu);
  op->op.Details.mutable_get()[key] = value;
}

// Wraps Run so that each of its return paths ends with the same cleanup. A null operation keeps
// the one given to the constructor.
Status OpenWrtUpgrader::Upgrade(OperationRef operation, std::istream& image) {
  if (operation) base_.Reset(std::move(operation));
  std::string temp_path;
  Status st = Run(image, temp_path);
  // Run leaves the path non-empty just while a local copy is still there to remove.
  if (!temp_path.empty()) ::unlink(temp_path.c_str());
  (void)connection_->Disconnect();
  return st;
}

Status OpenWrtUpgrader::Run(std::istream& image, std::string& temp_path) {
  OperationRef op = base_.Operation();
  std::string expected_checksum;
  orm::UpgradeOptions options;
  if (op) {
    // Copied out under the lock, which is then released: the steps below take minutes, and
    // SetProgress needs the same lock.
    std::lock_guard<std::mutex> lock(op->mu);
    if (op->op.Image) expected_checksum = op->op.Image->Checksum;
    options = op->op.UpgradeOptions;
  }
  if (IsCancelled()) return kCancelled;
  SetProgress(5, "Connecting to device");
  if (auto st = connection_->Connect(); !st) return Fail(core::Wrap(st.error(), "failed to connect to device"));

  if (IsCancelled()) return kCancelled;
  SetProgress(10, "Verifying device identity");
  {
    auto [out, st] = Exec("uci get openwisp.http.uuid");
    if (!st) return Fail(core::Wrap(st.error(), "failed to get device UUID"));
    // Checked before anything on the device is changed. Command output ends with a newline, hence
    // the trim.
    if (Trim(out) != device_.UUID)
      return core::Failf("device UUID mismatch: expected {}, got {}", device_.UUID, Trim(out));
  }

  // The image is copied once, into the digest and a private temporary file.
  if (IsCancelled()) return kCancelled;
  SetProgress(15, "Checking current firmware version");
  const char* tmp = std::getenv("TMPDIR");
  const std::string tmp_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    auto r = crypto::RandomBelow(1000000000u);
    temp_path = fmt::format("{}/firmware-{}.bin", tmp_dir, r ? *r : static_cast<uint32_t>(attempt));
    // O_EXCL refuses a name that already exists; only then is another number tried, up to 16
    // times. Mode 0600 keeps the image private to this user.
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const std::string why = std::strerror(errno);
    // Cleared so that Upgrade does not unlink a file this run never created. The error text was
    // saved first because later calls may change errno.
    temp_path.clear();
    return core::Failf("failed to create temp file: {}", why);
  }
  crypto::Sha256Stream digest;
  const CopyResult copied = CopyToFile(image, fd, [&digest](std::string_view d) { digest.Update(d); });
  ::close(fd);
  if (!copied.read_error.empty()) return core::Failf("failed to read image: {}", copied.read_error);
  if (!copied.write_error.empty()) return core::Failf("failed to write temp file: {}", copied.write_error);
  const int64_t image_size = copied.bytes;
  const std::string checksum = digest.HexFinal();
  // An operation without a stored checksum skips this check. Otherwise the text must match
  // exactly, including the case of the hex digits.
  if (!expected_checksum.empty() && expected_checksum != checksum) {
    return core::Failf("image checksum mismatch: expected {}, got {}", expected_checksum, checksum);
  }

  if (IsCancelled()) return kCancelled;
  {
    auto [boot, bst] = Exec(kDualBootTest);
    // Only a single-boot AP can skip the flash, when the checksum that WaitAndVerify stored after
    // an earlier run equals this image's.
    if (Trim(boot) != "dual") {
      auto [cur, cst] = Exec(fmt::format("cat {} 2>/dev/null", kChecksumFile));
      if (cst && Trim(cur) == checksum) {
        SetProgress(100, fmt::format("Firmware already up-to-date (checksum: {}...)", checksum.substr(0, 8)));
        // Replaces the current message; the line with the shortened checksum stays in the
        // operation's log.
        SetProgress(100, "Firmware already up-to-date, skipping upgrade");
        return core::Ok();
      }
    }
  }

  if (IsCancelled()) return kCancelled;
  SetProgress(20, "Checking device memory");
  {
    auto [mem, mst] = Exec("grep MemAvailable /proc/meminfo | awk '{print $2}'");
    if (!mst) {
      auto [free_mem, fst] = Exec("grep MemFree /proc/meminfo | awk '{print $2}'");
      if (!fst) return Fail(core::Wrap(fst.error(), "failed to check memory"));
      mem = free_mem;
    }
    // Stays 0 when the reply is empty or not a plain number, so an unreadable figure counts as low
    // memory.
    int64_t kib = 0;
    const std::string t = Trim(mem);
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(t.c_str(), &end, 10);
    if (!t.empty() && end != nullptr && *end == '\0' && errno == 0) kib = v;
    // Asks for twice the image size. A 16 MiB image needs 32768 KiB: 30000 KiB triggers the
    // freeing, exactly 32768 does not. Memory is not measured again afterwards, and failures of
    // the freeing commands are ignored.
    if (kib * 1024 < 2 * image_size) {
      if (IsCancelled()) return kCancelled;
      SetProgress(25, "Freeing up memory");
      (void)Exec("rm -rf /tmp/opkg-lists/");
      (void)Exec("sync && echo 3 > /proc/sys/vm/drop_caches");
      // Stopping is best effort, so a service that the AP does not have is no error.
      for (const char* s : {"uhttpd", "dnsmasq", "openwisp_config", "openwisp-config", "openwisp-monitoring", "cron",
                            "rpcd", "rssileds", "odhcpd", "log"}) {
        (void)Exec(fmt::format("/etc/init.d/{} stop 2>/dev/null", s));
      }
      (void)Exec("wifi down 2>/dev/null");
    }
  }

  if (IsCancelled()) return kCancelled;
  SetProgress(30, "Uploading firmware image");
  // The file name alone, reused on the AP: "/tmp/firmware-42.bin" gives "firmware-42.bin".
  const std::string base = temp_path.substr(temp_path.rfind('/') + 1);
  const std::string remote = std::string(kRemoteUploadDir) + "/" + base;
  if (auto st = connection_->UploadFile(temp_path, remote); !st) {
    return Fail(core::Wrap(st.error(), "failed to upload firmware"));
  }
  ::unlink(temp_path.c_str());
  // The local copy is no longer needed. Clearing the path keeps Upgrade from unlinking the name a
  // second time, when another run could own it.
  temp_path.clear();

  if (IsCancelled()) return kCancelled;
  SetProgress(50, "Testing firmware image");
  {
    auto [out, st] = Exec(fmt::format("sysupgrade --test {} 2>&1", remote));
    // The verdict comes from known phrases in the output, not from the exit status; 2>&1 brings
    // error text in, and lower case makes the match ignore capitals. A refused image is deleted
    // from the AP.
    const std::string lower = Lower(out);
    for (const char* bad : {"invalid image type", "unsupported", "wrong image format", "image check failed"}) {
      if (lower.find(bad) != std::string::npos) {
        (void)Exec("rm -f " + remote);
        return core::Failf("firmware test failed: {}", out);
      }
    }
  }

  if (IsCancelled()) return kCancelled;
  SetProgress(60, "Starting firmware upgrade");
  (void)Exec("cat /proc/uptime | cut -d. -f1");
  auto [boot, bst] = Exec(kDualBootTest);
  // Affects only the progress text and the extra environment reads; the flash command is the same
  // for both kinds.
  const bool dual = Trim(boot) == "dual";
  if (dual) {
    (void)Exec("fw_printenv -n dual_boot_sys 2>/dev/null");
    SetProgress(64, "Dual-boot system detected, preparing partition switch");
  }
  const std::string command = fmt::format("/sbin/sysupgrade {} {}", BuildUpgradeFlags(options), remote);
  (void)Exec("rm -f /etc/openwisp/checksum 2>/dev/null");
  (void)Exec("rm -f /etc/openwisp/firmware_checksum 2>/dev/null");
  SetProgress(65, "Executing: " + command);
  if (IsCancelled()) return kCancelled;
  SetProgress(66, "Stopping services to prepare for upgrade");
  (void)Exec("/etc/init.d/openwisp-config stop 2>/dev/null");
  (void)Exec("/etc/init.d/openwisp-monitoring stop 2>/dev/null");
  (void)Exec("sync");
  clock_.sleep(2s);
  // The last look at the cancel flag. Once the flash is recorded, no later step reads it.
  if (IsCancelled()) return kCancelled;
  // The mark goes to storage first: a run that dies after this point must
  // never be started over on an AP that may be flashing.
  if (record_flash_) {
    // If the mark cannot be stored, the run stops before the flash command is sent.
    if (auto st = record_flash_(op); !st) return Fail(core::Wrap(st.error(), "failed to record flash start"));
  }
  SetProgress(67, "Starting firmware upgrade process");
  (void)Exec(command);  // ends as the AP drops the link; every outcome goes on to the checks
  if (dual) (void)Exec("fw_printenv -n dual_boot_sysupgrade 2>/dev/null");
  (void)connection_->Disconnect();

  // After a factory reset the run ends with a ping test alone; it compares neither UUID nor
  // checksum, and a timeout is returned as a failure with a note in the details.
  if (OptionSet(options, "n")) {
    SetProgress(70, "Device is rebooting with factory reset");
    SetDetail("reset_default", true);
    Status st = PingEnding();
    if (!st) {
      SetDetail("ping_verified", false);
      SetDetail("verification_note", "Device IP may have changed after factory reset");
      return st;
    }
    SetDetail("ping_verified", true);
    SetProgress(100, "Firmware upgrade completed (factory reset)");
    return core::Ok();
  }
  SetProgress(70, "Device is rebooting");
  clock_.sleep(15s);
  SetProgress(75, "Waiting for device to reconnect to controller");
  // From here the result depends on the device returning with the same UUID and accepting the new
  // checksum file.
  return WaitAndVerify(checksum);
}

// Needs a known management address. Waits 30 seconds, then pings up to 24 times with 5 seconds
// between tries: 30 + 23 * 5 = 145 seconds, plus the time of the pings.
Status OpenWrtUpgrader::PingEnding() {
  if (!device_.ManagementIP || device_.ManagementIP->empty())
    return Fail("device IP not available for ping verification");
  SetProgress(72, "Waiting for device to reboot (30 seconds)");
  clock_.sleep(30s);
  SetProgress(75, "Verifying device is online via ping");
  constexpr int kAttempts = 24;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Integer division spreads the tries over 75 to 90: the first gives 75 + 15/24 = 75, the
    // second 75 + 30/24 = 76, the last 90.
    SetProgress(75 + attempt * 15 / kAttempts, fmt::format("Pinging device... (attempt {}/{})", attempt, kAttempts));
    if (ping_(*device_.ManagementIP)) {
      SetProgress(95, "Device responded to ping - upgrade verified");
      return core::Ok();
    }
    if (attempt < kAttempts) clock_.sleep(5s);
  }
  SetProgress(95, "Device not responding to ping - IP may have changed");
  return Fail("ping verification timeout - device IP may have changed");
}

// The first command that succeeds with non-blank output wins, so the order sets the preference.
// The result is never empty; "Unknown" means that none answered.
std::string OpenWrtUpgrader::GetCurrentFirmwareVersion() {
  for (const char* cmd :
       {"cat /etc/openwrt_release | grep DISTRIB_RELEASE | cut -d'=' -f2 | tr -d \"'\"",
        "cat /etc/firmware_version 2>/dev/null", "uci get system.@system[0].firmware_version 2>/dev/null",
        "cat /etc/openwrt_version 2>/dev/null"}) {
    auto [out, st] = Exec(cmd);
    if (st && !Trim(out).empty()) return Trim(out);
  }
  return "Unknown";
}

// First polls the device service until the AP is reported back, then connects to confirm its UUID
// and store the checksum. Both parts must succeed.
Status OpenWrtUpgrader::WaitAndVerify(const std::string& checksum) {
  if (device_.UUID.empty()) return Fail("device information not available");
  constexpr auto kLimit = std::chrono::seconds(600);
  // Kept apart because the loop overwrites device_.ManagementIP; each poll is compared with the
  // address from before the wait.
  const std::optional<std::string> start_ip = device_.ManagementIP;
  const auto start = clock_.now();
  std::optional<models::Device> last;
  for (;;) {
    const auto passed = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - start);
    if (passed >= kLimit) {
      return core::Failf("device did not come online within {}", core::FormatDuration(kLimit));
    }
    // Stays below the 90 set after the loop: 300 seconds give 75 + 7 = 82, and 599 give 75 + 14 =
    // 89.
    SetProgress(75 + static_cast<int>(passed.count() * 15 / 600), "Waiting for device to come online");
    // Without a service nothing can end the wait early, so the loop runs into the time limit.
    if (device_service_) {
      if (auto d = device_service_->GetByUUID(device_.UUID)) {
        last = *d;
        // "applied" is ignored for the first 30 seconds, as the stored status may date from before
        // the reboot. With polls about 10 seconds apart, the one near 40 seconds is the first that
        // can end the wait.
        if (d->Config.Status == "applied" && passed > std::chrono::seconds(30)) break;
        if (d->ManagementIP && !d->ManagementIP->empty() && d->ManagementIP != start_ip) {
          connection_->SetHost(*d->ManagementIP);
          device_.ManagementIP = d->ManagementIP;
        }
      }
    }
    clock_.sleep(10s);
  }
  SetProgress(90, "Connecting to device via SSH");
  // The loop leaves before its own address check, so an address that arrived with the final poll
  // is applied here.
  if (last && last->ManagementIP && !last->ManagementIP->empty()) {
    connection_->SetHost(*last->ManagementIP);
    device_.ManagementIP = last->ManagementIP;
  }
  (void)connection_->Disconnect();
  // Up to ten tries, with a 5 second pause before each but the first. A try that fails disconnects
  // and starts again with a new connection.
  for (int attempt = 1; attempt <= 10; ++attempt) {
    if (attempt > 1) clock_.sleep(5s);
    if (!connection_->Connect()) continue;
    auto [uuid, ust] = Exec("uci get openwisp.http.uuid 2>/dev/null");
    if (!ust) {
      (void)connection_->Disconnect();
      continue;
    }
    if (Trim(uuid) != device_.UUID) {
      (void)connection_->Disconnect();
      // A wrong UUID ends the run at once, since another try at the same address would not make it
      // the right device.
      return Fail("connected to wrong device after upgrade");
    }
    const std::string version = GetCurrentFirmwareVersion();
    // The version is only reported; failing to find one does not fail the upgrade.
    if (!version.empty() && version != "Unknown") SetProgress(92, "Firmware version: " + version);
    SetProgress(95, "Writing checksum file");
    (void)Exec("mkdir -p /etc/openwisp");
    if (auto [w, wst] = Exec(fmt::format("echo '{}' > {}", checksum, kChecksumFile)); !wst) {
      (void)connection_->Disconnect();
      continue;
    }
    auto [back, bst] = Exec(fmt::format("cat {}", kChecksumFile));
    // Success requires reading the same checksum back, because a later run relies on this file to
    // skip the flash. A mismatch uses up one try.
    if (bst && Trim(back) == checksum) {
      (void)connection_->Disconnect();
      SetProgress(100, "Firmware upgrade completed successfully");
      return core::Ok();
    }
    (void)connection_->Disconnect();
  }
  return Fail("failed to verify device after upgrade");
}

}  // namespace qelvar::upgraders
