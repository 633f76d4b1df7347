/*
 * Probes devices by running the system ping command and reading reachability, reply time and loss
 * out of its text. A distributor thread pages through the device list into a bounded queue; worker
 * threads pop targets, run one child process each, parse its output, hand the result to the
 * monitor service and then recompute the uptime figure. The stop flag, the mutex and the set of
 * child pids tie the threads to Stop. The flag is set before the mutex is taken, and a spawn tests
 * it under that mutex, so a child is either in the set for Stop to kill or not started. An object
 * once stopped does not start again.
 */
#include "internal/services/monitoring/ping_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <re2/re2.h>

#include "internal/models/monitoring_records.h"
#include "internal/services/devices/devices.h"
#include "internal/services/monitoring/monitor_service.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/spawn.h"
#include "platform/core/time.h"

namespace qelvar::services {
namespace {

using logger::F;
using namespace std::chrono_literals;

// Bounds the output kept from one run. Reading goes on past it, so a talkative child does not
// block on a full pipe.
constexpr size_t kMaxOutput = 1 << 20;
constexpr auto kSlowDistribution = 5000ms;

const logger::Logger& PingLogger() {
  static const logger::Logger log = logger::NewModuleLogger({.module = "ping_service",
                                                             .rate_interval = std::chrono::seconds(1),
                                                             .rate_burst = 30,
                                                             .sensitive = {"ip", "address"}});
  return log;
}

// The buffer has the size of an IPv6 address, which also holds the 4 bytes of an IPv4 one.
// inet_pton looks up no names, so a host name is refused.
bool IsIPLiteral(const std::string& s) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The pattern must have exactly one capture group, the number; each match is consumed before the
// next search, so the numbers come out in text order.
std::vector<double> AllNumbers(std::string_view text, const RE2& re) {
  std::vector<double> out;
  re2::StringPiece in(text.data(), text.size());
  std::string num;
  while (RE2::FindAndConsume(&in, re, &num)) out.push_back(std::strtod(num.c_str(), nullptr));
  return out;
}

int64_t Ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// Members are initialised in declaration order, so options_ must stay declared ahead of logger_
// and queue_, which read it.
PingService::PingService(orm::DB db, std::shared_ptr<MonitorService> monitor, std::shared_ptr<DeviceService> devices,
                         PingServiceOptions options)
    : db_(std::move(db)),
      monitorService_(std::move(monitor)),
      deviceService_(std::move(devices)),
      options_(std::move(options)),
      logger_(options_.log ? *options_.log : PingLogger()),
      queue_(options_.queue_size) {
  // A lister given in the options wins over the device service. The lambda holds its own
  // shared_ptr rather than `this`.
  if (!options_.list && deviceService_) {
    options_.list = [svc = deviceService_](const models::ListParams& p) { return svc->ListDevices(p); };
  }
  logger_.Info("Ping service instance created",
               {F("ping_interval", core::FormatDuration(options_.interval)),
                F("ping_timeout", core::FormatDuration(1s)), F("ping_count", 10), F("workers", options_.workers)});
}

// The threads capture `this`, so they have to be joined before the members are destroyed.
PingService::~PingService() { Stop(); }

std::shared_ptr<PingService> NewPingService(orm::DB db, std::shared_ptr<MonitorService> monitor,
                                            std::shared_ptr<DeviceService> devices) {
  return std::make_shared<PingService>(std::move(db), std::move(monitor), std::move(devices));
}

void PingService::Start() {
  // The stop test comes first, so a Start after Stop leaves started_ unset; the exchange lets one
  // of several callers through.
  if (Stopping() || started_.exchange(true)) return;
  logger_.Info("Starting Ping monitoring service");
  for (int i = 0; i < options_.workers; ++i) {
    workers_.emplace_back([this, i] { Worker(i); });
    logger_.Debug("Ping thread started", {F("worker_id", i)});
  }
  logger_.Info("Ping worker pool started",
               {F("worker_count", options_.workers), F("device_queue_size", static_cast<int64_t>(queue_.Capacity()))});
  distributor_ = std::jthread([this](std::stop_token stop) { Distributor(stop); });
}

void PingService::Stop() {
  if (stopping_.exchange(true)) return;
  if (!started_.load()) return;
  const auto began = std::chrono::steady_clock::now();
  logger_.Info("Stopping Ping Monitoring Service");
  {
    // The negative pid signals the whole process group. Taking mu_ after setting the flag also
    // means the distributor cannot miss the wake-up between testing its predicate and going to
    // sleep.
    std::lock_guard lk(mu_);
    // Probes cut short store nothing; their children go at once.
    for (pid_t pid : children_) ::kill(-pid, SIGKILL);
  }
  wake_.notify_all();
  // Closed before the joins: a worker's loop ends only once Pop yields nothing.
  queue_.Close();
  if (distributor_.joinable()) {
    distributor_.request_stop();
    distributor_.join();
  }
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  logger_.Info("Ping monitoring service has stopped",
               {F("shutdown_duration_ms", Ms(std::chrono::steady_clock::now() - began))});
}

void PingService::Distributor(std::stop_token stop) {
  logger_.Info("開始首次Ping週期");
  using steady = std::chrono::steady_clock;
  const auto origin = steady::now();
  auto next = origin + options_.interval;
  distributeDevices();
  while (true) {
    {
      std::unique_lock lk(mu_);
      wake_.wait_until(lk, stop, next, [&] { return Stopping(); });
    }
    if (Stopping() || stop.stop_requested()) break;
    distributeDevices();
    // A tick due during a long distribution is held once; the rest are dropped.
    const auto now = steady::now();
    // Ticks stay on multiples of the interval from origin. With 300 s, a cycle begun at 300 and
    // ended at 950 gives next = 600, already past, so next becomes 900: one cycle runs at once,
    // the tick of 600 is dropped, and the following one is due at 1200.
    next += options_.interval;
    if (next <= now) next = origin + ((now - origin) / options_.interval) * options_.interval;
  }
  logger_.Info("Received a stop signal and closed the device channel");
  queue_.Close();
}

void PingService::distributeDevices() {
  try {
    Distribute();
  } catch (const std::exception& e) {
    // The distributor outlives any cycle.
    logger_.Error("Failed to obtain device list", {F("error", e.what())});
  }
}

void PingService::Distribute() {
  const auto began = std::chrono::steady_clock::now();
  if (!options_.list) {
    logger_.Error("Failed to obtain device list", {F("error", "no device service")});
    return;
  }
  int64_t listed = 0, queued = 0, skipped = 0;
  // Every page, so fleets beyond one page are probed too.
  for (int page = 1;; ++page) {
    auto result = options_.list(models::ListParams{.Page = page, .PageSize = options_.page_size});
    // A failed page ends this cycle, but targets queued from earlier pages stay queued.
    if (!result) {
      logger_.Error("Failed to obtain device list", {logger::Err(result.error())});
      return;
    }
    for (const models::DeviceWithMonitoring& d : result->Results) {
      ++listed;
      Target t{d.UUID, d.Name, AddressOf(d)};
      if (t.address.empty()) {
        ++skipped;
        continue;
      }
      if (Stopping() || !queue_.Push(std::move(t))) {
        logger_.Info("Received a stop signal, terminating devices distribution");
        return;
      }
      ++queued;
    }
    // Either test ends the walk. At 1000 per page, 2500 devices end on the short third page;
    // exactly 2000 end on TotalPages = 2, without asking for an empty third page.
    if (result->Results.size() < static_cast<size_t>(options_.page_size) || page >= result->TotalPages) break;
  }
  const auto took = std::chrono::steady_clock::now() - began;
  if (took > kSlowDistribution) {
    logger_.Warn("Device distribution takes too long",
                 {F("duration_ms", Ms(took)), F("threshold_ms", 5000), F("device_count", listed),
                  F("queued_devices", queued), F("skipped_devices", skipped)});
  }
}

void PingService::Worker(int id) {
  while (auto target = queue_.Pop()) {
    // Goes on popping rather than leaving, so the queue is emptied without probing.
    if (Stopping()) continue;  // dropped at stop
    try {
      pingDevice(*target);
    } catch (const std::exception& e) {
      // One device's fault never ends the worker.
      logger_.Error("Ping worker failed", {F("worker_id", id), F("device_uuid", target->uuid), F("error", e.what())});
    } catch (...) {
      logger_.Error("Ping worker failed", {F("worker_id", id), F("device_uuid", target->uuid), F("error", "unknown")});
    }
  }
}

std::string PingService::AddressOf(const models::Device& d) {
  // LastIP stands in only for a missing or empty management IP. One that is set but is no literal
  // gives no address.
  std::string addr = d.ManagementIP && !d.ManagementIP->empty() ? *d.ManagementIP : d.LastIP;
  // Anything but an IP literal counts as no address: it never reaches ping.
  return IsIPLiteral(addr) ? addr : std::string();
}

void PingService::pingDevice(const Target& target) {
  bool cut_short = false;
  const PingResult r = executePing(target.address, &cut_short);
  // A probe killed by Stop looks like a dead device; storing it would record an outage that did
  // not happen.
  if (cut_short || Stopping()) return;
  if (monitorService_) (void)monitorService_->UpdatePingStatus(target.uuid, r.Reachable, r.RTTms, r.LossPercent);
  if (!r.Reachable) {
    logger_.Warn("Device unreachable",
                 {F("device_name", target.name), F("device_uuid", target.uuid), F("target_ip", maskIP(target.address)),
                  F("rtt_ms", r.RTTms), F("loss_percent", r.LossPercent)});
  }
  updateUptimePercentage(target.uuid);
}

// Runs one child with its output on a pipe, reads until end of file or the deadline, reaps it and
// parses the text. Each failure path returns the same `down` value: unreachable, 0 ms, 100 % loss.
PingResult PingService::executePing(const std::string& address, bool* cut_short) {
  const PingResult down{false, 0, 100};
  const std::string masked = maskIP(address);
  auto fail = [&](std::string_view why) {
    logger_.Warn("Ping命令執行失敗", {F("target_ip", masked), F("error", why)});
    return down;
  };
  int fds[2];
  // Close-on-exec keeps these ends out of children that other workers start meanwhile; an
  // inherited write end would hold back the end of file here.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));

  // Separate arguments, no shell; "--" ends the options before the address.
  // Its own group, so a kill reaches its children too.
  const std::vector<std::string> args = {options_.command, "-c", "10", "-W", "1", "--", address};
  // The error reported when Stop came first and nothing was spawned.
  core::Result<pid_t> spawned = core::Fail(std::strerror(ECANCELED));
  bool cancelled = false;
  {
    // Flag test, spawn and insert share one hold of mu_; split up, a child could start just after
    // Stop had walked the set and run on unkilled.
    std::lock_guard lk(mu_);
    cancelled = Stopping();
    if (!cancelled) spawned = core::Spawn(args, {.output_fd = fds[1], .own_group = true});
    if (spawned) children_.insert(*spawned);
  }
  ::close(fds[1]);
  if (!spawned) {
    ::close(fds[0]);
    if (cut_short && cancelled) *cut_short = true;
    return fail(spawned.error().What());
  }
  const pid_t pid = *spawned;

  std::string output;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + options_.run_limit;
  char buf[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most 1 s at a time, and no longer than the time left; a wait that times out loops
    // back to the deadline test.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    const ssize_t got = ::read(fds[0], buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    // End of file arrives once every write end is closed, which is why the parent closed its own
    // right after the spawn.
    if (got <= 0) break;
    if (output.size() < kMaxOutput) output.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  // Reaps the child on the timeout path too, or it would stay a zombie; a signal that interrupts
  // the wait just repeats it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(mu_);
    children_.erase(pid);
  }
  // Tested ahead of the timeout and the exit status, so a child killed by Stop is reported as cut
  // short and not logged as a ping failure.
  if (Stopping()) {
    if (cut_short) *cut_short = true;
    return down;
  }
  if (timed_out) {
    logger_.Error("Ping command timeout",
                  {F("target_ip", masked), F("timeout", core::FormatDuration(options_.run_limit))});
    return down;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status)) : std::string("signal: killed"));
  }
  return parsePingOutput(output, &logger_);
}

// Works in stages, each filling what the earlier ones left open: loss from percentages, then reply
// markers, then the time, and last a loose address pattern. The patterns are compiled once and
// shared by the workers; matching is case-sensitive, so `TTL=` means capitals.
PingResult PingService::parsePingOutput(std::string_view output, const logger::Logger* log) {
  static const RE2 paren_pct(R"(\((\d+(?:\.\d+)?)\s*%)");
  static const RE2 any_pct(R"((\d+(?:\.\d+)?)\s*%)");
  static const RE2 ttl(R"(TTL=(\d+))");
  static const RE2 ms(R"((\d+(?:\.\d+)?)\s*ms)");
  static const RE2 time_eq(R"([=<]\s*(\d+(?:\.\d+)?)\s*ms)");
  static const RE2 ip_reply(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}.*\d+\s*(bytes|ms|TTL))");

  PingResult r;
  if (auto p = AllNumbers(output, paren_pct); !p.empty()) {
    r.LossPercent = p.back();
    r.Reachable = r.LossPercent < 100;
  } else {
    r.LossPercent = 100;
    r.Reachable = false;
  }
  // Reached without a parenthesised percentage, or when that said 100. Searches from the end for a
  // value up to 100: "10 packets transmitted, 9 received, 10% packet loss" gives 10 and reachable.
  // A true 100 finds itself again and stays unreachable.
  if (r.LossPercent == 100) {
    auto all = AllNumbers(output, any_pct);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (*it <= 100) {
        r.LossPercent = *it;
        r.Reachable = r.LossPercent < 100;
        break;
      }
    }
  }
  if (auto ttls = AllNumbers(output, ttl); !ttls.empty()) {
    // Replies were seen but no usable loss figure, so 50 is put in as an estimate.
    if (r.LossPercent == 100) {
      r.Reachable = true;
      r.LossPercent = 50;
    }
    if (log) log->Debug("Found TTL values, device is reachable", {F("ttl_count", static_cast<int64_t>(ttls.size()))});
  }
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = output.find('\n', start);
    lines.push_back(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  r.RTTms = 0;
  for (std::string_view line : lines) {
    // Three or more "ms" values on a line mark a summary whose last value is the average: "Minimum
    // = 1ms, Maximum = 5ms, Average = 3ms" gives 3.
    if (auto m = AllNumbers(line, ms); m.size() >= 3) r.RTTms = m.back();
  }
  // Without such a summary, or with an average of 0, the single replies are averaged: time=10.0 ms
  // and time=20.0 ms give 15, and "time<1ms" counts as 1.
  if (r.RTTms == 0 && r.Reachable) {
    std::vector<double> times;
    for (std::string_view line : lines) {
      // Skips summary lines, whose minimum would otherwise be counted as one more reply.
      if (line.find('=') != std::string_view::npos && AllNumbers(line, ms).size() >= 3) continue;
      std::string num;
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), time_eq, &num)) {
        times.push_back(std::strtod(num.c_str(), nullptr));
      }
    }
    if (!times.empty()) {
      double sum = 0;
      for (double t : times) sum += t;
      r.RTTms = sum / static_cast<double>(times.size());
    }
  }
  if (!r.Reachable && RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), ip_reply)) {
    if (r.LossPercent == 100) r.LossPercent = 25;
    r.Reachable = true;
    if (log) log->Debug("Found IP response pattern, marking as reachable");
  }
  return r;
}

void PingService::updateUptimePercentage(std::string_view device_uuid) {
  if (!monitorService_) return;
  const core::TimePoint now = core::Now();
  auto points = monitorService_->GetPingMetrics(device_uuid, now - 7 * 24h, now);
  // No points also means no division by zero below; the stored percentage is left as it was.
  if (!points || points->empty()) {
    logger_.Debug("Failed to read ping metrics from the key-value store",
                  {F("device_uuid", device_uuid), F("error", points ? "no points" : points.error().What())});
    return;
  }
  int64_t up = 0;
  // A point's value is a loss percentage, so a probe with even one reply counts as up. Of 2016
  // points, 20 at 100 leave 1996 up, about 99.01 %.
  for (const auto& p : *points) up += p.Value < 100 ? 1 : 0;
  const double pct = static_cast<double>(up) / static_cast<double>(points->size()) * 100;
  // The status reads prefer the key-value record; the SQL row keeps it too.
  monitorService_->RecordUptimePercentage(device_uuid, pct);
  // Without a database the key-value figure above is the only one written.
  if (!db_.Valid()) return;
  orm::DB db = db_;
  (void)db.UpdateWhere<models::MonitoringStatus>(orm::Where("device_uuid = ?", {sql::Value(device_uuid)}),
                                                 {orm::Assignment("uptime_percentage", sql::Value(pct))});
}

std::string PingService::maskIP(std::string_view ip) {
  if (ip.empty()) return "";
  auto split = [](std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
      const size_t at = s.find(sep, start);
      parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) return parts;
      start = at + 1;
    }
  };
  if (ip.find('.') != std::string_view::npos && ip.find(':') == std::string_view::npos) {
    if (auto p = split(ip, '.'); p.size() == 4) return fmt::format("{}.{}.XXX.XXX", p[0], p[1]);
  }
  if (ip.find(':') != std::string_view::npos) {
    // Short forms like ::1 split into three parts and fall through to the fixed text, since two
    // kept groups would show most of the address.
    if (auto p = split(ip, ':'); p.size() > 3) return fmt::format("{}:{}:XXXX:XXXX:...", p[0], p[1]);
  }
  return "[MASKED IP]";
}

}  // namespace qelvar::services
