/*
 * Checks discovery from its pure helpers up to a whole handshake over loopback UDP. The range and
 * URL helpers are run on tables of inputs, the scanner against a hand-filled listener and several
 * simulated APs, and the coordinator against one simulated AP that gets its probes and confirms
 * and answers the listener. Time is a variable the tests move by hand, so ages and expiries need
 * no real waiting. Log output goes to a file in a temporary directory, which the tests search for
 * expected lines and for secrets that must not appear.
 */
#include "internal/discovery/service.h"

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/discovery/discovery_testing.h"
#include "internal/discovery/udp.h"
#include "pkg/openwisp/openwisp.h"
#include "tests/log_entries.h"
#include "tests/server_harness.h"

namespace qelvar::discovery {
namespace {

using testing::Eventually;
using testing::FakeAP;
using ::testing::HasSubstr;

TEST(NetworkRange, Calculate) {
  EXPECT_EQ(*CalculateNetworkRange("10.9.0.87", "255.255.255.0"), "10.9.0.0/24");
  EXPECT_EQ(*CalculateNetworkRange("192.168.1.77", "255.255.0.0"), "192.168.0.0/16");
  EXPECT_EQ(*CalculateNetworkRange("127.0.0.1", "255.255.255.255"), "127.0.0.1/32");
  // A mask with a gap in its set bits has no prefix length, so it is refused rather than rounded.
  EXPECT_EQ(CalculateNetworkRange("10.9.0.87", "255.0.255.0").error().What(), "invalid netmask: 255.0.255.0");
  EXPECT_EQ(CalculateNetworkRange("::1", "255.255.255.0").error().What(), "invalid IP address: ::1");
  EXPECT_EQ(CalculateNetworkRange("10.9.0.87", "").error().What(), "invalid netmask: ");
}

TEST(NetworkRange, PortOfBaseURL) {
  struct Case {
    const char* url;
    const char* port;
    bool error;
  };
  // A missing port, or an empty URL, gives 8080 without an error. A URL that cannot be parsed also
  // gives 8080 but fills the error text, so the caller can go on and still report it.
  const Case cases[] = {
      {"http://10.9.0.87:9000", "9000", false},
      {"http://10.9.0.87", "8080", false},
      {"http://h:9000/path?q=1", "9000", false},
      {"http://u:p@h:7000", "7000", false},
      {"http://[::1]:8443", "8443", false},
      {"", "8080", false},
      {"http://h:abc", "8080", true},
      {"http://h:\x01", "8080", true},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so text left by an earlier failure cannot pass for this one's.
    std::string error;
    EXPECT_EQ(PortOfURL(c.url, &error), c.port) << c.url;
    EXPECT_EQ(!error.empty(), c.error) << c.url;
  }
}

TEST(Scanner, ParseIPRange) {
  struct Case {
    const char* text;
    uint64_t count;
    const char* error;
  };
  // Counts leave out the network and broadcast addresses: a /24 has 256 - 2 = 254 and a /16 has
  // 65536 - 2 = 65534. A /31 or /32 therefore parses but yields 0, while a bare address counts as
  // 1. Anything wider than /16 is refused. A null error marks a case that must parse.
  const Case cases[] = {
      {"10.9.0.0/24", 254, nullptr},
      {"10.9.0.77/24", 254, nullptr},
      {"10.9.0.5", 1, nullptr},
      {"10.9.0.5/32", 0, nullptr},
      {"10.9.0.4/31", 0, nullptr},
      {"10.9.0.0/16", 65534, nullptr},
      {"10.9.0.0/33", 0, "invalid IP range: 10.9.0.0/33"},
      {"10.0.0.0/15", 0, "IP range too large: 10.0.0.0/15"},
      {"10.0.0.0/8", 0, "IP range too large: 10.0.0.0/8"},
      {"nonsense", 0, "invalid IP range: nonsense"},
      {"10.9.0.0/", 0, "invalid IP range: 10.9.0.0/"},
  };
  for (const auto& c : cases) {
    auto r = ParseIPRange(c.text);
    if (c.error) {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only on
      // failure; the other branch guards its value likewise.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().What(), c.error);
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->Count(), c.count) << c.text;
    }
  }
  auto r = *ParseIPRange("10.9.0.0/24");
  EXPECT_EQ(FormatIPv4(r.first), "10.9.0.1");
  EXPECT_EQ(FormatIPv4(r.last), "10.9.0.254");
}

// A source for the scanner alone: a listener the test fills by hand.
class StubSource : public ScanContextSource {
 public:
  // Hands out a copy of ctx as it is at the call, so a test can change ctx between two scans.
  ScanContext GetScanContext() const override { return ctx; }
  ScanContext ctx;
};

// Four simulated APs cover the choices: .2 is unknown and .5 was last seen long ago, so both are
// probed; .3 is in the middle of a confirm and .4 answered recently, so both are skipped.
TEST(Scanner, ProbesSkipBusyAndRecentHosts) {
  tests::TempDir dir;
  const int fd = ::open((dir.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const logger::Logger log = tests::CaptureLogger(fd);
  FakeAP first("127.0.0.2");
  const uint16_t port = first.port();
  // The others bind the port the first one was given, since the scanner sends to a single agent
  // port on every address.
  FakeAP busy("127.0.0.3", port);
  FakeAP recent("127.0.0.4", port);
  FakeAP stale("127.0.0.5", port);
  ASSERT_TRUE(busy.ok() && recent.ok() && stale.ok());

  UnicastOptions uo;
  uo.listen_address = "127.0.0.1";
  uo.port = 0;
  uo.run_sweeps = false;
  core::TimePoint now = core::Now();
  // Captured by reference, so moving `now` changes the time the listener sees for the messages
  // that follow. From a start at T, .5 answers at T-40 s, and .3 and .4 at T-10 s.
  uo.now = [&now] { return now; };
  auto listener = NewUnicastService(log, uo);
  auto respond = [&](const char* mac, const char* ip, const char* status) {
    // fmt needs doubled braces for literal ones; the message that results has single braces.
    listener->ProcessMessage(fmt::format(R"({{"type":"response","status":"{}","device":{{"mac":"{}"}}}})", status, mac),
                             ip);
  };
  now -= std::chrono::seconds(40);
  respond("aa:00:00:00:00:05", "127.0.0.5", "unmanaged");  // online, seen 40 s ago
  now += std::chrono::seconds(30);
  respond("aa:00:00:00:00:03", "127.0.0.3", "pending");
  respond("aa:00:00:00:00:04", "127.0.0.4", "unmanaged");  // online, seen 10 s ago

  StubSource source;
  source.ctx = {"ac-1",
                "http://127.0.0.1:9000",
                "org",
                "",
                [] {
                  return std::pair<std::string, std::string>{"127.0.0.1", "255.255.255.0"};
                },
                listener};
  // The second range is malformed on purpose: it must be logged as a parse failure while the first
  // is still scanned.
  Scanner scanner({{"127.0.0.0/29", "127.0.0.0/33"}, std::chrono::seconds(30), std::chrono::seconds(2), 3, port},
                  &source, log);
  scanner.PerformScan({});
  auto probe = first.Receive();
  ASSERT_TRUE(probe);
  auto msg = nlohmann::json::parse(*probe);
  EXPECT_EQ(msg["type"], "discover");
  EXPECT_EQ(msg["ac_url"], "http://127.0.0.1:9000");
  EXPECT_FALSE(msg.contains("validation_token"));
  EXPECT_TRUE(stale.Receive());
  // Silence can only be shown by waiting, so these two use a short limit to keep the test quick.
  EXPECT_FALSE(busy.Receive(std::chrono::milliseconds(200)));
  EXPECT_FALSE(recent.Receive(std::chrono::milliseconds(200)));
  const std::string text = dir.Read("log");
  EXPECT_THAT(text, HasSubstr("解析IP範圍失敗"));
  EXPECT_THAT(text, HasSubstr("IP範圍掃描完成"));
  // A /29 has 8 addresses; without .0 and .7, six remain. The skipped hosts are part of this
  // total.
  EXPECT_THAT(text, HasSubstr(R"("total_ips":6)"));

  // Without a listener every address is probed; a range that gives none only warns.
  source.ctx.listener = nullptr;
  scanner.PerformScan({});
  EXPECT_TRUE(busy.Receive());
  Scanner none({{"10.0.0.0/8"}, {}, {}, 0, port}, &source, log);
  none.PerformScan({});
  EXPECT_THAT(dir.Read("log"), HasSubstr("沒有有效的IP可供掃描"));
  ::close(fd);
}

// The coordinator in mode "unicast" against a simulated AP on 127.0.0.2.
class ServiceTest : public ::testing::Test {
 protected:
  // Builds a service that is configured but not started. Probes and confirms go to the simulated
  // AP's port, the listener takes a free port, and both sweeps are off, so records and sessions
  // age only when a test asks.
  void SetUp() override {
    log_fd_ = ::open((dir_.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    Config c;
    c.ACID = "qelvar-001";
    c.Organization = "org";
    c.ACURL = "http://127.0.0.1:8080";
    c.SharedSecret = "secret-in-effect";
    c.SystemUUID = "11111111-2222-4333-8444-555555555555";
    c.SystemSecret = "system-secret-value";
    c.Logger = tests::CaptureLogger(log_fd_);
    c.EnableScanner = true;
    c.ManagementIP = "10.9.0.87";
    c.ManagementMask = "255.255.255.0";
    c.Unicast.listen_address = "127.0.0.1";
    c.Unicast.port = 0;
    c.Unicast.run_sweeps = false;
    c.AgentPort = ap_.port();
    c.RunSessionSweep = false;
    c.Now = [this] {
      // The service's threads read the clock while Advance moves it, so both take clock_mu_.
      std::lock_guard l(clock_mu_);
      return now_;
    };
    // One clock for coordinator and listener, so Advance moves session expiry and record times
    // together.
    c.Unicast.now = c.Now;
    svc_ = NewService(std::move(c));
    svc_->SetConfigUpdater([] { return std::pair<std::string, std::string>{"127.0.0.1", "255.255.255.248"}; });
  }
  void TearDown() override {
    // The service goes first: its threads may still write to the log descriptor closed on the next
    // line.
    svc_.reset();
    ::close(log_fd_);
  }
  std::string Log() const { return dir_.Read("log"); }
  void Advance(std::chrono::seconds d) {
    std::lock_guard l(clock_mu_);
    now_ += d;
  }
  uint16_t ListenerPort() const { return svc_->Listener()->LocalPort(); }
  // Reads datagrams until one of `type` arrives.
  nlohmann::json Next(const std::string& type) {
    // Probes and confirms arrive on the same socket, so datagrams of another type are dropped.
    // Parsing with exceptions off turns bad JSON into a value that is not an object, which is
    // skipped too. When Receive gives nothing, the result is null, and callers test for that.
    while (auto d = ap_.Receive()) {
      auto j = nlohmann::json::parse(*d, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) return j;
    }
    return {};
  }
  void Answer(const std::string& data) { ASSERT_TRUE(ap_.SendTo("127.0.0.1", ListenerPort(), data)); }

  tests::TempDir dir_;
  FakeAP ap_{"127.0.0.2"};
  int log_fd_ = -1;
  std::mutex clock_mu_;
  core::TimePoint now_ = core::Now();
  std::unique_ptr<Service> svc_;
};

// Lower case on purpose: the service lists the MAC in upper case and must find it under either
// spelling.
const char* kMac = "aa:bb:cc:dd:ee:01";
const std::string kResponse =
    R"({"type":"response","status":"unmanaged","device":{"mac":"aa:bb:cc:dd:ee:01","model":"M","hostname":"ap1"}})";

// One long scenario in which each block starts from the state the last one left. The AP's record
// goes from "unmanaged" to "pending", "registering" and "managed", then back to "pending" through
// a reclaim.
TEST_F(ServiceTest, UnicastModeConfirmAndStop) {
  EXPECT_EQ(svc_->Stop().error().What(), "discovery service is not running");
  ASSERT_TRUE(svc_->StartWithModeAndFilter("unicast", "all"));
  EXPECT_EQ(svc_->StartWithModeAndFilter("unicast", "all").error().What(), "discovery service is already running");
  EXPECT_EQ(svc_->GetCurrentMode(), "unicast");
  EXPECT_EQ(svc_->SetDiscoveryInterval(std::chrono::seconds(5)).error().What(), "multicast service not running");
  EXPECT_THAT(Log(), HasSubstr(R"("active_services":["unicast","scanner"])"));
  EXPECT_THAT(Log(), HasSubstr(R"("scan_range":"127.0.0.0/29")"));

  // The probe reaches the AP at the agent port; it answers the listener.
  auto probe = Next("discover");
  ASSERT_FALSE(probe.is_null());
  // The id sent is the configured SystemUUID, not ACID.
  EXPECT_EQ(probe["ac_id"], "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(probe["ac_url"], "http://127.0.0.1:8080");
  Answer(kResponse);
  // The listener handles the answer on its own thread, so the test polls instead of checking once.
  ASSERT_TRUE(Eventually([&] { return svc_->GetDiscoveredDevices().size() == 1; }));
  auto listed = *svc_->GetDevice("aa:bb:cc:dd:ee:01");
  EXPECT_EQ(listed.Device.MAC, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(svc_->GetDevice("aa:bb:cc:dd:ee:99").error().What(), "device not found: AA:BB:CC:DD:EE:99");

  auto stats = svc_->GetStats();
  EXPECT_EQ(stats["discovered_devices"], 1);
  EXPECT_FALSE(stats.contains("multicast"));

  // Confirm: the AP gets the per-AP secret of registration and a session.
  ASSERT_TRUE(svc_->ConfirmDeviceWithOptions(kMac, "127.0.0.2", false));
  EXPECT_EQ(svc_->GetDevice(kMac)->Status, "pending");
  auto confirm = Next("confirm");
  ASSERT_FALSE(confirm.is_null());
  EXPECT_EQ(confirm["shared_secret"], openwisp::DerivePerAPSecret("secret-in-effect", "AA-BB-CC-DD-EE-01"));
  EXPECT_EQ(confirm["ac_info"]["name"], "Qelvar Controller");
  EXPECT_EQ(confirm["ac_info"]["id"], "11111111-2222-4333-8444-555555555555");
  // The field is left out when false, not sent as false.
  EXPECT_FALSE(confirm.contains("force_reclaim"));
  EXPECT_EQ(confirm["session"]["token"].get<std::string>().size(), 32u);
  // The token in the record and the one the AP receives must be the same.
  EXPECT_EQ(svc_->GetDevice(kMac)->SessionToken, confirm["session"]["token"]);
  EXPECT_EQ(svc_->GetStats()["active_sessions"], 1);
  // Neither the per-AP secret nor the shared one reaches the log.
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr(confirm["shared_secret"].get<std::string>())));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("secret-in-effect")));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("system-secret-value")));

  // Stop keeps the listener: records go offline, a confirm still works, answers still arrive.
  ASSERT_TRUE(svc_->Stop());
  EXPECT_FALSE(svc_->GetDevice(kMac)->Online);
  EXPECT_FALSE(svc_->GetStats()["is_running"]);
  ASSERT_TRUE(svc_->ConfirmDeviceWithOptions(kMac, "", false) ? false : true);  // no address: send fails
  // The first confirm's session is still stored, so 1 means that the failed attempt left nothing
  // behind.
  EXPECT_EQ(svc_->ActiveSessions(), 1u);                                        // the failed one was removed
  ASSERT_TRUE(svc_->ConfirmDeviceWithOptions(kMac, "127.0.0.2", false));
  ASSERT_FALSE(Next("confirm").is_null());
  Answer(R"({"type":"confirm_response","status":"accepted"})");
  // "accepted" only moves the record to "registering"; it takes the registration result below to
  // make it "managed".
  ASSERT_TRUE(Eventually([&] { return svc_->GetDevice(kMac)->Status == "registering"; }));
  Answer(R"({"type":"registration_result","status":"success","uuid":"dev-1","device":{"mac":"aa:bb:cc:dd:ee:01"}})");
  ASSERT_TRUE(Eventually([&] { return svc_->GetDevice(kMac)->Status == "managed"; }));

  // Managed: a confirm is refused, a reclaim goes out with force_reclaim.
  EXPECT_EQ(svc_->ConfirmDeviceWithOptions(kMac, "127.0.0.2", false).error().What(), "device is already managed");
  ASSERT_TRUE(svc_->ConfirmDeviceWithOptions(kMac, "127.0.0.2", true));
  auto reclaim = Next("confirm");
  EXPECT_EQ(reclaim["force_reclaim"], true);

  // Sessions expire by the clock; the record keeps its status and token.
  const size_t sessions = svc_->ActiveSessions();
  // Two confirms that went out and one reclaim; the failed and the refused confirm add none.
  EXPECT_EQ(sessions, 3u);
  // The clock has not moved since the sessions were made, so all three expire at exactly this
  // moment, and the comparison is strict.
  Advance(std::chrono::seconds(60));
  svc_->CleanupExpiredSessions();
  EXPECT_EQ(svc_->ActiveSessions(), 3u);  // not before the expiry time
  Advance(std::chrono::seconds(1));
  svc_->CleanupExpiredSessions();
  EXPECT_EQ(svc_->ActiveSessions(), 0u);
  EXPECT_EQ(svc_->GetDevice(kMac)->Status, "pending");

  // A second start reuses the listener; the AP is listed again without a new-device line.
  ASSERT_TRUE(svc_->StartWithModeAndFilter("unicast", "unmanaged_only"));
  EXPECT_THAT(Log(), HasSubstr("重用現有單播服務"));
  EXPECT_TRUE(svc_->GetDiscoveredDevices().empty());
  // The managed AP answers first. If the filter let it through, the list would hold two entries or
  // the wrong MAC, and the checks below would fail.
  Answer(R"({"type":"response","status":"managed","device":{"mac":"aa:bb:cc:dd:ee:01"}})");
  Answer(R"({"type":"response","status":"unmanaged","device":{"mac":"aa:bb:cc:dd:ee:02"}})");
  ASSERT_TRUE(Eventually([&] { return svc_->GetDiscoveredDevices().size() == 1; }));
  EXPECT_EQ(svc_->GetDiscoveredDevices()[0].Device.MAC, "AA:BB:CC:DD:EE:02");

  // StopAll drops the listener and its table.
  ASSERT_TRUE(svc_->StopAll());
  auto after = svc_->GetStats();
  // With the listener gone the key is absent, not zero.
  EXPECT_FALSE(after.contains("discovered_devices"));
  EXPECT_FALSE(after.contains("multicast"));
  EXPECT_EQ(svc_->StartWithModeAndFilter("sideways", "all").error().What(), "invalid discovery mode: sideways");
  EXPECT_FALSE(svc_->IsRunning());
}

// Two records share one discovery time and arrive in reverse MAC order, so the MAC must break the
// tie. The third comes a second later with the lowest MAC and must still be last, which shows that
// time outranks the MAC.
TEST_F(ServiceTest, ListIsSortedByDiscoveryThenMac) {
  ASSERT_TRUE(svc_->StartWithModeAndFilter("unicast", "all"));
  auto listener = svc_->Listener();
  for (const char* mac : {"aa:00:00:00:00:03", "aa:00:00:00:00:01"}) {
    // Messages go straight to ProcessMessage on this thread, so no socket or polling is involved.
    listener->ProcessMessage(fmt::format(R"({{"type":"response","device":{{"mac":"{}"}}}})", mac), "127.0.0.9");
  }
  Advance(std::chrono::seconds(1));
  listener->ProcessMessage(R"({"type":"response","device":{"mac":"aa:00:00:00:00:00"}})", "127.0.0.9");
  auto list = svc_->GetDiscoveredDevices();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Device.MAC, "AA:00:00:00:00:01");
  EXPECT_EQ(list[1].Device.MAC, "AA:00:00:00:00:03");
  EXPECT_EQ(list[2].Device.MAC, "AA:00:00:00:00:00");
  ASSERT_TRUE(svc_->StopAll());
}

// The service is never started, since the derivation needs only the configured secret and the MAC.
// Fixed expected values would catch a change made to both sides at once, which comparing the two
// functions alone would miss.
TEST(SharedSecret, IsTheRegistrationDerivation) {
  Config c;
  c.SharedSecret = "plume-orchard-wicket-86151";
  c.RunSessionSweep = false;
  Service svc(c);
  const std::string s = svc.GenerateSharedSecret("AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(s.size(), 32u);
  EXPECT_EQ(s, svc.GenerateSharedSecret("aa-bb-cc-dd-ee-ff"));
  EXPECT_EQ(s, openwisp::DerivePerAPSecret("plume-orchard-wicket-86151", "aa:bb:cc:dd:ee:ff"));
  // HMAC-SHA256("plume-orchard-wicket-86151", "aa:bb:cc:dd:ee:ff"), first 16 bytes, computed apart.
  EXPECT_EQ(s, "47b7e54cc7092627088f8db0090807dc");
  // Registration itself must accept the derived value when it knows only the shared secret and the
  // MAC.
  EXPECT_TRUE(openwisp::AcceptsRegistrationSecret(s, "plume-orchard-wicket-86151", "aa:bb:cc:dd:ee:ff"));
  Config other = c;
  other.SharedSecret = "another";
  // Another shared secret gives another result for the same MAC, here in mixed case.
  EXPECT_EQ(Service(other).GenerateSharedSecret("AA:bb:CC:dd:EE:ff"), "4346929feb0a0e7f56de65ec3f960c82");
}

}  // namespace
}  // namespace qelvar::discovery
