// The HTTP frame under load: wrk (pinned to cores of its own) against the
// real qelvar-server and against nginx-light serving files of the same size
// as our replies, with the same number of workers. Figures: requests per
// second and p99 for "/" (no database) and "/health" (one SQLite statement),
// their ratio to nginx, p99 at 64 and 1024 connections, and p99 while 10,000
// idle keep-alive connections are held open.
//
// Each figure is the median of QELVAR_BENCH_ROUNDS wrk runs (default 3) of
// QELVAR_BENCH_SECONDS each (default 5), our server and nginx taking turns
// so that both see the same machine; each is warmed up first. The load
// average is printed beside the figures: on a busy machine they say little.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "bench/report.h"
#include "bench/wrk_support.h"
#include "internal/api/handlers/metrics.h"
#include "internal/api/routes/routes.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "tests/log_entries.h"
#include "tests/server_harness.h"

namespace qelvar::bench {
namespace {

using namespace std::chrono_literals;

// Connections that each send one keep-alive request and then stay open.
std::vector<int> OpenIdle(int port, int n) {
  std::vector<int> fds;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string req = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  char buf[4096];
  for (int fd : fds) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    [[maybe_unused]] ssize_t got = ::recv(fd, buf, sizeof buf, 0);
  }
  return fds;
}

// The global chain alone, in-process: what it adds to each request on top of
// the transport (its log lines go to /dev/null, past the same rate limit).
double ChainCostNs() {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logger::LogConfig cfg;
  cfg.GlobalLevel = "DEBUG";
  cfg.Outputs = {logger::OutputConfig{.Type = "console", .Level = "DEBUG"}};
  cfg.Performance.RateLimit = {.Enabled = true, .Interval = std::chrono::seconds(10), .Burst = 5};
  cfg.SensitiveFields = {"password", "secret", "token", "key"};
  logger::LoggerOptions options;
  options.stdout_fd = null_fd;
  options.text_form = false;
  const logger::Logger log = logger::NewLogger(cfg, options).WithModule("routes.setup");
  auto metrics = handlers::NewMetricsHandler(nullptr);
  http::Engine chained;
  routes::InstallGlobalChain(chained, log, *metrics);
  chained.GET("/", routes::RootBanner);
  http::Engine bare;
  bare.GET("/", routes::RootBanner);
  auto per_request = [](http::Engine& e) {
    constexpr int kRounds = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      http::Request r;
      r.target = "/";
      benchmark::DoNotOptimize(e.Serve(std::move(r)));
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
  };
  per_request(chained);  // warm-up
  const double cost = per_request(chained) - per_request(bare);
  ::close(null_fd);
  return cost;
}

// The median run of each figure; ok only when every run was.
WrkResult Median(std::vector<WrkResult> runs) {
  WrkResult m;
  if (runs.empty()) return m;
  m.ok = std::all_of(runs.begin(), runs.end(), [](const WrkResult& r) { return r.ok; });
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (const WrkResult& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  m.rps = mid(&WrkResult::rps);
  m.p99_ms = mid(&WrkResult::p99_ms);
  return m;
}

std::string LoadAverage() {
  double one = 0, five = 0, fifteen = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) != 3) one = five = fifteen = 0;
    std::fclose(f);
  }
  return fmt::format("{:.2f} {:.2f} {:.2f} on {} cores", one, five, fifteen, std::thread::hardware_concurrency());
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

std::string Rps(double v) { return fmt::format("{:.0f} req/s", v); }
std::string Ms(double v) { return fmt::format("{:.2f} ms", v); }

int Main() {
  const int seconds = EnvInt("QELVAR_BENCH_SECONDS", 5);
  const int rounds = EnvInt("QELVAR_BENCH_ROUNDS", 3);
  const std::string load_before = LoadAverage();
  const double chain_ns = ChainCostNs();
  Report("http: global chain per request, in-process (logger, recovery, CORS, IDs, metrics)",
         fmt::format("{:.1f} us", chain_ns / 1000), "printed", true);
  tests::RaiseOpenFileLimit(65536);
  const Cores cores = SplitCores();
  const size_t io_threads = core::UsableCores();  // what the server's default resolves to
  Report("http: nginx workers and our I/O threads, one per server core", fmt::format("{} threads", io_threads),
         "printed", true);

  tests::ServerProcess ours;
  // "/" and "/health" come before the rate limiter; it is raised all the same.
  if (auto st = SeedLoadSettings(ours); !st) {
    std::fprintf(stderr, "seed: %s\n", st.error().What().c_str());
    return 1;
  }
  if (!ours.Start() || !ours.WaitForStdout("[SERVER] Listening on") || !WaitReady(ours.port(), "/health")) {
    std::fprintf(stderr, "qelvar-server did not start\n%s\n", ours.Describe().c_str());
    return 1;
  }
  const auto banner = tests::HttpRequest(ours.port(), "GET", "/");
  const auto health = tests::HttpRequest(ours.port(), "GET", "/health");
  if (!banner || !health) return 1;

  tests::TempDir dir;
  const int nginx_port = tests::FreePort();
  Nginx nginx(dir, nginx_port, {{"banner.json", banner->body.size()}, {"health.json", health->body.size()}});
  if (!WaitReady(nginx_port, "/banner.json")) {
    std::fprintf(stderr, "nginx did not start: %s\n", dir.Read("nginx/error.log").c_str());
    return 1;
  }

  (void)RunWrk(cores, ours.port(), "/health", 64, 1);  // warm-up
  (void)RunWrk(cores, nginx_port, "/health.json", 64, 1);
  std::vector<WrkResult> r64, n64, h64, nh64, r1024;
  for (int i = 0; i < rounds; ++i) {
    r64.push_back(RunWrk(cores, ours.port(), "/", 64, seconds));
    n64.push_back(RunWrk(cores, nginx_port, "/banner.json", 64, seconds));
    h64.push_back(RunWrk(cores, ours.port(), "/health", 64, seconds));
    nh64.push_back(RunWrk(cores, nginx_port, "/health.json", 64, seconds));
  }
  for (int i = 0; i < rounds; ++i) r1024.push_back(RunWrk(cores, ours.port(), "/", 1024, seconds));
  const WrkResult root64 = Median(r64);
  const WrkResult nginx_root64 = Median(n64);
  const WrkResult health64 = Median(h64);
  const WrkResult nginx_health64 = Median(nh64);
  const WrkResult root1024 = Median(r1024);

  const double root_ratio = nginx_root64.rps > 0 ? root64.rps / nginx_root64.rps : 0;
  const double health_ratio = nginx_health64.rps > 0 ? health64.rps / nginx_health64.rps : 0;
  Report("http: \"/\" at 64 connections", Rps(root64.rps), "printed", root64.ok);
  Report("http: nginx, same size file, 64 connections", Rps(nginx_root64.rps), "printed", nginx_root64.ok);
  Report("http: \"/\" against nginx", fmt::format("{:.2f}x", root_ratio), ">= 0.5x", root64.ok && root_ratio >= 0.5);
  Report("http: \"/health\" at 64 connections", Rps(health64.rps), "printed", health64.ok);
  Report("http: nginx, same size file as \"/health\", 64 connections", Rps(nginx_health64.rps), "printed",
         nginx_health64.ok);
  Report("http: \"/health\" against nginx", fmt::format("{:.2f}x", health_ratio), ">= 0.3x",
         health64.ok && health_ratio >= 0.3);
  Report("http: p99 of \"/\" at 64 connections", Ms(root64.p99_ms), "< 5 ms", root64.ok && root64.p99_ms < 5);
  // The same load's tail on nginx, for what the machine allows at the time.
  Report("http: p99 of nginx, same size file, 64 connections", Ms(nginx_root64.p99_ms), "printed", nginx_root64.ok);
  Report("http: p99 of \"/\" at 1024 connections", Ms(root1024.p99_ms), "< 20 ms", root1024.ok && root1024.p99_ms < 20);

  // The transport alone: the same banner on a bare engine, no chain, in this process.
  {
    http::Engine bare;
    bare.GET("/", routes::RootBanner);
    http::Server server(bare, {.address = "127.0.0.1:0", .io_threads = io_threads});
    if (server.Listen()) {
      std::thread serving([&] { (void)server.Serve(); });
      (void)RunWrk(cores, server.Port(), "/", 64, 1);  // warm-up
      const WrkResult transport = RunWrk(cores, server.Port(), "/", 64, seconds);
      Report("http: transport alone, bare engine \"/\" at 64 connections", Rps(transport.rps), "printed", transport.ok);
      (void)server.Shutdown(std::chrono::seconds(5));
      serving.join();
    }
  }

  // Held open for all the loaded runs, which end well inside 50 s (and the
  // server's 60 s idle limit), so none of them needs a second request.
  const std::vector<int> idle = OpenIdle(ours.port(), 10000);
  const int loaded_seconds = std::max(1, std::min(seconds, 40 / rounds));
  std::vector<WrkResult> l64;
  for (int i = 0; i < rounds; ++i) l64.push_back(RunWrk(cores, ours.port(), "/", 64, loaded_seconds));
  const WrkResult loaded = Median(l64);
  for (int fd : idle) ::close(fd);
  const bool all_idle = idle.size() == 10000;
  Report("http: idle keep-alive connections held", fmt::format("{} connections", idle.size()), "10000 connections",
         all_idle);
  Report("http: p99 of \"/\" at 64 with 10,000 idle", Ms(loaded.p99_ms), fmt::format("<= 2x {}", Ms(root64.p99_ms)),
         all_idle && loaded.ok && loaded.p99_ms <= 2 * root64.p99_ms);
  Report("http: load average (1, 5, 15 min) before and after", fmt::format("{} / {}", load_before, LoadAverage()),
         "printed", true);

  ours.Signal(SIGTERM);
  ours.WaitForExit();
  return 0;
}

}  // namespace
}  // namespace qelvar::bench

int main() { return qelvar::bench::Main(); }
