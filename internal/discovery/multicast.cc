/*
 * Keeps one background thread that sends JSON "discover" datagrams over a connected UDP socket.
 * Start opens the socket and launches Broadcast, which calls SendDiscoveryMessage for the burst
 * and then per period; Stop joins the thread, then closes the socket. Callers and the thread share
 * state under mu_, while wake_mu_ and wake_ serve to cut a wait short. No function here takes
 * wake_mu_ while holding mu_, but the wait predicate takes mu_ while holding wake_mu_, so that
 * order must be kept.
 */
#include "internal/discovery/multicast.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/discovery/protocol.h"
#include "internal/discovery/udp.h"

namespace qelvar::discovery {
namespace {

constexpr int kInitialBurst = 3;
constexpr auto kBurstInterval = std::chrono::seconds(1);

}  // namespace

std::string PortOfURL(const std::string& url, std::string* parse_error) {
  // Every parse failure still yields the default port; the reason goes to parse_error, which is
  // left untouched when the URL parses.
  auto fail = [&](std::string why) {
    if (parse_error != nullptr) *parse_error = std::move(why);
    return std::string("8080");
  };
  for (char c : url) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative
    // and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "8080";  // no host part, so no port
  std::string_view rest = std::string_view(url).substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  size_t colon;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    // Searching from the bracket skips the colons inside an IPv6 host: "[fe80::1]:9000" gives
    // "9000", and "[fe80::1]" has no port.
    colon = rest.find(':', close);
  } else {
    colon = rest.rfind(':');
  }
  if (colon == std::string_view::npos) return "8080";
  std::string_view port = rest.substr(colon + 1);
  for (char c : port) {
    if (c < '0' || c > '9') return fail(fmt::format("invalid port \"{}\" after host", rest.substr(colon)));
  }
  return port.empty() ? "8080" : std::string(port);
}

std::string MulticastService::GetDefaultManagementIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "10.9.0.87";
  const uint32_t preferred = *ParseIPv4("10.9.0.1");
  std::string first, in_network;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list interfaces without an address, and the casts below hold for AF_INET
    // entries alone.
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    const uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    if (first.empty()) first = FormatIPv4(ip);
    if (in_network.empty() && (ip & mask) == (preferred & mask)) in_network = FormatIPv4(ip);
  }
  ::freeifaddrs(list);
  if (!in_network.empty()) return in_network;
  return first.empty() ? "10.9.0.87" : first;
}

MulticastService::MulticastService(std::string ac_id, std::string organization, std::string management_ip,
                                   std::string ac_url, const logger::Logger& parent)
    : log_(parent.WithModule("multicast")),
      sampler_(logger::NewLogSampler()),
      ac_id_(std::move(ac_id)),
      organization_(std::move(organization)),
      ac_url_(std::move(ac_url)),
      management_ip_(std::move(management_ip)) {
  sampler_->SetSampleRate("multicast_debug", 0.1);
  if (management_ip_.empty() || management_ip_ == "0.0.0.0") {
    management_ip_ = GetDefaultManagementIP();
    log_.Info("自動選擇管理IP", {{"selected_ip", management_ip_}});
  }
  if (ac_url_.empty()) {
    log_.Warn("AC URL not provided in multicast service - using fallback port 8080",
              {{"management_ip", management_ip_}});
    ac_url_ = fmt::format("http://{}:8080", management_ip_);
  }
  // Built once per object, so a Stop and Start keep the same token. Id "ac1" at second 1700000000
  // gives "ac1-1700000000".
  validation_token_ = fmt::format("{}-{}", ac_id_, UnixSeconds(core::Now()));
}

MulticastService::~MulticastService() {
  // Members die in reverse order, so wake_ and wake_mu_ would be gone before task_'s own
  // destructor joined the thread. Stopping here joins it while they still exist.
  if (IsRunningForDestructor()) (void)Stop();
}

void MulticastService::SetConfigUpdater(ConfigUpdater updater) {
  std::unique_lock lock(mu_);
  // The thread copies the updater for each send, so a new one takes effect with the next message.
  config_updater_ = std::move(updater);
}

core::Status MulticastService::Start() {
  std::unique_lock lock(mu_);
  if (running_) return core::Fail("multicast service is already running");
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kMulticastPort);
  group.sin_addr.s_addr = htonl(*ParseIPv4(kMulticastGroup));
  using_fallback_ = false;
  // Returns a connected descriptor, or -1 with the cause in err. A null local address skips bind
  // and leaves the source address to the system; connect fixes the destination, so later sends
  // need none.
  auto open_socket = [&](const sockaddr_in* local, int& err) -> int {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      return -1;
    }
    if ((local != nullptr && ::bind(fd, reinterpret_cast<const sockaddr*>(local), sizeof *local) != 0) ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&group), sizeof group) != 0) {
      // Saved before close, which may overwrite errno.
      err = errno;
      ::close(fd);
      return -1;
    }
    return fd;
  };
  int fd = -1;
  int err = 0;
  auto local_ip = ParseIPv4(management_ip_);
  if (!local_ip) {
    log_.Warn("無法解析管理IP，使用任意網絡介面",
              {{"management_ip", management_ip_},
               {"error", fmt::format("address {}:0: missing port in address", management_ip_)}});
    using_fallback_ = true;
  } else {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(*local_ip);
    fd = open_socket(&local, err);
    if (fd < 0) {
      log_.Warn("無法繫定到指定管理IP，使用任意網絡介面",
                {{"management_ip", management_ip_}, {"error", fmt::format("dial udp: {}", ErrnoText(err))}});
      using_fallback_ = true;
    }
  }
  // Reached with no descriptor both when the IP does not parse and when the bound attempt failed.
  // If this attempt fails too, running_ is still false and Start may be called again.
  if (fd < 0) {
    fd = open_socket(nullptr, err);
    if (fd < 0)
      return core::Failf("failed to create UDP connection: dial udp {}:{}: {}", kMulticastGroup, kMulticastPort,
                         ErrnoText(err));
  }
  fd_ = fd;
  running_ = true;
  // mu_ is still held exclusively here, so the thread's first send waits in SendDiscoveryMessage
  // until Start returns.
  task_ = std::jthread([this](std::stop_token stop) { Broadcast(stop); });
  log_.Info("多播發現服務已啟動", {{"multicast_address", kMulticastGroup},
                                   {"multicast_port", static_cast<int>(kMulticastPort)},
                                   {"ac_id", ac_id_},
                                   {"management_ip", management_ip_},
                                   {"using_fallback", using_fallback_},
                                   {"send_interval", core::FormatDuration(send_interval_)}});
  return core::Ok();
}

bool MulticastService::IsRunningForDestructor() const {
  std::shared_lock lock(mu_);
  return running_;
}

core::Status MulticastService::Stop() {
  std::jthread task;
  {
    std::unique_lock lock(mu_);
    if (!running_) return core::Fail("multicast service is not running");
    running_ = false;
    // The thread is moved out so that the join happens without mu_; the thread takes mu_ itself,
    // and joining under the lock would deadlock.
    task = std::move(task_);
  }
  // The task is joined before the socket closes, so it never sends on a
  // descriptor number that something else has reused.
  task.request_stop();
  { std::lock_guard wake(wake_mu_); }
  // Passing through wake_mu_ first means the thread is either already waiting or has yet to check
  // its condition, so the wakeup cannot fall between check and wait.
  wake_.notify_all();
  if (task.joinable()) task.join();
  int fd;
  {
    std::unique_lock lock(mu_);
    fd = fd_;
    fd_ = -1;
  }
  if (::close(fd) != 0) log_.Warn("關閉多播連線時發生錯誤", {{"error", ErrnoText(errno)}});
  log_.Info("多播發現服務已停止");
  return core::Ok();
}

void MulticastService::UpdateInterval(std::chrono::nanoseconds interval) {
  if (interval < std::chrono::seconds(1)) interval = std::chrono::seconds(1);
  {
    std::unique_lock lock(mu_);
    send_interval_ = interval;
    // A counter rather than the interval's value marks the change, so setting the same period
    // again also restarts the timer.
    ++interval_generation_;
  }
  log_.Info("更新多播間隔", {{"interval", core::FormatDuration(interval)}});
  { std::lock_guard wake(wake_mu_); }
  wake_.notify_all();
}

nlohmann::json MulticastService::GetStats() const {
  std::shared_lock lock(mu_);
  return {{"is_running", running_},
          {"ac_id", ac_id_},
          {"ac_url", ac_url_},
          {"organization", organization_},
          {"send_interval", core::FormatDuration(send_interval_)}};
}

bool MulticastService::IsUsingFallback() const {
  std::shared_lock lock(mu_);
  return using_fallback_;
}

void MulticastService::Broadcast(std::stop_token stop) {
  std::unique_lock wake(wake_mu_);
  for (int i = 1; i <= kInitialBurst && !stop.stop_requested(); ++i) {
    // Released during the send so that UpdateInterval and Stop, which take wake_mu_, are not held
    // up by the updater or the network.
    wake.unlock();
    if (auto st = SendDiscoveryMessage(); !st) {
      log_.Error("發送初始發現消息失敗", {logger::Err(st.error()), {"burst_index", i}, {"total_burst", kInitialBurst}});
    }
    wake.lock();
    // The predicate is never true, so a new interval does not shorten the burst; a stop request
    // does. With a 10 s period, sends start at about 0, 1 and 2 s, and the next at 13 s, since
    // this pause also follows the third message.
    wake_.wait_for(wake, stop, kBurstInterval, [] { return false; });
  }
  while (!stop.stop_requested()) {
    std::chrono::nanoseconds interval;
    uint64_t generation;
    {
      std::shared_lock lock(mu_);
      interval = send_interval_;
      generation = interval_generation_;
    }
    const bool changed = wake_.wait_for(wake, stop, interval, [&] {
      std::shared_lock lock(mu_);
      return interval_generation_ != generation;
    });
    // Checked before the wait's result, because a stop also ends the wait and must not lead to
    // another send.
    if (stop.stop_requested()) return;
    if (changed) continue;  // the timer restarts with the new period
    wake.unlock();
    if (auto st = SendDiscoveryMessage(); !st) {
      // A failed send is logged and the loop goes on, so a passing network error does not end the
      // announcements.
      log_.Error("發送發現消息失敗", {logger::Err(st.error()), {"send_interval", core::FormatDuration(interval)}});
    }
    wake.lock();
  }
}

core::Status MulticastService::SendDiscoveryMessage() {
  int fd;
  std::string base_url;
  ConfigUpdater updater;
  {
    std::shared_lock lock(mu_);
    fd = fd_;
    base_url = ac_url_;
    updater = config_updater_;
  }
  if (fd < 0) return core::Fail("connection is not established");
  std::string url = base_url;
  if (updater) {
    auto [ip, mask] = updater();
    if (!ip.empty()) url = fmt::format("http://{}:{}", ip, PortOfURL(base_url));
  }
  DiscoveryMessage m = NewDiscoveryMessage(ac_id_, url, organization_);
  m.ValidationToken = validation_token_;
  const std::string data = m.Encode();
  // Checked on the encoded bytes, since long ids, URLs or escapes add to the size; an oversized
  // message is refused rather than cut.
  if (data.size() > kMaxAnnouncementSize) {
    return core::Failf("discovery message exceeds maximum size: {} > {}", data.size(), kMaxAnnouncementSize);
  }
  // The socket may be closed by Stop meanwhile; the send then fails and the task ends.
  const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return core::Failf("failed to send discovery message: write udp: {}", ErrnoText(errno));
  if (sampler_->ShouldLog("multicast_debug", "DEBUG")) {
    log_.Debug("發現消息已發送", {{"bytes_sent", n},
                                  {"ac_id", ac_id_},
                                  {"timestamp", m.Timestamp},
                                  {"message_size", data.size()},
                                  {"max_size", kMaxAnnouncementSize},
                                  {"multicast_addr", kMulticastGroup}});
  }
  return core::Ok();
}

}  // namespace qelvar::discovery
