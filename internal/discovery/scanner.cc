/*
 * Turns textual address ranges into "discover" datagrams, one per host, repeated at an interval.
 * Start launches a thread running ScanLoop, which calls PerformScan; that feeds addresses through
 * a bounded queue to worker threads, and each worker runs ProbeIP. Every probe asks the service
 * for a fresh ScanContext, so address changes take effect in the middle of a scan. Stop only
 * raises the stop request, while the destructor also waits for the threads, so it must not run
 * under a lock that GetScanContext needs.
 */
#include "internal/discovery/scanner.h"

#include <condition_variable>

#include "internal/discovery/protocol.h"
#include "internal/discovery/udp.h"
#include "internal/discovery/unicast.h"
#include "platform/core/bounded_queue.h"

namespace qelvar::discovery {
namespace {

std::string JoinRanges(const std::vector<std::string>& ranges) {
  std::string out = "[";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += ranges[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace

core::Result<IPRange> ParseIPRange(const std::string& text) {
  if (auto ip = ParseIPv4(text)) return IPRange{*ip, *ip};
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return core::Failf("invalid IP range: {}", text);
  auto base = ParseIPv4(std::string_view(text).substr(0, slash));
  const std::string_view bits_text = std::string_view(text).substr(slash + 1);
  int bits = -1;
  // Accepts one or two digits without a leading zero, so "24" passes while "024", "08" and "+8"
  // leave bits at -1 and are refused below. The check also guarantees that stoi cannot throw.
  if (!bits_text.empty() && bits_text.size() <= 2 &&
      bits_text.find_first_not_of("0123456789") == std::string_view::npos &&
      (bits_text.size() == 1 || bits_text[0] != '0')) {
    bits = std::stoi(std::string(bits_text));
  }
  if (!base || bits < 0 || bits > 32) return core::Failf("invalid IP range: {}", text);
  // Wider ranges would mean millions of probes from one setting.
  if (bits < 16) return core::Failf("IP range too large: {}", text);
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  const uint32_t network = *base & mask;
  const uint32_t broadcast = network | ~mask;
  // Prefixes 31 and 32 yield the empty default range, which counts as 0. A single host has to be
  // written as a plain address.
  if (bits >= 31) return IPRange{};  // only network and broadcast addresses
  return IPRange{network + 1, broadcast - 1};
}

Scanner::Scanner(ScannerConfig config, const ScanContextSource* service, const logger::Logger& parent)
    : config_(std::move(config)),
      service_(service),
      log_(parent.WithModule("scanner")),
      sampler_(logger::NewLogSampler()) {
  // Zero means "use the default" for each setting, and the replaced values are what Config()
  // returns.
  if (config_.Interval.count() == 0) config_.Interval = std::chrono::seconds(30);
  if (config_.Timeout.count() == 0) config_.Timeout = std::chrono::seconds(2);
  if (config_.ParallelWorkers == 0) config_.ParallelWorkers = 10;
  if (config_.Port == 0) config_.Port = kAgentPort;
  sampler_->SetSampleRate("scan_debug", 0.05);
}

// The threads watch stop_ and not the token built into jthread, so the request has to be made
// here. The members are then destroyed in reverse order: task_ and finished_ join first, while the
// mutex and the configuration they use still exist.
Scanner::~Scanner() {
  {
    std::lock_guard lock(mu_);
    stop_.request_stop();
  }
}

core::Status Scanner::Start() {
  std::lock_guard lock(mu_);
  if (running_) return core::Fail("scanner is already running");
  // Assigning over a joinable jthread would join the old scan while mu_ is held, and that scan
  // needs mu_ for its progress count. The old handle is parked instead and joined at destruction.
  if (task_.joinable()) finished_.push_back(std::move(task_));
  // A stop source cannot be reset, so each run gets a new one. The earlier run keeps its own
  // token, which Stop has already triggered.
  stop_ = std::stop_source();
  running_ = true;
  std::stop_token token = stop_.get_token();
  task_ = std::jthread([this, token] { ScanLoop(token); });
  log_.Info("IP範圍掃描器已啟動", {{"scan_ranges", JoinRanges(config_.Ranges)},
                                   {"scan_interval", core::FormatDuration(config_.Interval)},
                                   {"parallel_workers", config_.ParallelWorkers},
                                   {"target_port", config_.Port},
                                   {"timeout", core::FormatDuration(config_.Timeout)}});
  return core::Ok();
}

core::Status Scanner::Stop() {
  std::lock_guard lock(mu_);
  if (!running_) return core::Fail("scanner is not running");
  stop_.request_stop();
  running_ = false;
  log_.Info("IP範圍掃描器已停止");
  return core::Ok();
}

void Scanner::ScanLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    PerformScan(stop);
    // Ticks missed by a long scan are not made up.
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(config_.Interval);
    const auto now = std::chrono::steady_clock::now();
    // With a 30 s interval and a scan of 70 s, next would be 30 and is moved to 70: the following
    // scan starts at once, and the one after it is due at 100.
    if (next < now) next = now;
    std::unique_lock lock(m);
    // The predicate is constantly false, so the wait ends at the deadline or on a stop request,
    // and spurious wakeups are absorbed. The mutex is local and protects nothing else.
    cv.wait_until(lock, stop, next, [] { return false; });
  }
}

void Scanner::PerformScan(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    // Starting from -1 lets the 0% line be logged too.
    last_progress_percent_ = -1;
    scanned_ips_ = 0;
  }
  std::vector<IPRange> ranges;
  uint64_t total = 0;
  for (const auto& text : config_.Ranges) {
    auto r = ParseIPRange(text);
    // A bad range is logged and skipped, and the others are still scanned. Overlapping ranges are
    // not merged, so a shared address is counted and probed once per range.
    if (!r) {
      log_.Error("解析IP範圍失敗", {{"ip_range", text}, {"parse_error", r.error()}});
      continue;
    }
    ranges.push_back(*r);
    total += r->Count();
  }
  const std::string joined = JoinRanges(config_.Ranges);
  if (total == 0) {
    log_.Warn("沒有有效的IP可供掃描", {{"scan_ranges", joined}});
    return;
  }
  {
    std::lock_guard lock(mu_);
    total_ips_ = total;
  }
  log_.Info("開始IP範圍掃描", {{"scan_ranges", joined}, {"total_ips", total}});

  // Twice the worker count, 20 slots for 10 workers, keeps workers supplied while Push holds the
  // producer back.
  core::BoundedQueue<uint32_t> queue(static_cast<size_t>(config_.ParallelWorkers) * 2);
  std::vector<std::jthread> workers;
  for (int i = 0; i < config_.ParallelWorkers; ++i) {
    workers.emplace_back([&] {
      while (auto ip = queue.Pop()) {
        if (stop.stop_requested()) return;
        ProbeIP(*ip, stop);
      }
    });
  }
  bool stopped = false;
  for (const IPRange& r : ranges) {
    for (uint64_t ip = r.first; ip <= r.last && !stopped; ++ip) {
      if (stop.stop_requested() || !queue.Push(static_cast<uint32_t>(ip))) stopped = true;
    }
    if (stopped) break;
  }
  // Closing comes before the joins: it is what ends the Pop loops once the queue is drained.
  queue.Close();
  for (auto& w : workers) w.join();
  if (stopped || stop.stop_requested()) return;
  uint64_t scanned;
  {
    std::lock_guard lock(mu_);
    scanned = scanned_ips_;
  }
  log_.Info("IP範圍掃描完成", {{"total_scanned", scanned}, {"total_ips", total}, {"scan_ranges", joined}});
}

void Scanner::UpdateScanProgress() {
  std::lock_guard lock(mu_);
  ++scanned_ips_;
  if (total_ips_ == 0) return;
  // Integer division decides which steps show. With 254 addresses, 25% is first reached at the
  // 64th (6400 / 254 = 25), and the repeat check keeps later addresses at 25 quiet. With 3
  // addresses the values are 33, 66 and 100, so just the last is logged.
  const int percent = static_cast<int>(scanned_ips_ * 100 / total_ips_);
  if (percent % 25 == 0 && percent != last_progress_percent_) {
    last_progress_percent_ = percent;
    log_.Info("掃描進度",
              {{"progress", fmt::format("{}%", percent)}, {"scanned", fmt::format("{}/{}", scanned_ips_, total_ips_)}});
  }
}

bool Scanner::ShouldSkipIP(const ScanContext& ctx, const std::string& ip) const {
  if (!ctx.listener) return false;
  const core::TimePoint now = core::Now();
  for (const DiscoveredDevice& d : ctx.listener->GetDevicesAt(ip)) {
    if (d.Status == "pending" || d.Status == "registering") return true;
    // With a 30 s interval, an online AP heard 29 s ago is skipped and one heard exactly 30 s ago
    // is probed. An offline AP is probed however recent its last message is.
    if (d.Online && now - d.LastSeen < config_.Interval) return true;
  }
  return false;
}

void Scanner::ProbeIP(uint32_t ip_value, std::stop_token) {
  // Counted before the skip test, so skipped hosts still move the progress towards 100%.
  UpdateScanProgress();
  const std::string ip = FormatIPv4(ip_value);
  const ScanContext ctx = service_->GetScanContext();
  if (ShouldSkipIP(ctx, ip)) return;
  std::string management_ip = ctx.management_ip;
  // The updater runs on the worker thread after GetScanContext has released the service lock. A
  // non-empty address from it wins over the stored one; the mask is not used here.
  if (ctx.updater) {
    auto [fresh, mask] = ctx.updater();
    if (!fresh.empty()) management_ip = fresh;
  }
  std::string url = ctx.ac_url;
  if (!management_ip.empty()) {
    std::string parse_error;
    const std::string port = PortOfURL(ctx.ac_url, &parse_error);
    if (!parse_error.empty()) {
      log_.Warn("Failed to parse service acURL for port extraction", {{"acURL", ctx.ac_url}, {"error", parse_error}});
    }
    // The advertised host is the management address, while the port is carried over from ac_url. A
    // parse error is only logged and the probe still goes out.
    url = fmt::format("http://{}:{}", management_ip, port);
  }
  const std::string data = NewDiscoveryMessage(ctx.ac_id, url, ctx.organization).Encode();
  SendStage stage;
  auto st = SendDatagram(ip, static_cast<uint16_t>(config_.Port), data,
                         std::chrono::duration_cast<std::chrono::milliseconds>(config_.Timeout), &stage);
  if (!st && sampler_->ShouldLog("scan_debug", "DEBUG")) {
    if (stage == SendStage::kSend) {
      log_.Debug("發送發現消息失敗", {{"send_error", st.error()}, {"target_ip", ip}});
    } else {
      log_.Debug("建立UDP連線失敗", {{"network_error", st.error()}, {"target_ip", ip}, {"target_port", config_.Port}});
    }
  }
}

}  // namespace qelvar::discovery
