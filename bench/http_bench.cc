// The HTTP frame under load: wrk (pinned to cores of its own) against the
// real qelvar-server and against nginx-light serving files of the same size
// as our replies, with the same number of workers. Figures: requests per
// second and p99 for "/" (no database) and "/health" (one SQLite statement),
// their ratio to nginx, p99 at 64 and 1024 connections, and p99 while 10,000
// idle keep-alive connections are held open.
//
// QELVAR_BENCH_SECONDS sets the length of each wrk run (default 5).
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

std::string Rps(double v) { return fmt::format("{:.0f} req/s", v); }
std::string Ms(double v) { return fmt::format("{:.2f} ms", v); }

int Main() {
  const char* secs = std::getenv("QELVAR_BENCH_SECONDS");
  const int seconds = secs != nullptr && std::atoi(secs) > 0 ? std::atoi(secs) : 5;
  const double chain_ns = ChainCostNs();
  Report("http: global chain per request, in-process (logger, recovery, CORS, IDs, metrics)",
         fmt::format("{:.1f} us", chain_ns / 1000), "printed", true);
  RaiseFileLimit(65536);
  const Cores cores = SplitCores();

  tests::ServerProcess ours;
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

  const WrkResult root64 = RunWrk(cores, ours.port(), "/", 64, seconds);
  const WrkResult nginx_root64 = RunWrk(cores, nginx_port, "/banner.json", 64, seconds);
  const WrkResult health64 = RunWrk(cores, ours.port(), "/health", 64, seconds);
  const WrkResult nginx_health64 = RunWrk(cores, nginx_port, "/health.json", 64, seconds);
  const WrkResult root1024 = RunWrk(cores, ours.port(), "/", 1024, seconds);

  const double root_ratio = nginx_root64.rps > 0 ? root64.rps / nginx_root64.rps : 0;
  const double health_ratio = nginx_health64.rps > 0 ? health64.rps / nginx_health64.rps : 0;
  Report("http: \"/\" at 64 connections", Rps(root64.rps), "printed", root64.ok);
  Report("http: nginx, same size file, 64 connections", Rps(nginx_root64.rps), "printed", nginx_root64.ok);
  Report("http: \"/\" against nginx", fmt::format("{:.2f}x", root_ratio), ">= 0.5x", root64.ok && root_ratio >= 0.5);
  Report("http: \"/health\" at 64 connections", Rps(health64.rps), "printed", health64.ok);
  Report("http: \"/health\" against nginx", fmt::format("{:.2f}x", health_ratio), ">= 0.3x",
         health64.ok && health_ratio >= 0.3);
  Report("http: p99 of \"/\" at 64 connections", Ms(root64.p99_ms), "< 5 ms", root64.ok && root64.p99_ms < 5);
  Report("http: p99 of \"/\" at 1024 connections", Ms(root1024.p99_ms), "< 20 ms",
         root1024.ok && root1024.p99_ms < 20);

  // The transport alone: the same banner on a bare engine, no chain, in this process.
  {
    http::Engine bare;
    bare.GET("/", routes::RootBanner);
    http::Server server(bare, {.address = "127.0.0.1:0", .io_threads = kIoThreads});
    if (server.Listen()) {
      std::thread serving([&] { (void)server.Serve(); });
      const WrkResult transport = RunWrk(cores, server.Port(), "/", 64, seconds);
      Report("http: transport alone, bare engine \"/\" at 64 connections", Rps(transport.rps), "printed",
             transport.ok);
      (void)server.Shutdown(std::chrono::seconds(5));
      serving.join();
    }
  }

  // Held open for the whole run, well inside the server's 60 s idle limit.
  const std::vector<int> idle = OpenIdle(ours.port(), 10000);
  const WrkResult loaded = RunWrk(cores, ours.port(), "/", 64, std::min(seconds, 40));
  for (int fd : idle) ::close(fd);
  const bool all_idle = idle.size() == 10000;
  Report("http: idle keep-alive connections held", fmt::format("{}", idle.size()), "10000", all_idle);
  Report("http: p99 of \"/\" at 64 with 10,000 idle", Ms(loaded.p99_ms),
         fmt::format("<= 2x {}", Ms(root64.p99_ms)), all_idle && loaded.ok && loaded.p99_ms <= 2 * root64.p99_ms);

  ours.Signal(SIGTERM);
  ours.WaitForExit();
  return 0;
}

}  // namespace
}  // namespace qelvar::bench

int main() { return qelvar::bench::Main(); }
