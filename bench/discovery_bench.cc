// Discovery figures: the listener's throughput for responses from 10,000
// simulated APs (loopback, an ephemeral port, so nothing leaves 127.0.0.0/8)
// with the drops at saturation and the memory it holds, and the time of one
// scan of a /16 (probes to 127.1.0.0/16 at a port nobody reads).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/report.h"
#include "internal/discovery/scanner.h"
#include "internal/discovery/unicast.h"

namespace {

using namespace qelvar;
using namespace std::chrono_literals;

// Resident memory of this process in kB, or -1 if the line is absent. std::stoll skips the blanks
// after the colon and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
int64_t RssKb() {
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

logger::Logger NullLogger() {
  // Opened on the first call and shared by all later loggers, so repeated calls do not use up
  // descriptors.
  static const int fd = ::open("/dev/null", O_WRONLY);
  logger::LogConfig cfg;
  cfg.GlobalLevel = "INFO";
  cfg.Format = "json";
  cfg.Outputs = {logger::OutputConfig{.Type = "console", .Level = "INFO"}};
  logger::LoggerOptions o;
  o.stdout_fd = fd;
  o.stderr_fd = fd;
  o.text_form = false;
  o.packaged = false;
  return logger::NewLogger(cfg, o);
}

int Sender() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

void ListenerThroughput() {
  discovery::UnicastOptions o;
  o.listen_address = "127.0.0.1";
  // Port 0 lets the kernel choose, so the real port can be read from LocalPort only after Start.
  o.port = 0;
  o.run_sweeps = false;
  auto listener = discovery::NewUnicastService(NullLogger(), o);
  // Atomic because the callback adds to it while this thread reads it.
  std::atomic<uint64_t> handled{0};
  listener->RegisterCallback([&](const discovery::DeviceRecord&, bool) { handled.fetch_add(1); });
  if (!listener->Start()) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener->LocalPort());
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);

  // Built before any timing, so formatting costs the load nothing. Each AP has its own MAC: number
  // 9999 gets aa:bb:27:0f:00:01.
  std::vector<std::string> datagrams;
  for (int i = 0; i < 10000; ++i) {
    datagrams.push_back(fmt::format(
        R"({{"type":"response","status":"unmanaged","device":{{"mac":"aa:bb:{:02x}:{:02x}:00:01","model":"M","hostname":"ap"}},"network":{{"ip":"127.0.0.2","netmask":"255.0.0.0"}}}})",
        i / 256, i % 256));
  }
  // Taken after the datagrams exist, so their memory is not counted as the listener's growth.
  const int64_t rss_before = RssKb();

  // Paced: what the listener sustains when the offered load is what it can take.
  auto run = [&](int total, std::chrono::nanoseconds gap) {
    const uint64_t start_handled = handled.load();
    const int fd = Sender();
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int i = 0; i < total; ++i) {
      const std::string& d = datagrams[static_cast<size_t>(i) % datagrams.size()];
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // Sleeping once per 64 datagrams avoids a very short sleep after each one. At a gap of 40 us
      // that is one wait every 2.56 ms. `next` is an absolute time, so a late wake-up is made up
      // by shorter waits and the average rate holds.
      if (gap.count() > 0 && i % 64 == 63) {
        next += gap * 64;
        std::this_thread::sleep_until(next);
      }
    }
    // Until the workers have drained what arrived.
    uint64_t last = handled.load();
    // Ends after a full 200 ms in which the count did not move.
    for (;;) {
      std::this_thread::sleep_for(200ms);
      const uint64_t now = handled.load();
      if (now == last) break;
      last = now;
    }
    // Takes off the last, idle wait. The wait in which the final datagram was handled still counts
    // in full, so the time can be up to about 200 ms too long, which makes the rate err on the low
    // side.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start - 200ms).count();
    ::close(fd);
    return std::pair<uint64_t, double>(handled.load() - start_handled, secs);
  };

  // A gap of 40,000 ns spreads 100,000 datagrams over 4 s, and each AP answers ten times.
  auto [paced, paced_secs] = run(100000, std::chrono::nanoseconds(1'000'000'000 / 25000));
  const double rate = static_cast<double>(paced) / paced_secs;
  // Read between the runs so that drops of the paced run are not charged to the flood.
  const uint64_t drops_before = listener->DroppedDatagrams();
  auto [flood, flood_secs] = run(200000, std::chrono::nanoseconds(0));
  const uint64_t drops = listener->DroppedDatagrams() - drops_before;
  const int64_t rss_after = RssKb();

  bench::Report("discovery listener, responses of 10,000 APs offered at 25,000/s", fmt::format("{:.0f}/s", rate),
                ">= 20000/s", rate >= 20000);
  bench::Report("discovery listener at saturation (200,000 sent at once)",
                fmt::format("{:.2f} s ({} handled, {} dropped by the full queue)", flood_secs, flood, drops), "printed",
                true);
  bench::Report("discovery listener memory growth over both runs", fmt::format("{} kB", rss_after - rss_before),
                "< 100000 kB", rss_after - rss_before < 100000);
  // Holds only if each AP got through at least once and its repeated responses added no further
  // entry.
  bench::Report("discovery table size", fmt::format("{} devices", listener->DeviceCount()), "10000 devices",
                listener->DeviceCount() == 10000);
  (void)listener->Stop();
}

// Gives the scanner a fixed context. The scanner receives a plain pointer to it, so the object is
// declared first and outlives the scanner.
class Source : public discovery::ScanContextSource {
 public:
  discovery::ScanContext GetScanContext() const override {
    return {"ac", "http://127.0.0.1:8080", "org", "127.0.0.1", nullptr, nullptr};
  }
};

void ScanSlash16() {
  // A bound socket that nobody reads: the probes end in its full queue.
  const int sink = Sender();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
  Source source;
  discovery::ScannerConfig c;
  c.Ranges = {"127.1.0.0/16"};
  // The kernel chose the port in Sender; getsockname returns it in network byte order, and the
  // config takes host order.
  c.Port = ntohs(a.sin_port);
  discovery::Scanner scanner(c, &source, NullLogger());
  const auto start = std::chrono::steady_clock::now();
  scanner.PerformScan({});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(sink);
  // The counts in the label are fixed text, not measured: 65,534 is 2^16 less the network and
  // broadcast addresses.
  bench::Report("one scan of a /16 (65,534 probes, 10 workers)", fmt::format("{:.2f} s", secs), "printed", true);
}

}  // namespace

int main() {
  ListenerThroughput();
  ScanSlash16();
  return 0;
}
