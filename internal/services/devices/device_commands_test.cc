// Device commands against real peers on loopback: a UDP agent on :8082 and
// an sshd whose shell only records what it is sent. Nothing is ever run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/credential_repository.h"
#include "internal/repository/repository_testing.h"
#include "internal/services/credentials/credentials.h"
#include "internal/services/devices/device_peers_testing.h"
#include "internal/services/devices/device_service.h"
#include "platform/core/wait_testing.h"
#include "platform/ssh/ssh.h"

namespace qelvar::services {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The constructor and the CredentialService built in AddCredential both get this value, so a
// private key stored by one side can be read back by the other.
constexpr const char* kPassphrase = "commands test pass phrase";

// Each test gets its own schema, temporary directory and settings. The order of calls matters for
// the SSH cases: AddCredential first, because it collects the public key, then StartAp, then the
// port written into the credential row.
class CommandsTest : public ::testing::Test {
 protected:
  // repo_ and svc_ are built from db_, so db_ has to stay declared before them: members are
  // initialised in declaration order, whatever this list says.
  CommandsTest() : repo_(repository::NewDeviceRepository(db_.db())), svc_(db_.db(), repo_) {
    SetCredentialPassphrase(kPassphrase);
    // The loopback peers answer every step, if slowly on a busy machine; a
    // case about a limit shortens it against a peer that never answers.
    settings_.ssh_connect_timeout = qelvar::testing::kEventLimit;
    settings_.ssh_handshake_timeout = qelvar::testing::kEventLimit;
    settings_.ssh_command_timeout = qelvar::testing::kEventLimit;
    // Both limits are long here. The table test later shortens read alone and leaves total as it
    // is.
    settings_.unmanage_exchange.total = settings_.unmanage_exchange.read = qelvar::testing::kEventLimit;
    // The pin file lives in the temporary directory, so pins from one test are not seen by the
    // next, and a test can open the same path to look at them.
    settings_.known_hosts = dir_.path() / "ssh_known_hosts";
    // A later change to settings_ has no effect until this is called again. Nothing restores the
    // settings after a test; the next fixture's constructor overwrites them.
    SetDeviceCommandSettings(settings_);
  }

  // Returns the device after Create, so callers can use its UUID. The default health "ok" matters:
  // UnmanageDevice turns down a device in another state, such as "warning", before sending
  // anything.
  models::Device AddDevice(const std::string& mac, const std::string& last_ip, std::optional<std::string> management_ip,
                           const std::string& health = "ok") {
    models::Device d;
    d.Name = "ap-" + mac;
    d.MACAddress = mac;
    // A key that is not empty, so that a test can see whether unmanaging cleared it.
    d.Key = std::string(64, 'a');
    d.LastIP = last_ip;
    d.ManagementIP = std::move(management_ip);
    d.HealthStatus = health;
    // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and does
    // not compile in one that returns something. The same holds in AddCredential.
    EXPECT_TRUE(repo_->Create(d));
    return d;
  }

  // An SSH key the AP's sshd accepts, kept as an active credential.
  std::string AddCredential(int port, const std::string& link_to = "", bool active = true,
                            const std::string& name = "ap-login") {
    // The key pair is named after the credential. A second call with the same name in one test
    // reuses the pair, since ssh-keygen would otherwise ask before overwriting it.
    const std::string key_file = (dir_.path() / ("id_" + name)).string();
    if (!std::filesystem::exists(key_file)) {
      const std::string cmd = "ssh-keygen -q -t ed25519 -N '' -C '' -f '" + key_file + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // Collected here and written to authorized_keys by StartAp. A key added after StartAp is not
    // accepted until the server is started again.
    authorized_ += dir_.Read("id_" + name + ".pub");
    CredentialService creds(repository::NewCredentialRepository(db_.db(), DeviceServiceLogger()), repo_,
                            DeviceServiceLogger(), std::string(kPassphrase));
    models::AccessCredential c;
    c.Name = name;
    c.Type = "ssh";
    c.Username = testing::CurrentUser();
    c.Port = port;
    c.IsActive = active;
    c.PrivateKey = dir_.Read("id_" + name);
    auto st = creds.CreateCredential(c);
    EXPECT_TRUE(st) << (st ? "" : st.error().What());
    // The column is written directly, so the row is inactive whatever CreateCredential stored for
    // the flag.
    if (!active) {
      EXPECT_TRUE(db_.db().Pool().Exec("UPDATE access_credentials SET is_active = 0 WHERE id = ?", {c.ID}));
    }
    // Without link_to the credential belongs to no device. The drop, hang and fail cases rely on
    // such an unlinked credential still being tried.
    if (!link_to.empty()) {
      EXPECT_TRUE(
          repository::NewCredentialRepository(db_.db(), DeviceServiceLogger())->AddDeviceCredential(link_to, c.ID));
    }
    return c.ID;
  }

  // One line for each command that reached the shell, in order of arrival. The log is appended to
  // and survives a restart of sshd in the same directory.
  std::string Commands() { return dir_.Read("commands.log"); }
  // The shell reads this file anew for each command, so the mode can change while sshd runs. With
  // no file the shell behaves as "ok".
  void Mode(const std::string& m) { dir_.Write("mode", m); }

  repository::testing::SchemaDB db_;
  tests::TempDir dir_;
  std::shared_ptr<repository::DeviceRepository> repo_;
  DeviceService svc_;
  std::string authorized_;
  DeviceCommandSettings settings_;
};

// ---------------------------------------------------------------------------
// Unmanage over UDP

TEST_F(CommandsTest, UnmanageRepliesFromTheTable) {
  // One row drives two calls: SendUnmanageCommand, checked by accepted and message, and then
  // UnmanageDevice, checked by unmanage and notes.
  struct Case {
    const char* what;
    const char* reply;  // nullptr: the agent stays silent
    bool accepted;
    std::string message;
    std::string unmanage;  // UnmanageDevice's message or error
    std::string notes;     // stored notes ("" when unchanged)
    bool other_port = false;
  };
  // The texts are matched exactly. "Device not managed" counts as already unmanaged, while the
  // lower-case form is a plain failure, and "ACCEPTED" is not "accepted". A rejection that
  // mentions a timeout gives accepted == false but still ends as a successful unmanage.
  const std::vector<Case> cases = {
      {"accepted", R"({"status":"accepted","message":"bye"})", true, "bye", "Device unmanaged successfully",
       "Device unmanaged"},
      {"accepted without message", R"({"status":"accepted"})", true, "Device successfully unmanaged",
       "Device unmanaged successfully", "Device unmanaged"},
      {"rejected", R"({"status":"rejected","message":"busy"})", false, "busy", "failed to unmanage device: busy", ""},
      {"rejected without message", R"({"status":"rejected"})", false, "Device rejected unmanage request",
       "failed to unmanage device: Device rejected unmanage request", ""},
      {"uuid mismatch", R"({"status":"rejected","message":"UUID mismatch: expected x"})", false,
       "UUID mismatch: expected x", "UUID mismatch between controller and device", ""},
      {"not managed", R"({"status":"rejected","message":"Device not managed"})", false, "Device not managed",
       "Device was already unmanaged", "Device already unmanaged"},
      {"not managed, other case", R"({"status":"rejected","message":"device not managed"})", false,
       "device not managed", "failed to unmanage device: device not managed", ""},
      {"timeout in the message", R"({"status":"rejected","message":"agent timeout"})", false, "agent timeout",
       "Device unmanaged successfully", "Device unmanaged"},
      {"upper-case status", R"({"status":"ACCEPTED"})", false, "Unexpected response from device",
       "failed to unmanage device: Unexpected response from device", ""},
      {"no status", R"({"message":"hi"})", false, "Unexpected response from device",
       "failed to unmanage device: Unexpected response from device", ""},
      {"empty datagram", "", false, "No response from device", "failed to unmanage device: No response from device",
       ""},
      {"not JSON", "ok!", false, "Invalid response from device",
       "failed to unmanage device: Invalid response from device", ""},
      {"silent", nullptr, false, "Device did not respond to unmanage command",
       "failed to unmanage device: Device did not respond to unmanage command", ""},
      {"reply from another port", R"({"status":"accepted"})", false, "Device did not respond to unmanage command",
       "failed to unmanage device: Device did not respond to unmanage command", "", true},
  };
  // Keeps the MAC addresses distinct, as all rows share one database: the 14 rows end in 01 to 0e.
  int n = 0;
  for (const Case& c : cases) {
    // A new agent for each row. The port is fixed, so agents differ by loopback address, and the
    // destructor joins the thread at the end of the iteration.
    testing::UdpAgent agent;
    testing::UdpAgent::Answer answer;
    // An empty string and a null pointer differ: "" makes the agent send a datagram of zero bytes,
    // while nullptr leaves reply unset and nothing is sent.
    if (c.reply != nullptr) answer.reply = std::string(c.reply);
    answer.from_other_port = c.other_port;
    ASSERT_TRUE(agent.Start(answer)) << c.what;
    // Only a case where no answer reaches the socket waits out the limit.
    const bool unanswered = c.reply == nullptr || c.other_port;
    // An unanswered row waits in both calls below, so the limit is kept to one second. The other
    // rows keep the long limit, so a slow machine does not turn an answer into a timeout.
    settings_.unmanage_exchange.read = unanswered ? 1s : qelvar::testing::kEventLimit;
    SetDeviceCommandSettings(settings_);
    models::Device d = AddDevice(fmt::format("aa:bb:cc:00:01:{:02x}", ++n), "", agent.address());
    auto out = svc_.SendUnmanageCommand(d);
    EXPECT_EQ(out.accepted, c.accepted) << c.what;
    EXPECT_EQ(out.message, c.message) << c.what;
    // A rejection, bad JSON or silence is reported through message alone. The error is set when
    // the request could not be sent, as the next test shows.
    EXPECT_FALSE(out.error) << c.what;
    // The agent's thread records the datagram, so it may lag behind a call that has already timed
    // out.
    ASSERT_TRUE(qelvar::testing::WaitUntil([&] { return !agent.Received().empty(); })) << c.what;
    // With exceptions turned off, bad input gives a discarded value, which the is_object check
    // then reports with the raw text.
    const nlohmann::json sent = nlohmann::json::parse(agent.Received(), nullptr, false);
    ASSERT_TRUE(sent.is_object()) << c.what << ": " << agent.Received();
    // Order is checked on the raw text because nlohmann::json sorts object members by name when it
    // parses. The prefix is 13 characters: the brace, eleven for the quoted name and the colon.
    EXPECT_EQ(agent.Received().substr(0, 13), "{\"timestamp\":") << "member order";
    EXPECT_EQ(sent["type"], "unmanage");
    EXPECT_EQ(sent["uuid"], d.UUID);

    auto r = svc_.UnmanageDevice(d.UUID);
    // Expected notes double as the success flag: a row with empty notes expects UnmanageDevice to
    // fail and the record to stay as it was.
    if (c.notes.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().What(), c.unmanage) << c.what;
    } else {
      // The streamed message is evaluated only when the assertion fails, so r.error() is not
      // touched on a result that holds a value.
      ASSERT_TRUE(r) << c.what << ": " << r.error().What();
      EXPECT_EQ(r->message, c.unmanage) << c.what;
    }
    // Read again from the database, since d is the copy made before the call.
    auto stored = repo_->GetByUUID(d.UUID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Notes, c.notes) << c.what;
    EXPECT_EQ(stored->Key.empty(), !c.notes.empty()) << c.what << ": the key is cleared exactly when it succeeds";
  }
}

TEST_F(CommandsTest, UnmanageRefusesWhatCannotBeSent) {
  models::Device no_ip = AddDevice("aa:bb:cc:00:02:01", "", std::nullopt);
  auto out = svc_.SendUnmanageCommand(no_ip);
  EXPECT_EQ(out.message, "Device has no management IP configured. Please wait for device to register.");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->What(), "device has no management IP");
  // UnmanageDevice wraps the message meant for the user, not the shorter text in out.error.
  auto r = svc_.UnmanageDevice(no_ip.UUID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "failed to unmanage device: Device has no management IP configured. Please wait for device to register.");

  models::Device bad = AddDevice("aa:bb:cc:00:02:02", "", std::string("not-an-ip"));
  out = svc_.SendUnmanageCommand(bad);
  ASSERT_TRUE(out.error);
  // Only the prefix is compared, as the rest depends on how the address failed to resolve.
  EXPECT_THAT(out.error->What(), StartsWith("failed to resolve device address: "));

  // This agent would accept, so the refusal below can come only from the health state.
  testing::UdpAgent agent;
  ASSERT_TRUE(agent.Start({std::string(R"({"status":"accepted"})")}));
  models::Device sick = AddDevice("aa:bb:cc:00:02:03", "", agent.address(), "warning");
  r = svc_.UnmanageDevice(sick.UUID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "device is in warning state, only healthy devices can be unmanaged");
  // Absence cannot be waited for, so this gives a stray datagram time to show up: two of the
  // agent's 50 ms poll rounds.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agent.Received(), "") << "nothing is sent to an unhealthy device";
}

TEST_F(CommandsTest, BulkUnmanageKeepsRequestOrderAndDuplicates) {
  testing::UdpAgent agent;
  ASSERT_TRUE(agent.Start({std::string(R"({"status":"accepted"})")}));
  models::Device ok = AddDevice("aa:bb:cc:00:03:01", "", agent.address());
  models::Device sick = AddDevice("aa:bb:cc:00:03:02", "", agent.address(), "critical");
  // Four entries give two successes, both from the repeated UUID, and two failures. The repeat
  // succeeds although the first pass already cleared the key, because the agent accepts again.
  auto r = svc_.BulkUnmanageDevices({ok.UUID, "missing", sick.UUID, ok.UUID});
  EXPECT_EQ(r.total, 4);
  EXPECT_EQ(r.success, 2);
  EXPECT_EQ(r.failed, 2);
  ASSERT_EQ(r.results.size(), 4u);
  EXPECT_EQ(r.results[0].device_uuid, ok.UUID);
  EXPECT_TRUE(r.results[0].success);
  ASSERT_TRUE(r.results[0].result);
  EXPECT_EQ(r.results[1].error, "Device not found");
  EXPECT_EQ(r.results[1].device_name, "");
  EXPECT_EQ(r.results[2].error, "Device is in critical state, only healthy devices can be unmanaged");
  EXPECT_TRUE(r.results[3].success) << "a UUID given twice is processed twice";
  EXPECT_EQ(r.message, "Unmanaged 2 devices, 2 failed");
  // With no failures the wording for full success is used, even for an empty list.
  EXPECT_EQ(svc_.BulkUnmanageDevices({}).message, "Successfully unmanaged all 0 devices");
}

// ---------------------------------------------------------------------------
// Reboot and factory reset over SSH

class SshCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can count on sshd being
    // there.
    if (const std::string why = testing::SshdUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  bool StartAp(const std::string& host_key = "host_key") { return sshd_.Start(dir_, authorized_, host_key); }
  // Declared in the derived class, so it is destroyed before the base's dir_: the server stops
  // before its directory goes.
  testing::ApSshd sshd_;
};

TEST_F(SshCommandsTest, RebootAndResetAreRecordedNeverRun) {
  // The port is known only once sshd runs; the credential is made first so its key is authorized.
  const std::string cred = AddCredential(0);
  ASSERT_TRUE(StartAp());
  // There is no WHERE clause, so every credential row gets the port. That is fine while the test
  // has a single one.
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE access_credentials SET port = ?", {sshd_.port()}));
  models::Device d = AddDevice("aa:bb:cc:00:04:01", sshd_.address(), std::nullopt);
  ASSERT_TRUE(repository::NewCredentialRepository(db_.db(), DeviceServiceLogger())->AddDeviceCredential(d.UUID, cred));

  auto r = svc_.RebootDevice(d.UUID);
  ASSERT_TRUE(r) << r.error().What() << dir_.Read("sshd.log");
  EXPECT_EQ(r->message, "Device reboot command sent successfully");
  EXPECT_EQ(r->device, d.Name);
  // Opens the same file the service was given in settings_. Pins are looked up by device UUID, not
  // by address.
  ssh::KnownHosts pins(dir_.path() / "ssh_known_hosts");
  auto pinned = pins.Lookup(d.UUID);
  // Lookup has two layers: the outer one fails when the lookup fails, the inner one is empty when
  // no key is pinned.
  ASSERT_TRUE(pinned && pinned->has_value()) << "the first key is pinned";

  r = svc_.FactoryResetDevice(d.UUID);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->message, "Device factory reset command sent successfully");
  // The reset travels as a single command string, so it makes one line in the log, not two.
  EXPECT_EQ(Commands(), "reboot\ncs reset && reboot\n");
  pinned = pins.Lookup(d.UUID);
  ASSERT_TRUE(pinned);
  EXPECT_FALSE(pinned->has_value()) << "a reset AP comes back with a new host key";
}

TEST_F(SshCommandsTest, DroppedOrSlowSessionCountsAsSentAndFailureFails) {
  AddCredential(0);
  ASSERT_TRUE(StartAp());
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE access_credentials SET port = ?", {sshd_.port()}));
  models::Device d = AddDevice("aa:bb:cc:00:05:01", sshd_.address(), std::nullopt);

  // The shell kills its own sshd session, so the client loses the link without getting an exit
  // status.
  Mode("drop");
  auto r = svc_.RebootDevice(d.UUID);
  EXPECT_TRUE(r) << r.error().What();
  Mode("hang");
  // In "hang" the shell waits until the session ends, so this limit is what ends the call. Two
  // seconds still leave time to connect and send.
  settings_.ssh_command_timeout = 2s;
  SetDeviceCommandSettings(settings_);
  r = svc_.FactoryResetDevice(d.UUID);
  EXPECT_TRUE(r) << "a reset whose session times out after sending was sent: " << r.error().What();
  // Put back before the "fail" case. A timeout counts as sent, so a slow machine with the short
  // limit could turn the expected failure into a success.
  settings_.ssh_command_timeout = qelvar::testing::kEventLimit;
  SetDeviceCommandSettings(settings_);
  Mode("fail");
  r = svc_.FactoryResetDevice(d.UUID);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), StartsWith("failed to execute factory reset command: command execution failed: "));
  // 3 is the exit status the shell gives in "fail" mode.
  EXPECT_THAT(r.error().What(), HasSubstr("3"));
}

TEST_F(SshCommandsTest, ChangedHostKeyIsRefused) {
  AddCredential(0);
  ASSERT_TRUE(StartAp("host_key"));
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE access_credentials SET port = ?", {sshd_.port()}));
  models::Device d = AddDevice("aa:bb:cc:00:06:01", sshd_.address(), std::nullopt);
  // The first connection pins host_key under the device's UUID.
  ASSERT_TRUE(svc_.RebootDevice(d.UUID));
  const std::string address = sshd_.address();
  sshd_.Stop();
  // A new file name makes Start generate a second key. Start also picks a new address and port,
  // which is why the credential and the device are updated below.
  ASSERT_TRUE(StartAp("other_host_key"));
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE access_credentials SET port = ?", {sshd_.port()}));
  // The address changes but the UUID does not, so the earlier pin still applies and the new key
  // does not match it.
  d.LastIP = sshd_.address();
  ASSERT_TRUE(repo_->Update(d));
  auto r = svc_.RebootDevice(d.UUID);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), StartsWith("failed to execute reboot command: failed to connect: "));
  EXPECT_THAT(r.error().What(), HasSubstr("host key mismatch"));
  EXPECT_EQ(Commands(), "reboot\n") << "nothing reaches a host with another key";
}

// Runs on the plain fixture: none of these cases needs a working sshd, so they are not skipped
// where it is absent.
TEST_F(CommandsTest, ConnectFailuresAndMissingCredentials) {
  models::Device no_ip = AddDevice("aa:bb:cc:00:07:01", "", std::nullopt);
  auto r = svc_.RebootDevice(no_ip.UUID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "device IP not available");

  models::Device d = AddDevice("aa:bb:cc:00:07:02", "127.0.0.1", std::nullopt);
  r = svc_.RebootDevice(d.UUID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "no SSH credentials available");
  AddCredential(22, d.UUID, /*active=*/false, "inactive");
  r = svc_.RebootDevice(d.UUID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "no SSH credentials available") << "an inactive linked credential is not used";

  r = svc_.RebootDevice("no-such-device");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "device not found: record not found");

  // A refused port fails at once; a listener that never speaks hits the handshake limit.
  const int refused = qelvar::testing::FreePortOn("127.0.0.1");
  // This credential is active but not linked. The inactive one from above stays in the table and
  // is passed over.
  AddCredential(refused, "", true, "refused");
  r = svc_.RebootDevice(d.UUID);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), StartsWith("failed to execute reboot command: failed to connect: "));

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // sin_port is still zero, so the kernel picks a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Nothing ever calls accept. The kernel completes the TCP connection from the backlog, so
  // connecting works and the client is left waiting for the SSH handshake.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Limited by name, so the inactive credential keeps port 22. The socket address holds the port
  // in network byte order, hence ntohs.
  ASSERT_TRUE(
      db_.db().Pool().Exec("UPDATE access_credentials SET port = ? WHERE name = 'refused'", {ntohs(sa.sin_port)}));
  settings_.ssh_handshake_timeout = 2s;
  SetDeviceCommandSettings(settings_);
  // The listener has to stay open until this returns. It is closed before the assertions, since a
  // failing ASSERT leaves the test at once.
  r = svc_.RebootDevice(d.UUID);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("handshake")) << "the limit ends the wait";
}

TEST_F(CommandsTest, BulkRebootReportsEachDeviceInOrder) {
  AddCredential(qelvar::testing::FreePortOn("127.0.0.1"));  // nothing listens there
  models::Device a = AddDevice("aa:bb:cc:00:08:01", "", std::nullopt);
  models::Device c = AddDevice("aa:bb:cc:00:08:03", "127.0.0.1", std::nullopt);
  // The three entries fail at different stages: no address to use, no such device, and a refused
  // connection. One failure does not stop the rest.
  auto r = svc_.BulkRebootDevices({a.UUID, "unknown", c.UUID});
  EXPECT_EQ(r.total, 3);
  EXPECT_EQ(r.success, 0);
  EXPECT_EQ(r.failed, 3);
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_EQ(r.results[0].error, "device IP not available");
  EXPECT_EQ(r.results[1].error, "Device not found");
  EXPECT_THAT(r.results[2].error, StartsWith("failed to execute reboot command: failed to connect: "));
  EXPECT_EQ(r.message, "Failed to reboot all 3 devices");
}

}  // namespace
}  // namespace qelvar::services
