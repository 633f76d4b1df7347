/*
 * Checks how ping output is parsed, how addresses are chosen and masked, how ping runs as a child
 * process, and how the queue and the uptime figure behave. The process tests replace ping with a
 * shell script that first appends its pid and arguments to a log, which then tells which pings
 * ran, for which address, and whether their processes died. Log entries go to a capture that later
 * checks search. The last test runs the system's ping.
 */
#include "internal/services/monitoring/ping_service.h"

#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/database/metrics_kv_store.h"
#include "internal/database/test_support.h"
#include "internal/repository/repository_testing.h"
#include "internal/services/monitoring/monitor_service.h"
#include "pkg/logger/test_capture.h"
#include "platform/core/wait_testing.h"
#include "tests/log_entries.h"

namespace qelvar::services {
namespace {

using namespace std::chrono_literals;

// Gone or a zombie waiting for its new parent to reap it.
bool Dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The process name stands in parentheses and may itself hold ")" or spaces, so the search starts
  // from the end. In "812 (sleep) Z 1" the state letter is two characters past the bracket.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}
// A killed process needs a moment to be torn down.
bool DiesSoon(pid_t pid) {
  return qelvar::testing::WaitUntil([&] { return Dead(pid); });
}

// The later rows fix what the parser falls back to when the statistics are missing. The RTT is
// then the mean of the reply times, with "<1ms" counted as 1: (2 + 1) / 2 = 1.5. A bare TTL counts
// as reachable with loss 50, an address with a byte count as reachable with loss 25.
TEST(PingParse, TranscriptsAndForeignForms) {
  struct Case {
    const char* name;
    const char* output;
    PingResult want;
  } cases[] = {
      {"iputils, all replies",
       "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n"
       "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.040 ms\n"
       "64 bytes from 127.0.0.1: icmp_seq=2 ttl=64 time=0.060 ms\n"
       "\n--- 127.0.0.1 ping statistics ---\n"
       "2 packets transmitted, 2 received, 0% packet loss, time 1001ms\n"
       "rtt min/avg/max/mdev = 0.040/0.050/0.060/0.010 ms\n",
       {true, 0.05, 0}},
      {"iputils, partial loss",
       "64 bytes from 127.0.0.2: icmp_seq=1 ttl=64 time=1.5 ms\n"
       "10 packets transmitted, 7 received, 30% packet loss, time 9012ms\n"
       "rtt min/avg/max/mdev = 1.5/1.5/1.5/0.0 ms\n",
       {true, 1.5, 30}},
      {"iputils, all lost",
       "PING 127.0.0.3 (127.0.0.3) 56(84) bytes of data.\n\n--- 127.0.0.3 ping statistics ---\n"
       "10 packets transmitted, 0 received, 100% packet loss, time 9200ms\n",
       {false, 0, 100}},
      {"summary with three ms figures",
       "Packets: Sent = 10, Received = 10, Lost = 0 (0% loss),\n"
       "Minimum = 1ms, Maximum = 3ms, Average = 2ms\n",
       {true, 2, 0}},
      {"last parenthesised loss", "Lost = 1 (10% loss)\nLost = 3 (30% loss)\n", {true, 0, 30}},
      {"reply times without summary",
       "Reply from 10.0.0.1: bytes=32 time=2ms TTL=64\nReply from 10.0.0.1: bytes=32 time<1ms TTL=64\n(0% loss)\n",
       {true, 1.5, 0}},
      {"upper-case TTL only", "Reply: TTL=64\n", {true, 0, 50}},
      {"address and bytes only", "Pinging 192.168.1.1 with 32 bytes of data:\n", {true, 0, 25}},
      {"nothing", "", {false, 0, 100}},
  };
  for (const auto& c : cases) {
    const PingResult r = PingService::parsePingOutput(c.output);
    EXPECT_EQ(r.Reachable, c.want.Reachable) << c.name;
    EXPECT_DOUBLE_EQ(r.RTTms, c.want.RTTms) << c.name;
    EXPECT_DOUBLE_EQ(r.LossPercent, c.want.LossPercent) << c.name;
  }
}

// Masking keeps the first two parts of a full IPv4 or eight-group IPv6 address. Text in another
// shape, such as "fe80::1" or "10.0.0", is hidden whole, and empty stays empty.
TEST(PingParse, MaskAndAddress) {
  EXPECT_EQ(PingService::maskIP("192.168.1.20"), "192.168.XXX.XXX");
  EXPECT_EQ(PingService::maskIP("2001:db8:0:0:0:0:0:1"), "2001:db8:XXXX:XXXX:...");
  EXPECT_EQ(PingService::maskIP("fe80::1"), "[MASKED IP]");
  EXPECT_EQ(PingService::maskIP("10.0.0"), "[MASKED IP]");
  EXPECT_EQ(PingService::maskIP(""), "");

  models::Device d;
  d.LastIP = "127.0.0.5";
  d.ManagementIP = "";
  EXPECT_EQ(PingService::AddressOf(d), "127.0.0.5");
  d.ManagementIP = "::1";
  EXPECT_EQ(PingService::AddressOf(d), "::1");
  // Both fields get the bad text, so neither can stand in for the other. "-f" would be read as an
  // option by ping, and "localhost" is a name, not an IP literal.
  for (const char* bad : {"-f", "127.0.0.1; reboot", "127.0.0.1 -f", "localhost", ""}) {
    d.ManagementIP = bad;
    d.LastIP = bad;
    EXPECT_EQ(PingService::AddressOf(d), "") << bad;
  }
}

// A directory with a fake ping script that records its arguments.
class FakePingTest : public ::testing::Test {
 protected:
  // `$$` is the script's own pid and `$*` its arguments. Each call overwrites the same file, so a
  // service built earlier would run the newer body from then on.
  std::string Script(const std::string& body) {
    const std::string path = (dir_.path() / "ping").string();
    // The unnamed stream is closed at the end of this statement, so the script is complete before
    // it is run; Linux refuses to execute a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\necho \"$$ $*\" >> " << Calls() << "\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  std::string Calls() const { return (dir_.path() / "calls.log").string(); }
  // Before the first ping there is no log and the result is empty, which lets tests poll this.
  std::vector<std::string> CallLines() const {
    std::ifstream in(Calls());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  PingServiceOptions Options(std::string command) {
    PingServiceOptions o;
    o.command = std::move(command);
    o.log = tests::CaptureLogger(log_.Fd());
    return o;
  }

  database::testing::TempDir dir_;
  logger::testing::Capture log_;
};

TEST_F(FakePingTest, ExecutePingRunsTheCommandWithSeparateArguments) {
  PingService ok(orm::DB(), nullptr, nullptr,
                 Options(Script("echo '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.5 ms'\n"
                                "echo '10 packets transmitted, 10 received, 0% packet loss, time 9ms'\n")));
  const PingResult r = ok.executePing("127.0.0.1");
  EXPECT_TRUE(r.Reachable);
  EXPECT_DOUBLE_EQ(r.RTTms, 0.5);
  EXPECT_DOUBLE_EQ(r.LossPercent, 0);
  ASSERT_EQ(CallLines().size(), 1u);
  // Cuts off the pid before the first space. The "--" ends ping's options, so the address cannot
  // be taken for one.
  EXPECT_EQ(CallLines()[0].substr(CallLines()[0].find(' ') + 1), "-c 10 -W 1 -- 127.0.0.1");

  // Exit 1 with 100 % loss, whatever it printed.
  PingService down(orm::DB(), nullptr, nullptr, Options(Script("echo '0% packet loss ttl=64'\nexit 1\n")));
  const PingResult d = down.executePing("127.0.0.9");
  EXPECT_FALSE(d.Reachable);
  EXPECT_DOUBLE_EQ(d.LossPercent, 100);
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "Ping命令執行失敗").size(), 1u);

  // No such command.
  PingService missing(orm::DB(), nullptr, nullptr, Options((dir_.path() / "no-ping").string()));
  EXPECT_FALSE(missing.executePing("127.0.0.1").Reachable);

  // A hanging ping (and the child it started) is killed at the run limit,
  // which leaves a busy machine ample time to start that child.
  auto o = Options(Script("sleep 600 &\necho $! > " + (dir_.path() / "child").string() + "\nwait\n"));
  // The script waits on a background sleep whose pid it saves, so killing only the shell would
  // leave that sleep running and fail the last check.
  o.run_limit = 3s;
  PingService hang(orm::DB(), nullptr, nullptr, o);
  const PingResult h = hang.executePing("127.0.0.1");
  EXPECT_FALSE(h.Reachable);
  EXPECT_DOUBLE_EQ(h.LossPercent, 100);
  auto timeouts = tests::EntriesWith(log_.Text(), "Ping command timeout");
  ASSERT_EQ(timeouts.size(), 1u);
  // Stays 0 when the file is missing or empty. The assertion must stop such a run, since there is
  // no /proc/0 and Dead would return true.
  pid_t child = 0;
  std::ifstream(dir_.path() / "child") >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(DiesSoon(child));
}

// Four of the seven rows give an address, the second through its ManagementIP and the sixth
// through LastIP because its ManagementIP is empty. Two cycles therefore make 4 x 2 = 8 pings.
TEST_F(FakePingTest, EveryPageIsWalkedAndOnlyIPLiteralsArePinged) {
  std::vector<models::DeviceWithMonitoring> fleet;
  auto add = [&](std::string last, std::optional<std::string> mgmt) {
    models::DeviceWithMonitoring d;
    d.UUID = "dev-" + std::to_string(fleet.size());
    d.LastIP = std::move(last);
    d.ManagementIP = std::move(mgmt);
    fleet.push_back(d);
  };
  add("127.0.0.1", std::nullopt);
  add("127.0.0.99", "127.0.0.2");
  add("-f", std::nullopt);
  add("127.0.0.1; reboot", std::nullopt);
  add("", "");
  add("127.0.0.3", "");
  add("::1", std::nullopt);
  auto o = Options(Script("echo '1 packets transmitted, 1 received, 0% packet loss'\n"));
  o.page_size = 2;
  o.list = [&](const models::ListParams& p) -> core::Result<models::PaginatedResult<models::DeviceWithMonitoring>> {
    models::PaginatedResult<models::DeviceWithMonitoring> page;
    page.Count = static_cast<int64_t>(fleet.size());
    // The 2 here and below must match page_size. Rounding up, 7 devices give (7 + 1) / 2 = 4
    // pages; pages count from 1, so page 4 starts at index 6 and holds one device.
    page.TotalPages = static_cast<int>((fleet.size() + 1) / 2);
    for (size_t i = (p.Page - 1) * 2; i < fleet.size() && i < static_cast<size_t>(p.Page) * 2; ++i) {
      page.Results.push_back(fleet[i]);
    }
    return page;
  };
  {
    PingService svc(orm::DB(), nullptr, nullptr, o);
    svc.distributeDevices();  // before Start: the queue holds them
    svc.Start();
    qelvar::testing::WaitUntil([&] { return CallLines().size() >= 8; });
    svc.Stop();
  }
  // A multiset keeps repeats, so a device pinged once or three times fails too. A rejected text
  // that reached ping would add its last word, "-f" or "reboot".
  std::multiset<std::string> targets;
  for (const auto& l : CallLines()) targets.insert(l.substr(l.rfind(' ') + 1));
  // Queued once before Start and once by Start's own first cycle.
  EXPECT_EQ(targets, (std::multiset<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.3",
                                                 "127.0.0.3", "::1", "::1"}));
}

// Stop with a full queue and five hanging pings: the queued devices are
// dropped, the running children killed, and Stop returns.
TEST_F(FakePingTest, StopDropsTheQueueAndKillsRunningPings) {
  // `exec` turns the shell into the sleep under the same pid, so the logged pid is that of the
  // hanging process itself.
  auto o = Options(Script("exec sleep 60\n"));
  o.list = [](const models::ListParams&) -> core::Result<models::PaginatedResult<models::DeviceWithMonitoring>> {
    models::PaginatedResult<models::DeviceWithMonitoring> page;
    for (int i = 0; i < 300; ++i) {
      models::DeviceWithMonitoring d;
      d.UUID = "dev-" + std::to_string(i);
      d.LastIP = "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      page.Results.push_back(d);
    }
    page.TotalPages = 1;
    return page;
  };
  PingService svc(orm::DB(), nullptr, nullptr, o);
  svc.Start();
  qelvar::testing::WaitUntil([&] { return CallLines().size() >= 5; });
  // Five pings hang at once, and a sixth must not start beside them.
  ASSERT_EQ(CallLines().size(), 5u);
  svc.Stop();
  const auto calls = CallLines();
  // The count must not grow: killing pings frees their workers, which must not take up further
  // devices.
  EXPECT_EQ(calls.size(), 5u);
  for (const auto& l : calls) {
    const pid_t pid = std::stoi(l.substr(0, l.find(' ')));
    EXPECT_TRUE(DiesSoon(pid)) << l;
  }
  // A ping cut short by Stop says nothing about its device, so none may be reported unreachable.
  EXPECT_TRUE(tests::EntriesWith(log_.Text(), "Device unreachable").empty());
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "Ping monitoring service has stopped").size(), 1u);
}

// The uptime percentage: the share of the last 7 days' ping samples with a
// loss below 100, written to the status row alone.
TEST(PingUptime, ShareOfAnsweredSamples) {
  // Losses 0 and 20 count as answered and 100 does not, so "up" gets 2 of 3, about 66.67. Were the
  // 8-day-old sample included, the share would be 2 of 4, the same 50 the row starts with.
  repository::testing::SchemaDB db;
  database::testing::TempDir data;
  logger::testing::Capture log;
  MonitorServiceOptions mo;
  mo.packaged = false;
  mo.log = tests::CaptureLogger(log.Fd());
  auto monitor = NewMonitorService(db.db(), data.path().string(), mo);
  ASSERT_NE(monitor->KVStore(), nullptr);
  auto exec = [&](std::string_view q, sql::Args args) { ASSERT_TRUE(db.db().Pool().Exec(q, args).has_value()) << q; };
  for (const char* uuid : {"up", "none"}) {
    exec("INSERT INTO monitoring_statuses (device_uuid, status, uptime_percentage, cpu_usage) VALUES (?, 'ok', 50, 7)",
         {uuid});
  }
  const core::TimePoint now = core::Now();
  std::vector<database::MetricsEntry> samples;
  const double losses[] = {0, 100, 20};
  for (int i = 0; i < 3; ++i) samples.push_back({"up", "ping", "", losses[i], now - std::chrono::hours(i + 1)});
  samples.push_back({"up", "ping", "", 100, now - std::chrono::hours(8 * 24)});  // outside the 7 days
  ASSERT_TRUE(monitor->KVStore()->WriteMetrics(samples).has_value());

  PingServiceOptions o;
  o.log = tests::CaptureLogger(log.Fd());
  PingService svc(db.db(), monitor, nullptr, o);
  svc.updateUptimePercentage("up");
  svc.updateUptimePercentage("none");
  EXPECT_NEAR(std::stod(db.Scalar("SELECT uptime_percentage FROM monitoring_statuses WHERE device_uuid = 'up'")),
              200.0 / 3, 1e-9);
  EXPECT_EQ(db.Scalar("SELECT cpu_usage FROM monitoring_statuses WHERE device_uuid = 'up'"), "7");
  // Without samples there is no share to write, so the starting 50 stays instead of turning into
  // 0.
  EXPECT_EQ(db.Scalar("SELECT uptime_percentage FROM monitoring_statuses WHERE device_uuid = 'none'"), "50");
  monitor->Close();
}

// The system ping, only against the loopback address.
TEST(RealPing, Loopback) {
  PingService svc(orm::DB(), nullptr, nullptr);
  const PingResult r = svc.executePing("127.0.0.1");
  // Ping may be absent or not permitted to open its socket, which says nothing about the service.
  if (!r.Reachable) GTEST_SKIP() << "the system ping cannot run here";
  EXPECT_DOUBLE_EQ(r.LossPercent, 0);
  EXPECT_GT(r.RTTms, 0);
}

}  // namespace
}  // namespace qelvar::services
