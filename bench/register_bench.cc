// Agent registrations per second against the running qelvar-server: first
// registrations of new MAC addresses and re-registrations of known ones, one
// client and four at once. Each request is a fresh connection, as an agent's
// curl makes. The API rate limiter counts per client address and minute, so
// the clients spread over 127.0.x.y source addresses (a new one every 200
// requests). The figures are reported without an aim.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "bench/report.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace {

using namespace qelvar;

constexpr char kSecret[] = "bench-registration-secret";
constexpr int kRequestsPerSource = 200;
constexpr int kKnownDevices = 200;

int g_port = 0;
std::atomic<uint64_t> g_requests{0};
std::atomic<uint64_t> g_new_macs{0};
std::atomic<uint64_t> g_failures{0};

// 127.0.x.y with y in 1..250, a new one every kRequestsPerSource requests.
in_addr SourceAddress() {
  const uint64_t n = g_requests.fetch_add(1) / kRequestsPerSource;
  in_addr a{};
  a.s_addr =
      htonl((127u << 24) | (static_cast<uint32_t>((n / 250) % 250 + 1) << 8) | static_cast<uint32_t>(n % 250 + 1));
  return a;
}

// One POST on a fresh connection; the status, or -1.
int Post(const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr = SourceAddress();
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(g_port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    const std::string req = fmt::format(
        "POST /controller/register/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n{}",
        body.size(), body);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string reply;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
      if (reply.rfind("HTTP/1.1 ", 0) == 0 && reply.size() >= 12) status = std::stoi(reply.substr(9, 3));
    }
  }
  ::close(fd);
  return status;
}

std::string Form(uint64_t mac) {
  const std::string text = fmt::format("{:012X}", mac);
  std::string colons;
  for (size_t i = 0; i < 12; i += 2) {
    if (i > 0) colons += "%3A";
    colons += text.substr(i, 2);
  }
  return fmt::format("secret={}&name={}&mac_address={}&model=Bench+AP&os=OpenWrt&system=Bench", kSecret, colons,
                     colons);
}

void Count(benchmark::State& state, int status) {
  if (status != 201) {
    g_failures.fetch_add(1);
    state.SkipWithError(fmt::format("registration answered {}", status).c_str());
  }
}

void BM_RegisterNew(benchmark::State& state) {
  for (auto _ : state) Count(state, Post(Form(0x020000000000ull + g_new_macs.fetch_add(1))));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterNew)->UseRealTime()->Threads(1)->Threads(4);

void BM_ReRegister(benchmark::State& state) {
  uint64_t i = static_cast<uint64_t>(state.thread_index());
  for (auto _ : state) Count(state, Post(Form(0x010000000000ull + (i++ % kKnownDevices))));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReRegister)->UseRealTime()->Threads(1)->Threads(4);

// Keeps, per benchmark run, the items per second.
class RateCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  tests::ServerProcess server({.config_yaml = std::string("openwisp:\n  shared_secret: ") + kSecret + "\n"});
  if (!server.Start() || !tests::WaitServing(server)) {
    std::fprintf(stderr, "qelvar-server did not start\n%s\n", server.Describe().c_str());
    return 1;
  }
  g_port = server.port();
  for (int i = 0; i < 200 && !server.Get("/health"); ++i) usleep(20'000);
  // The devices the re-registrations find.
  for (int i = 0; i < kKnownDevices; ++i) {
    if (Post(Form(0x010000000000ull + static_cast<uint64_t>(i))) != 201) {
      std::fprintf(stderr, "seeding registration %d failed\n%s\n", i, server.Describe().c_str());
      return 1;
    }
  }

  RateCollector collector;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  std::printf("\n");
  server.Signal(SIGTERM);
  server.WaitForExit();

  for (const auto& [name, rate] : collector.rates_) {
    bench::Report("registrations/s, " + name, fmt::format("{:.0f}/s", rate), "none (reported only)", true);
  }
  return g_failures.load() == 0 ? 0 : 1;
}
