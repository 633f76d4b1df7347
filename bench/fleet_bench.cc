// A fleet of agents against the real qelvar-server, loaded the way a fleet
// loads it: open loop at fixed start times, one TCP connection a request, one
// source address per AP (bench/fleet_load.h), the server on two pinned cores
// with its health monitor and ping prober running (the fake ping answers after
// 9 s, like a live AP), and nginx on the same two cores in the same run as the
// yardstick of what a connection costs.
//
// The load model: 100,000 APs poll their checksum every 120 s (833/s) and post
// monitoring every 300 s (333/s); a fleet of N APs makes N/100,000 of that.
// For each fleet size, storage mode and data location it prints:
//   - the time from exec to a ready "/health";
//   - the largest multiple of the load model that holds (p99 of every agent
//     route under 100 ms, no error), stepping x1, x2, x5, x10, x20 until one
//     does not;
// and, with the data on the disk (where the aims apply):
//   - the health monitor's pass: the CPU of the idle server over one 30 s
//     period of the monitor's loop (and of the monitor's thread alone);
//   - the CPU a poll and a post cost (the server's user and system time over a
//     phase of one kind started right after a pass, by requests) beside
//     nginx's CPU a request at the same rate;
//   - an edit of the default template every AP holds: until the PUT is
//     answered, and until every AP's poll (all of them polled at ten times the
//     model's rate) has seen its new checksum.
//
// The monitoring post is a real agent document of 5.7 KB (two radios, four
// Wi-Fi clients), made each AP's own. Seeds are made once per size and mode
// in the build tree (bench/fleet-seeds) and copied for each run; a rebuilt
// server makes them anew.
//
// QELVAR_FLEET_SET: "full" (default: 10,000 and 100,000 APs in both modes on
// the disk, and 100,000 on tmpfs), "quick" (10,000 APs, both modes, disk) or
// "large" (100,000 APs, both modes, disk: the rows the aims are set for).
// QELVAR_FLEET_MODE: "default" or "packaged" runs that storage mode alone
// (both by default).
// QELVAR_FLEET_STEP_SECONDS: the length of each load step (default 6); a step
// that does not hold is tried once more.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/fleet_load.h"
#include "bench/fleet_support.h"
#include "bench/report.h"
#include "bench/wrk_support.h"
#include "tests/server_harness.h"

namespace qelvar::bench::fleet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kModelPolls = 100000.0 / 120;  // a second, for 100,000 APs
constexpr double kModelPosts = 100000.0 / 300;
constexpr int kMultiples[] = {1, 2, 5, 10, 20};
constexpr double kHoldMs = 100;
constexpr int kAimFleet = 100000;

struct Run {
  int devices;
  bool packaged;
  bool tmpfs;
};

std::string Thousands(int n) {
  std::string s = std::to_string(n);
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
  return s;
}

double Busy(double cpu_seconds, double wall_seconds) {
  return wall_seconds > 0 ? cpu_seconds / wall_seconds / 2 * 100 : 0;
}

// The server's CPU seconds less the thread of the health monitor's passes.
double ServingCpu(pid_t pid, pid_t health_tid) {
  double cpu = CpuSeconds(pid);
  if (health_tid > 0) {
    auto threads = ThreadCpuSeconds(pid);
    if (auto it = threads.find(health_tid); it != threads.end()) cpu -= it->second.seconds;
  }
  return cpu;
}

class FleetRun {
 public:
  FleetRun(const Cores& cores, const Seed& seed, const Run& run, const std::string& document, double step_seconds)
      : cores_(cores), seed_(seed), run_(run), document_(document), step_(step_seconds) {
    polls_ = kModelPolls * run.devices / 100000;
    posts_ = kModelPosts * run.devices / 100000;
  }

  void Go() {
    const fs::path data = run_.tmpfs ? fs::path(fmt::format("/dev/shm/qelvar-fleet-{}", ::getpid())) / "data"
                                     : BuildDir() / "bench/fleet-run" / "data";
    if (auto st = CopySeed(seed_, data); !st) {
      Report(Label("seed copied"), "failed", "copied", false);
      std::fprintf(stderr, "%s\n", st.error().What().c_str());
      return;
    }
    label_ = fmt::format("{} APs, {} mode, data on {} ({})", Thousands(run_.devices),
                         run_.packaged ? "packaged" : "default", run_.tmpfs ? "tmpfs" : "disk", FileSystemOf(data));
    tests::ServerProcess server(FleetServerOptions(run_.packaged, data));
    const auto ready = StartAndTimeReady(server, cores_);
    const bool aimed = Aimed();
    Report(Label("exec to ready /health"), ready ? fmt::format("{:.1f} s", *ready) : "never ready",
           aimed && run_.devices == kAimFleet ? "< 5 s" : "printed", ready && (!aimed || *ready < 5));
    if (!ready) {
      std::fprintf(stderr, "%s\n", server.Describe().c_str());
      return;
    }
    pid_ = server.pid();
    fleet_ = seed_.fleet;
    Options o;
    o.threads = std::clamp(cores_.rest_count, 1, 4);
    o.monitoring_document = document_;
    o.registration_secret = kSecret;
    Generator gen(server.port(), fleet_, o);
    // Every AP polls once first, as after any restart: what the server keeps
    // per AP is filled before the steps measure it.
    for (Ap& ap : fleet_) ap.checksum.clear();
    if (const size_t missing = PollEveryAp(server.port(), fleet_); missing > 0) {
      std::printf("  %s: %zu APs got no checksum from their first poll\n", label_.c_str(), missing);
    }
    std::this_thread::sleep_for(3s);

    if (!run_.tmpfs) {
      HealthPass();
      Costs(gen);
    }
    Steps(gen);
    if (!run_.tmpfs) TemplateEdit(server.port());

    const auto stop = Clock::now();
    server.Signal(SIGTERM);
    const auto status = server.WaitForExit(60s);
    Report(Label("SIGTERM to exit"), status ? fmt::format("{:.1f} s", Seconds(Clock::now() - stop).count()) : "> 60 s",
           "printed", status.has_value());
    std::error_code ec;
    fs::remove_all(data.parent_path(), ec);
  }

 private:
  std::string Label(const std::string& what) const { return fmt::format("fleet {}: {}", label_, what); }
  bool Aimed() const { return !run_.tmpfs; }

  // One 30 s period of the monitor's loop with no request: the CPU of the
  // whole server (the pass and what it hands to other threads, the prober's
  // forks, every other background task) and of the monitor's own thread, the
  // unnamed one that worked most.
  void HealthPass() {
    const double cpu0 = CpuSeconds(pid_);
    const auto before = ThreadCpuSeconds(pid_);
    std::this_thread::sleep_for(30s);
    const auto after = ThreadCpuSeconds(pid_);
    const double all = CpuSeconds(pid_) - cpu0;
    double best = 0;
    for (const auto& [tid, t] : after) {
      auto it = before.find(tid);
      const double d = t.seconds - (it == before.end() ? 0 : it->second.seconds);
      if (t.name == "qelvar-server" && d > best) {
        best = d;
        health_tid_ = tid;
      }
    }
    const double share = all / 30 / 2 * 100;
    Report(Label("health pass, CPU of the idle server a 30 s period"),
           fmt::format("{:.2f} s, {:.2f} % of two cores (the monitor's thread alone {:.2f} s)", all, share, best),
           run_.devices == kAimFleet ? "< 1 % of two cores" : "printed", run_.devices != kAimFleet || share < 1);
  }

  // Returns once the monitor's thread has worked and then rested for half a
  // second (a pass just ended), or after 40 s: a phase started then has the
  // better part of the 30 s period to itself.
  void AfterPass() const {
    auto cpu = [&] {
      auto threads = ThreadCpuSeconds(pid_);
      auto it = threads.find(health_tid_);
      return it == threads.end() ? 0.0 : it->second.seconds;
    };
    const auto limit = Clock::now() + 40s;
    double last = cpu();
    bool worked = false;
    auto rested_since = Clock::now();
    while (Clock::now() < limit) {
      std::this_thread::sleep_for(100ms);
      const double now = cpu();
      if (now > last) {
        worked = true;
        rested_since = Clock::now();
      } else if (worked && Clock::now() - rested_since > 500ms) {
        return;
      }
      last = now;
    }
  }

  // CPU a request, one kind at a time, at five times the model's rate (at
  // most 500 polls or 250 posts a second, which a server can answer without
  // shedding): nginx, then polls, then posts, the last two right after a
  // health pass.
  void Costs(Generator& gen) {
    const double poll_rate = std::min(5 * polls_, 500.0);
    const double post_rate = std::min(5 * posts_, 250.0);
    const Seconds length = 8s;
    double nginx_us = 0;
    {
      tests::TempDir dir;
      const int port = tests::FreePort();
      auto nginx = OnServerCores(cores_, [&] {
        return std::make_unique<Nginx>(dir, port, std::vector<std::pair<std::string, size_t>>{{"checksum.txt", 32}});
      });
      if (!WaitReady(port, "/checksum.txt")) {
        Report(Label("nginx yardstick"), "did not start", "starts", false);
      } else {
        Options o = gen.options();
        o.static_path = "/checksum.txt";
        Generator yardstick(port, fleet_, o);
        const double cpu0 = TreeCpuSeconds(nginx->pid());
        PhaseResult r = yardstick.Run({.streams = {{Route::kStatic, poll_rate}}, .length = length});
        const double cpu = TreeCpuSeconds(nginx->pid()) - cpu0;
        const auto& s = r.Of(Route::kStatic);
        nginx_us = s.Count() > 0 ? cpu / static_cast<double>(s.Count()) * 1e6 : 0;
        Report(Label("nginx, 32-byte file, CPU a request (one connection each)"),
               fmt::format("{:.0f} us, {} requests at {:.0f}/s, p99 {:.1f} ms{}", nginx_us, s.Count(), poll_rate,
                           s.P99Ms(), s.Failures() ? ", failed: " + s.FailureText() : ""),
               "printed", s.Failures() == 0 && s.Count() > 0);
      }
    }
    AfterPass();
    for (Route route : {Route::kPoll, Route::kPost}) {
      const double rate = route == Route::kPoll ? poll_rate : post_rate;
      const double cpu0 = CpuSeconds(pid_);
      const double pass0 = ServingCpu(pid_, health_tid_);
      PhaseResult r = gen.Run({.streams = {{route, rate}}, .length = length, .follow_changes = false});
      const double cpu = CpuSeconds(pid_) - cpu0;
      const bool pass_ran = (cpu - (ServingCpu(pid_, health_tid_) - pass0)) > 0.05;
      const auto& s = r.Of(route);
      const double us = s.Count() > 0 ? cpu / static_cast<double>(s.Count()) * 1e6 : 0;
      const std::string detail = fmt::format("{} at {:.0f}/s, p99 {:.1f} ms{}{}", s.Count(), rate, s.P99Ms(),
                                             s.Failures() ? ", failed: " + s.FailureText() : "",
                                             pass_ran ? ", a health pass ran beside it" : "");
      if (route == Route::kPoll) {
        const double ratio = nginx_us > 0 ? us / nginx_us : 0;
        Report(Label("server CPU a checksum poll"), fmt::format("{:.0f} us, {:.2f}x nginx, {}", us, ratio, detail),
               "<= 1.1x nginx", nginx_us > 0 && ratio <= 1.1 && s.Failures() == 0);
      } else {
        Report(Label("server CPU a monitoring post"), fmt::format("{:.0f} us, {}", us, detail), "<= 250 us",
               s.Count() > 0 && us <= 250 && s.Failures() == 0);
      }
    }
  }

  // One step of `m` times the load model; what it showed.
  std::string Step(Generator& gen, int m, bool* holds) {
    const double cpu0 = ServingCpu(pid_, health_tid_);
    PhaseResult r = gen.Run({.streams = {{Route::kPoll, m * polls_}, {Route::kPost, m * posts_}},
                             .length = Seconds(step_),
                             .follow_changes = false});
    const double busy = Busy(ServingCpu(pid_, health_tid_) - cpu0, r.seconds);
    const auto& poll = r.Of(Route::kPoll);
    const auto& post = r.Of(Route::kPost);
    const uint64_t failures = poll.Failures() + post.Failures();
    *holds = failures == 0 && poll.P99Ms() < kHoldMs && post.P99Ms() < kHoldMs;
    std::string note =
        fmt::format("x{}: p99 poll {:.1f} ms, post {:.1f} ms, {:.0f} % busy", m, poll.P99Ms(), post.P99Ms(), busy);
    if (failures > 0) {
      note += fmt::format(", failed: {}{}{}", poll.FailureText(), poll.Failures() && post.Failures() ? "; " : "",
                          post.FailureText());
    }
    // Latency counts from the scheduled start either way; these say why a
    // start came late: the in-flight cap (the server held that many), or the
    // generator's own cores.
    if (r.held_back > 0) {
      note += fmt::format(", {} starts waited for a free in-flight slot", r.held_back);
    } else if (r.p99_lag_ms > 20) {
      note += fmt::format(", the load started late (p99 {:.0f} ms)", r.p99_lag_ms);
    }
    return note;
  }

  // x1, x2, x5, ... of the load model until a step does not hold.
  void Steps(Generator& gen) {
    int held = 0;
    std::string held_note = "", failed_note = "";
    for (int m : kMultiples) {
      // A step that does not hold gets a second try: the machine is shared,
      // and one stall of another program's making is not the server's limit.
      std::string note;
      bool holds = false;
      for (int attempt = 0; attempt < 2 && !holds; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(3s);
        note = Step(gen, m, &holds);
        if (attempt > 0) note += holds ? " (held on the second try)" : " (on the second try too)";
        std::printf("  %s %s\n", label_.c_str(), note.c_str());
        std::fflush(stdout);
      }
      if (!holds) {
        failed_note = note;
        break;
      }
      held = m;
      held_note = note;
      std::this_thread::sleep_for(2s);
    }
    const bool aimed = Aimed() && run_.devices == kAimFleet;
    const std::string figure =
        held > 0 ? fmt::format("{}x, {}{}", held, held_note, failed_note.empty() ? "" : "; " + failed_note)
                 : fmt::format("none held, {}", failed_note);
    Report(Label("largest multiple of the load model held"), figure, aimed ? ">= 10x (5x at least)" : "printed",
           aimed ? held >= 10 : held > 0);
    std::this_thread::sleep_for(3s);
  }

  // The default template every AP holds, edited once.
  void TemplateEdit(int port) {
    const std::string token = Login(port);
    std::vector<double> seen(fleet_.size(), -1);
    std::vector<std::string> before(fleet_.size());
    for (size_t i = 0; i < fleet_.size(); ++i) before[i] = fleet_[i].checksum;
    std::atomic<size_t> count{0};
    const auto start = Clock::now();
    std::atomic<double> answered{-1};
    std::atomic<int> status{0};
    std::jthread put([&] {
      auto r = tests::HttpRequest(
          port, "PUT", "/api/v1/controller/template/" + seed_.template_uuid + "/",
          R"({"config":{"general":{"timezone":"Europe/Rome"},"interfaces":[{"name":"lan","type":"ethernet"}]}})",
          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}, 120s);
      status = r ? r->status : -1;
      answered = Seconds(Clock::now() - start).count();
    });
    Options o;
    Generator polls(port, fleet_, o);
    PhaseResult r = polls.Run({.streams = {{Route::kPoll, 10 * polls_}},
                               .length = 120s,
                               .follow_changes = false,
                               .on_poll =
                                   [&](size_t ap, std::string_view checksum, Clock::time_point at) {
                                     if (seen[ap] < 0 && checksum != before[ap]) {
                                       seen[ap] = Seconds(at - start).count();
                                       count.fetch_add(1);
                                     }
                                   },
                               .on_tick = [&](Seconds) { return count.load() < fleet_.size(); }});
    put.join();
    const double last = *std::max_element(seen.begin(), seen.end());
    const bool all = count.load() == fleet_.size();
    const auto& p = r.Of(Route::kPoll);
    Report(Label("default-template edit, PUT answered"),
           answered.load() >= 0 && status.load() == 200
               ? fmt::format("{:.1f} s", answered.load())
               : fmt::format("not answered 200 within 120 s (status {})", status.load()),
           "printed", status.load() == 200);
    Report(Label("default-template edit, every AP's poll sees the new checksum"),
           all ? fmt::format("{:.1f} s after the PUT began, polls at {:.0f}/s, p99 {:.1f} ms", last, 10 * polls_,
                             p.P99Ms())
               : fmt::format("{} APs of {} within 120 s, polls at {:.0f}/s{}", count.load(), fleet_.size(), 10 * polls_,
                             p.Failures() ? ", failed: " + p.FailureText() : ""),
           "< 120 s (the poll interval)", all && last < 120);
  }

  const Cores& cores_;
  const Seed& seed_;
  Run run_;
  const std::string& document_;
  double step_;
  double polls_ = 0, posts_ = 0;
  std::string label_;
  pid_t pid_ = -1;
  pid_t health_tid_ = -1;
  std::vector<Ap> fleet_;
};

int Main() {
  const auto began = Clock::now();
  const char* set_env = std::getenv("QELVAR_FLEET_SET");
  const std::string set = set_env != nullptr ? set_env : "full";
  const bool quick = set == "quick";
  const bool large = set == "large";
  const char* step_env = std::getenv("QELVAR_FLEET_STEP_SECONDS");
  const double step = step_env != nullptr && std::atof(step_env) > 0 ? std::atof(step_env) : 6;
  qelvar::tests::RaiseOpenFileLimit(1 << 20);
  const Cores cores = SplitCores();
  std::printf("server and nginx on cores %s; the load on %d others\n", cores.servers_text.c_str(), cores.rest_count);
  const std::string document = ReadSourceFile("internal/services/monitoring/testdata/monitor_agent.json");
  // The aims are for data on the disk; tmpfs shows what the disk costs, at
  // the larger fleet only.
  const std::vector<int> sizes = quick   ? std::vector<int>{10000}
                                 : large ? std::vector<int>{kAimFleet}
                                         : std::vector<int>{10000, kAimFleet};
  const char* mode_env = std::getenv("QELVAR_FLEET_MODE");
  const std::string mode = mode_env != nullptr ? mode_env : "";
  const std::vector<bool> modes = mode == "default"    ? std::vector<bool>{false}
                                  : mode == "packaged" ? std::vector<bool>{true}
                                                       : std::vector<bool>{false, true};
  bool ok = true;
  for (int devices : sizes) {
    for (bool packaged : modes) {
      const auto seeding = Clock::now();
      auto seed = MakeSeed(BuildDir() / "bench/fleet-seeds", devices, packaged);
      if (!seed) {
        Report(fmt::format("fleet {} APs, {} mode: seed", Thousands(devices), packaged ? "packaged" : "default"),
               "failed", "seeded", false);
        std::fprintf(stderr, "%s\n", seed.error().What().c_str());
        ok = false;
        continue;
      }
      std::printf("seed of %d APs (%s mode) ready in %.0f s\n", devices, packaged ? "packaged" : "default",
                  Seconds(Clock::now() - seeding).count());
      const bool tmpfs_too = set == "full" && devices == kAimFleet;
      for (bool tmpfs : tmpfs_too ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
        FleetRun(cores, *seed, {devices, packaged, tmpfs}, document, step).Go();
      }
    }
  }
  const double minutes = Seconds(Clock::now() - began).count() / 60;
  Report("fleet: wall time of the whole row group", fmt::format("{:.1f} min", minutes),
         set != "full" ? "printed" : "< 15 min", set != "full" || minutes < 15);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace qelvar::bench::fleet

int main() { return qelvar::bench::fleet::Main(); }
