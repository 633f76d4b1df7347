// The soak: a mixed load of 2,000 APs for SOAK_MINUTES (default 30) against
// the real qelvar-server in each storage mode, data on the build tree's disk,
// the server on two pinned cores with its health monitor and ping prober
// running (the fake ping answers after 9 s):
//   - a checksum poll of every AP every 15 s, with the download and the status
//     report when the checksum changed;
//   - a monitoring post of every AP every 20 s: a real agent document with two
//     radios and ten Wi-Fi clients, the clients changing from post to post
//     among 30 addresses per AP (60,000 in all);
//   - 2 registrations a second (the fleet's APs registering again, as after a
//     reboot);
//   - an edit of the default template every AP holds every 3 s, so most
//     polls find a new checksum;
//   - 5 "/health" probes a second.
// Every 30 s it samples the server's RSS, threads and descriptors, the sizes
// of the database, its WAL and the data directory, and the reports stored so
// far; at the end it prints each one's slope over the last third beside its
// aim, the p99 of every route, the time from SIGTERM to exit (and the part
// of it that stored the Wi-Fi sessions), and the WAL after a restart.
//
// Run by `make soak` (SOAK_MINUTES=10 make soak for a short one). SOAK_MODE
// ("default" or "packaged") runs one mode alone, so that the two can run side
// by side, each under its own `taskset`. SOAK_KEEP keeps the data as the
// stop left it and the server's logs.
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/fleet_load.h"
#include "bench/fleet_support.h"
#include "bench/report.h"
#include "bench/wrk_support.h"
#include "platform/core/time.h"
#include "tests/server_harness.h"

namespace qelvar::bench::fleet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kDevices = 2000;
constexpr double kSampleSeconds = 30;
constexpr double kMiB = 1024.0 * 1024.0;

struct Sample {
  double minute;
  double rss_mib;
  int threads;
  int fds;
  double wal_mib;
  double db_mib;
  double data_mib;
  uint64_t reports;
};

// The slope of y over x by least squares; 0 for fewer than two points.
double Slope(const std::vector<std::pair<double, double>>& points) {
  if (points.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : points) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double n = static_cast<double>(points.size());
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// The operator's token: logged in once before the load, then again every
// five minutes on a thread of its own, so that a long soak never edits with an
// expired one. A login waits for a busy server (seconds under this load); a
// generator thread that waited for it would start every request it owns late,
// the health probes included, and the soak would count its own stall as the
// server's.
class Token {
 public:
  explicit Token(int port) : port_(port), token_(Login(port)) {
    refresher_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      while (!cv.wait_for(lk, stop, 5min, [&stop] { return stop.stop_requested(); })) {
        std::string fresh = Login(port_);
        if (fresh.empty()) continue;  // the old one still has its hour
        std::lock_guard g(mu_);
        token_ = std::move(fresh);
      }
    });
  }
  std::string Get() {
    std::lock_guard lk(mu_);
    return token_;
  }

 private:
  int port_;
  std::mutex mu_;  // guards token_
  std::string token_;
  std::jthread refresher_;  // last: stopped and joined before the rest goes
};

bool Soak(const Cores& cores, bool packaged, double minutes, const std::string& document) {
  const std::string mode = packaged ? "packaged" : "default";
  auto label = [&](const std::string& what) { return fmt::format("soak {} mode: {}", mode, what); };
  auto seed = MakeSeed(BuildDir() / "bench/fleet-seeds", kDevices, packaged);
  if (!seed) {
    Report(label("seed"), "failed", "seeded", false);
    std::fprintf(stderr, "%s\n", seed.error().What().c_str());
    return false;
  }
  const fs::path data = BuildDir() / "bench" / (packaged ? "soak-packaged" : "soak-default") / "data";
  if (auto st = CopySeed(*seed, data); !st) {
    Report(label("seed copied"), "failed", "copied", false);
    return false;
  }
  tests::ServerProcess server(FleetServerOptions(packaged, data));
  const auto ready = StartAndTimeReady(server, cores);
  if (!ready) {
    Report(label("exec to ready /health"), "never ready", "ready", false);
    std::fprintf(stderr, "%s\n", server.Describe().c_str());
    return false;
  }
  std::printf("soak %s mode: %d APs, %g min, data on %s (%s), server on cores %s\n", mode.c_str(), kDevices, minutes,
              data.c_str(), FileSystemOf(data).c_str(), cores.servers_text.c_str());
  Token token(server.port());
  std::vector<Ap> fleet = seed->fleet;
  Options o;
  o.threads = std::clamp(cores.rest_count, 1, 2);
  o.monitoring_document = document;
  o.client_churn = true;
  o.registration_secret = kSecret;
  o.edit_path = "/api/v1/controller/template/" + seed->template_uuid + "/";
  o.edit_token = [&token] { return token.Get(); };
  Generator gen(server.port(), fleet, o);
  if (!gen.Ready()) {
    Report(label("monitoring document"), "unreadable", "read", false);
    return false;
  }

  std::vector<Sample> samples;
  const pid_t pid = server.pid();
  auto take = [&](double minute) {
    const ProcessSample p = SampleProcess(pid);
    const Sample s{minute,
                   p.rss_mib,
                   p.threads,
                   p.fds,
                   static_cast<double>(FileBytes(data / "qelvar.db-wal")) / kMiB,
                   static_cast<double>(FileBytes(data / "qelvar.db")) / kMiB,
                   static_cast<double>(TreeBytes(data)) / kMiB,
                   gen.Answered(Route::kPost)};
    samples.push_back(s);
    std::printf(
        "  %5.1f min  rss %7.1f MiB  threads %3d  fds %4d  wal %7.1f MiB  db %7.1f MiB  data %8.1f MiB  "
        "reports %llu\n",
        s.minute, s.rss_mib, s.threads, s.fds, s.wal_mib, s.db_mib, s.data_mib,
        static_cast<unsigned long long>(s.reports));
    std::fflush(stdout);
  };
  take(0);
  const double n = kDevices;
  PhaseResult r = gen.Run({.streams = {{Route::kPoll, n / 15},
                                       {Route::kPost, n / 20},
                                       {Route::kRegister, 2},
                                       {Route::kEdit, 1.0 / 3},
                                       {Route::kHealth, 5}},
                           .length = Seconds(minutes * 60),
                           .follow_changes = true,
                           .on_tick =
                               [&](Seconds since) {
                                 take(since.count() / 60);
                                 return server.Running();
                               },
                           .tick = Seconds(kSampleSeconds)});
  if (r.seconds / 60 - samples.back().minute > 0.1) take(r.seconds / 60);

  const auto stop = Clock::now();
  server.Signal(SIGTERM);
  const auto status = server.WaitForExit(120s);
  const double stop_s = Seconds(Clock::now() - stop).count();
  // The stop's own lines, so that a slow stop names the stage it spent its time in.
  // The Wi-Fi stage: from the log line of the stage before it to its own, in
  // either line form: JSON (default mode) or text (packaged mode, whole seconds).
  std::optional<core::TimePoint> wifi_from, wifi_to;
  const auto says = [](std::string_view line, std::string_view message) {
    return line.starts_with('{') ? line.find(fmt::format("\"message\":\"{}\"", message)) != std::string_view::npos
                                 : line.find(fmt::format("] {}", message)) != std::string_view::npos;
  };
  auto logged_at = [](std::string_view line) -> std::optional<core::TimePoint> {
    std::string stamp;
    if (line.starts_with('[')) {
      stamp = std::string(line.substr(1, line.find(']') - 1));
    } else {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_object()) return std::nullopt;
      stamp = entry.value("timestamp", "");
    }
    auto t = core::ParseStoredTime(stamp);
    if (!t) return std::nullopt;
    return *t;
  };
  for (const std::string& out : {server.Stdout(), server.Stderr()}) {
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string_view line(out.data() + at, nl - at);
      if ((line.starts_with('{') || line.starts_with('[')) && !wifi_to) {
        if (says(line, "WiFi session V3 service stopped and data persisted")) wifi_to = logged_at(line);
        for (const char* before : {"Shutdown signal received, initiating graceful shutdown", "Ping service stopped",
                                   "Health monitor service stopped", "Data retention service stopped"}) {
          if (says(line, before)) wifi_from = logged_at(line);
        }
      }
      for (const char* mark : {"Shutdown signal", "stopped", "Graceful shutdown", "timed out", "write queue drained",
                               "WAL checkpoint", "HTTP server forced"}) {
        if (line.find(mark) == std::string_view::npos) continue;
        std::printf("  stop: %.*s\n", static_cast<int>(std::min<size_t>(line.size(), 220)), line.data());
        break;
      }
    }
  }
  const double wal_stopped = static_cast<double>(FileBytes(data / "qelvar.db-wal")) / kMiB;
  // SOAK_KEEP: the data as the stop left it ("stopped") and the server's two
  // logs stay beside the data directory, for a look at what the soak made.
  const bool keep = std::getenv("SOAK_KEEP") != nullptr;
  if (keep) {
    std::error_code ec;
    fs::copy(data, data.parent_path() / "stopped", fs::copy_options::recursive | fs::copy_options::overwrite_existing,
             ec);
    for (const char* log : {"stdout.log", "stderr.log"}) {
      fs::copy_file(server.dir().path() / log, data.parent_path() / log, fs::copy_options::overwrite_existing, ec);
    }
  }

  // The last third: for a soak of 15 minutes or more it lies after the first
  // ten, where the RSS aim applies.
  const double end = samples.back().minute;
  auto series = [&](double from, auto value) {
    std::vector<std::pair<double, double>> points;
    for (const Sample& s : samples) {
      if (s.minute >= from) points.emplace_back(s.minute, value(s));
    }
    return points;
  };
  const double third = end * 2 / 3;
  const double rss_slope = Slope(series(third, [](const Sample& s) { return s.rss_mib; }));
  Report(
      label("RSS slope, last third"),
      fmt::format("{:.2f} MiB/min, {:.0f} -> {:.0f} MiB{}", rss_slope, samples.front().rss_mib, samples.back().rss_mib,
                  end < 15 ? " (a soak under 15 min: its last third starts before minute 10)" : ""),
      "< 1 MiB/min", rss_slope < 1);
  double wal_max = 0;
  for (const Sample& s : samples) wal_max = std::max(wal_max, s.wal_mib);
  Report(label("WAL, largest sample"),
         fmt::format("{:.1f} MiB, slope {:.2f} MiB/min in the last third", wal_max,
                     Slope(series(third, [](const Sample& s) { return s.wal_mib; }))),
         "< 64 MiB", wal_max < 64);
  std::vector<std::pair<double, double>> db_by_reports;
  for (const Sample& s : samples) {
    if (s.minute >= third) db_by_reports.emplace_back(static_cast<double>(s.reports), s.db_mib * kMiB);
  }
  const double db_per_report = Slope(db_by_reports);
  Report(label("database growth per stored report, last third"),
         fmt::format("{:.0f} bytes, database {:.1f} -> {:.1f} MiB", db_per_report, samples.front().db_mib,
                     samples.back().db_mib),
         "printed", true);
  const uint64_t reports = samples.back().reports - samples.front().reports;
  const double data_per_report =
      reports > 0 ? (samples.back().data_mib - samples.front().data_mib) * kMiB / static_cast<double>(reports) : 0;
  Report(label("data directory growth per stored report"),
         fmt::format("{:.0f} bytes, {} reports, data {:.1f} -> {:.1f} MiB", data_per_report, reports,
                     samples.front().data_mib, samples.back().data_mib),
         "printed", reports > 0);
  const double thread_slope = Slope(series(third, [](const Sample& s) { return static_cast<double>(s.threads); }));
  const double fd_slope = Slope(series(third, [](const Sample& s) { return static_cast<double>(s.fds); }));
  Report(label("threads slope, last third"),
         fmt::format("{:.2f} /min, {} -> {}", thread_slope, samples.front().threads, samples.back().threads),
         "levels off (< 1 /min)", thread_slope < 1);
  Report(label("descriptors slope, last third"),
         fmt::format("{:.2f} /min, {} -> {}", fd_slope, samples.front().fds, samples.back().fds),
         "levels off (< 1 /min)", fd_slope < 1);

  const auto& health = r.Of(Route::kHealth);
  double worst_window = 0;
  for (double from = 0; from < r.seconds; from += kSampleSeconds) {
    worst_window = std::max(worst_window, health.P99MsBetween(from, from + kSampleSeconds));
  }
  Report(label("/health p99 (worst 30 s window)"),
         fmt::format("{:.1f} ms, whole soak {:.1f} ms, {} probes{}", worst_window, health.P99Ms(), health.Count(),
                     health.Failures() ? ", failed: " + health.FailureText() : ""),
         "< 50 ms", worst_window < 50 && health.Failures() == 0);
  // Latencies count from the scheduled start: a late generator thread shows
  // here, apart from the server's own stalls.
  Report(label("generator's lateness in starting a request"),
         fmt::format("{:.1f} ms worst, p99 {:.1f} ms", r.worst_lag_ms, r.p99_lag_ms), "printed", true);
  for (Route route : {Route::kPoll, Route::kDownload, Route::kReport, Route::kPost, Route::kRegister, Route::kEdit}) {
    const auto& s = r.Of(route);
    Report(label(fmt::format("{} p99", RouteName(route))),
           fmt::format("{:.1f} ms, {} answered{}", s.P99Ms(), s.Count(),
                       s.Failures() ? ", failed: " + s.FailureText() : ""),
           "printed", true);
  }
  Report(label("SIGTERM to exit"), status ? fmt::format("{:.1f} s", stop_s) : "> 120 s", "< 35 s",
         status.has_value() && stop_s < 35);
  const double wifi_s = wifi_from && wifi_to ? std::chrono::duration<double>(*wifi_to - *wifi_from).count() : -1;
  Report(label("stop: storing the Wi-Fi sessions"), wifi_s >= 0 ? fmt::format("{:.1f} s", wifi_s) : "not logged",
         "printed", true);

  // A restart on the same data: the WAL it leaves and the one it starts with.
  tests::ServerProcess again(FleetServerOptions(packaged, data));
  const auto restarted = StartAndTimeReady(again, cores);
  const double wal_restarted = static_cast<double>(FileBytes(data / "qelvar.db-wal")) / kMiB;
  Report(label("WAL after the stop, and after a restart"),
         fmt::format("{:.1f} MiB, {:.1f} MiB after the restart{}", wal_stopped, wal_restarted,
                     restarted ? fmt::format(" (ready in {:.1f} s)", *restarted) : " (never ready)"),
         "< 64 MiB", restarted && wal_stopped < 64 && wal_restarted < 64);
  again.Signal(SIGTERM);
  (void)again.WaitForExit(120s);
  std::error_code ec;
  if (!keep) fs::remove_all(data.parent_path(), ec);
  return true;
}

int Main() {
  const char* env = std::getenv("SOAK_MINUTES");
  const double minutes = env != nullptr && std::atof(env) > 0 ? std::atof(env) : 30;
  qelvar::tests::RaiseOpenFileLimit(65536);
  const Cores cores = SplitCores();
  const std::string document = ReadSourceFile("pkg/netjson/testdata/monitoring/agent_two_radios.json");
  const char* mode_env = std::getenv("SOAK_MODE");
  const std::string mode = mode_env != nullptr ? mode_env : "";
  bool ok = true;
  for (bool packaged : {false, true}) {
    if (!mode.empty() && mode != (packaged ? "packaged" : "default")) continue;
    ok = Soak(cores, packaged, minutes, document) && ok;
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace qelvar::bench::fleet

int main() { return qelvar::bench::fleet::Main(); }
