/*
 * Receives the APs' UDP replies and keeps the table of known devices up to date from them. Start
 * binds the socket and launches the threads: ReceiveLoop turns accepted datagrams into pool tasks,
 * and SweepLoop ages out silent records. A task runs ProcessMessage, which shields the worker from
 * exceptions thrown by Dispatch; Dispatch picks a handler by message type or, failing that, by
 * trial decoding. The handlers change records under mu_, collect events, release the lock and only
 * then run the callbacks. Stop ends both threads but keeps the table and the pool, so the service
 * can be started again.
 */
#include "internal/discovery/unicast.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "internal/discovery/udp.h"
#include "platform/core/exception_text.h"
#include "platform/core/worker_pool.h"
#include "platform/crypto/crypto.h"

namespace qelvar::discovery {
namespace {

using logger::F;
using logger::Masker;

// The "panic_info" of a failure caught while handling a peer's message.
std::string CurrentPanicInfo() { return core::ExceptionText(std::current_exception(), "unknown failure"); }

// Folds the status an AP reports into the four values kept in the table: "success" becomes
// "managed", and an unknown or empty status is logged and becomes "unmanaged".
std::string MapResponseStatus(const std::string& status, const logger::Logger& log) {
  if (status == "managed" || status == "success") return "managed";
  if (status == "pending" || status == "registering" || status == "unmanaged") return status;
  log.Warn("未知的響應狀態，默認為未管理", {{"unknown_status", status}, {"default_status", "unmanaged"}});
  return "unmanaged";
}

constexpr auto kWarnEvery = std::chrono::seconds(10);

}  // namespace

std::shared_ptr<UnicastService> NewUnicastService(const logger::Logger& parent, UnicastOptions options) {
  return std::make_shared<UnicastService>(parent, std::move(options));
}

UnicastService::UnicastService(const logger::Logger& parent, UnicastOptions options)
    : log_(parent.WithModule("unicast")),
      // A flood fills the shared limiter with INFO lines; the drop warnings must still be seen.
      drop_log_(parent.GetRateLimiter() ? logger::NewSimpleLogger("unicast") : log_),
      options_(std::move(options)) {
  // The pool is built here and not in Start, so it survives a Stop and a later Start. It must be
  // sized from options_, since the parameter has already been moved from.
  pool_ = std::make_unique<core::WorkerPool>(options_.workers, options_.queue_capacity, "unicast");
}

// Stop comes first because it joins the threads that submit work; after that nothing in this
// object feeds the pool while it shuts down. Queued tasks hold a bare this pointer, so the pool
// has to finish before the members go away.
UnicastService::~UnicastService() {
  if (IsRunning()) (void)Stop();
  pool_->Shutdown();
}

// Record times come from this replaceable clock. The sweep schedule and the warning throttle use
// steady_clock instead, so moving the test clock does not affect them.
core::TimePoint UnicastService::Now() const { return options_.now ? options_.now() : core::Now(); }

// Limits one kind of warning to one per 10 s without a lock. Zero means no warning yet. With the
// last one at 5 s, a call at 12 s returns false and a call at 15 s returns true. If several
// workers arrive at once, the compare-exchange lets one win and the others stay quiet.
bool UnicastService::WarnDue(std::atomic<int64_t>& last_ns) {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = last_ns.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(kWarnEvery).count()) return false;
  return last_ns.compare_exchange_strong(last, now);
}

core::Status UnicastService::Start() {
  // Held for the whole start, so two concurrent calls cannot both get past the running check and
  // bind. Neither loop needs mu_ before its first wait, so launching the threads under the lock
  // does not block them.
  std::unique_lock lock(*mu_);
  if (running_) return core::Fail("unicast service is already running");
  auto addr = ParseIPv4(options_.listen_address);
  if (!addr) {
    return core::Failf("failed to resolve unicast address: lookup {}: no such host", options_.listen_address);
  }
  const std::string where = fmt::format("{}:{}", options_.listen_address, options_.port);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return core::Failf("failed to listen on unicast port: listen udp {}: socket: {}", where, ErrnoText(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options_.port);
  sa.sin_addr.s_addr = htonl(*addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    ::close(fd);
    return core::Failf("failed to listen on unicast port: listen udp {}: bind: {}", where, ErrnoText(err));
  }
  // Reads back the bound address, because with port 0 the system picks the port and LocalPort has
  // to report the real one.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  local_port_ = ntohs(sa.sin_port);
  // The 1 s read deadline bounds how long the loop takes to see a stop. The
  // kernel's receive queue keeps its default size: a queue of one datagram
  // would drop the answers of APs that reply to the same announcement.
  timeval tv{1, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    log_.Warn("設定讀取緩衝區大小失敗", {{"error", ErrnoText(errno)}, {"buffer_size", 2048}});
  }
  fd_ = fd;
  running_ = true;
  // The descriptor is passed by value, so the loop reads the socket without taking mu_ to look at
  // fd_, which Stop resets.
  receive_thread_ = std::jthread([this, fd](std::stop_token stop) { ReceiveLoop(stop, fd); });
  if (options_.run_sweeps) sweep_thread_ = std::jthread([this](std::stop_token stop) { SweepLoop(stop); });
  log_.Info("單播響應服務已啟動", {{"listen_port", static_cast<int>(local_port_)},
                                   {"buffer_size", static_cast<int>(kMaxDatagramSize)},
                                   {"cleanup_interval", core::FormatDuration(cleanup_interval_)},
                                   {"online_timeout", core::FormatDuration(online_timeout_)}});
  return core::Ok();
}

// Claims the threads and the descriptor under the lock, then waits without it. A second concurrent
// call finds running_ false and gets the error instead of joining twice. The pool is not touched,
// so messages already queued may still be handled, and their callbacks run, after this returns.
core::Status UnicastService::Stop() {
  std::jthread receive, sweep;
  int fd;
  {
    std::unique_lock lock(*mu_);
    if (!running_) return core::Fail("unicast service is not running");
    running_ = false;
    fd = fd_;
    fd_ = -1;
    receive = std::move(receive_thread_);
    sweep = std::move(sweep_thread_);
  }
  // Neither thread waits for a lock that a caller of Stop may hold: the
  // receive loop only queues, and the sweeper queues its callbacks.
  receive.request_stop();
  sweep.request_stop();
  ::shutdown(fd, SHUT_RDWR);
  // Joining must happen with mu_ released: the sweeper takes it in CleanupOfflineDevices and would
  // otherwise deadlock with this call. If the shutdown does not wake the read, its 1 s deadline
  // does.
  if (receive.joinable()) receive.join();
  if (sweep.joinable()) sweep.join();
  // Closed only after the receive thread has ended; an earlier close could let the system give the
  // same number to another file while the loop still reads from it.
  if (::close(fd) != 0) log_.Warn("關閉單播連線時發生錯誤", {{"error", ErrnoText(errno)}});
  log_.Info("單播響應服務已停止");
  return core::Ok();
}

bool UnicastService::IsRunning() const {
  std::shared_lock lock(*mu_);
  return running_;
}

// The value is not cleared by Stop, so after a stop it is still the last bound port.
uint16_t UnicastService::LocalPort() const {
  std::shared_lock lock(*mu_);
  return local_port_;
}

void UnicastService::RegisterCallback(DeviceDiscoveryCallback callback) {
  std::unique_lock lock(*mu_);
  callbacks_.push_back(std::move(callback));
}

void UnicastService::RegisterEvictionCallback(DeviceEvictionCallback callback) {
  std::unique_lock lock(*mu_);
  eviction_callbacks_.push_back(std::move(callback));
}

// Returns values, not the shared records, so the caller can read them without holding the lock.
std::vector<DiscoveredDevice> UnicastService::GetDevices() const {
  std::shared_lock lock(*mu_);
  std::vector<DiscoveredDevice> out;
  out.reserve(devices_.size());
  for (const auto& [mac, record] : devices_) out.push_back(*record);
  return out;
}

std::vector<DiscoveredDevice> UnicastService::GetDevicesAt(const std::string& ip) const {
  std::shared_lock lock(*mu_);
  std::vector<DiscoveredDevice> out;
  for (const auto& [mac, record] : devices_) {
    if (record->Network.IP == ip) out.push_back(*record);
  }
  return out;
}

size_t UnicastService::DeviceCount() const {
  std::shared_lock lock(*mu_);
  return devices_.size();
}

// Works for a record that has already been evicted too, since the caller's pointer keeps it alive
// and the lock belongs to the service, not to the table entry.
DiscoveredDevice UnicastService::Copy(const DeviceRecord& record) const {
  std::shared_lock lock(*mu_);
  return *record;
}

core::Status UnicastService::UpdateDeviceSession(const std::string& mac, const std::string& token) {
  std::unique_lock lock(*mu_);
  // The table is keyed by the upper-case MAC and no conversion is done here, so the caller must
  // pass that form.
  auto it = devices_.find(mac);
  if (it == devices_.end()) return core::Failf("device not found: {}", mac);
  it->second->SessionToken = token;
  it->second->Status = "pending";
  return core::Ok();
}

void UnicastService::ResetDevicesOnlineStatus() {
  std::unique_lock lock(*mu_);
  for (auto& [mac, record] : devices_) record->Online = false;
  // Code that sets a record offline must also set this flag, or MakeRoomLocked could keep refusing
  // new devices without looking for one to evict.
  maybe_offline_ = true;
  log_.Info("重設所有設備的線上狀態", {{"device_count", devices_.size()}});
}

void UnicastService::ReceiveLoop(std::stop_token stop, int fd) {
  // One byte more than the largest datagram, and MSG_TRUNC for the real
  // length: a longer datagram is seen as such and never parsed.
  std::string buf(kMaxDatagramSize + 1, '\0');
  while (!stop.stop_requested()) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // With MSG_TRUNC the result is the datagram's real length even when the buffer is shorter:
    // 3000 bytes sent gives n = 3000, which the size check below rejects before the buffer is
    // read.
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      const int err = errno;
      // These are the ordinary results of the read deadline or a signal; going round the loop
      // again checks for a stop.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      if (stop.stop_requested()) return;
      log_.Error("從UDP讀取數據時發生錯誤", {{"error", ErrnoText(err)}});
      continue;
    }
    if (stop.stop_requested()) return;
    if (static_cast<size_t>(n) > kMaxDatagramSize) {
      log_.Error("從UDP讀取數據時發生錯誤",
                 {{"error", fmt::format("datagram of {} bytes exceeds the {}-byte buffer", n, kMaxDatagramSize)}});
      continue;
    }
    if (len < sizeof from || from.sin_family != AF_INET) continue;
    // The task needs its own copy, because the next read overwrites buf while a worker may still
    // be decoding.
    std::string data(buf.data(), static_cast<size_t>(n));
    std::string source = FormatIPv4(ntohl(from.sin_addr.s_addr));
    const bool queued =
        pool_->TrySubmit([this, data = std::move(data), source = std::move(source)] { ProcessMessage(data, source); });
    if (!queued) {
      // Every drop is counted, but the warning is throttled, so the logged number is the running
      // total and not the drops since the last warning.
      const uint64_t count = ++dropped_;
      if (WarnDue(last_drop_warn_ns_)) {
        drop_log_.Warn("處理隊列已滿，丟棄數據報",
                       {{"dropped_count", count}, {"queue_capacity", options_.queue_capacity}});
      }
    }
  }
}

// Sleeps until the nearer of two deadlines and runs whichever sweep is due. The mutex is local and
// protects no data; the condition variable only needs it for a wait that the stop token can
// interrupt.
void UnicastService::SweepLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  auto next_offline = std::chrono::steady_clock::now() + cleanup_interval_;
  auto next_cache = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    // The predicate is constantly false, so the wait ends only at the deadline or on a stop
    // request, not on a spurious wakeup.
    cv.wait_until(lock, stop, std::min(next_offline, next_cache), [] { return false; });
    if (stop.stop_requested()) return;
    const auto now = std::chrono::steady_clock::now();
    try {
      if (now >= next_offline) {
        // The next deadline is set before the sweep runs. If the sweep throws, the loop waits a
        // full interval instead of retrying at once, and counting from now avoids a burst of
        // catch-up runs after a delay.
        next_offline = now + cleanup_interval_;
        CleanupOfflineDevices();
      }
      if (now >= next_cache) {
        next_cache = now + std::chrono::seconds(60);
        CleanupExpiredCapabilityCache();
      }
    } catch (...) {
      log_.Error("清理任務中發生異常", {{"panic_info", CurrentPanicInfo()}});
    }
  }
}

void UnicastService::CleanupOfflineDevices() {
  std::vector<Event> events;
  {
    std::unique_lock lock(*mu_);
    const core::TimePoint now = Now();
    for (auto& [mac, record] : devices_) {
      // Only records still online are considered, so going offline gives one event per transition.
      // The limit is strict and checked every 30 s: an AP last heard 1 s after a sweep has been
      // silent for 29 s at the next one and stays online, then goes offline at the following one,
      // at 59 s.
      if (record->Online && now - record->LastSeen > online_timeout_) {
        record->Online = false;
        maybe_offline_ = true;
        events.push_back({record, false});
      }
    }
  }
  if (events.empty()) return;
  // Callbacks go to the workers: this thread never waits on a caller's lock.
  const size_t count = events.size();
  if (!pool_->TrySubmit([this, events = std::move(events)] { RunCallbacks(events, "設備回調中發生異常"); })) {
    log_.Warn("處理隊列已滿，離線事件未通知", {{"device_count", count}});
  }
}

// Copies the callback list under a shared lock and calls it with the lock released, so a callback
// may use this service itself. Each call has its own catch: one that throws is logged and the rest
// still run. Callbacks get the live record, which other workers may be changing, so they must read
// its fields under Mutex() or through Copy.
void UnicastService::RunCallbacks(const std::vector<Event>& events, std::string_view failure_message) const {
  if (events.empty()) return;
  std::vector<DeviceDiscoveryCallback> callbacks;
  {
    std::shared_lock lock(*mu_);
    callbacks = callbacks_;
  }
  for (const auto& e : events) {
    for (const auto& cb : callbacks) {
      try {
        cb(e.record, e.is_new);
      } catch (...) {
        log_.Error(failure_message, {{"panic_info", CurrentPanicInfo()}});
      }
    }
  }
}

void UnicastService::ProcessMessage(std::string_view data, const std::string& source_ip) {
  try {
    Dispatch(data, source_ip);
  } catch (...) {
    log_.Error("處理消息時發生異常", {{"panic_info", CurrentPanicInfo()}, {"source_address", source_ip}});
  }
}

// A known type selects its decoder directly. If that decoder rejects the body, or the type is
// absent or unknown, control falls through to the untyped path below, which tries the response
// form first.
void UnicastService::Dispatch(std::string_view data, const std::string& source_ip) {
  if (auto type = UnmarshalMessageType(data); type && !type->empty()) {
    if (*type == "response" || *type == "discovery_response") {
      if (auto m = UnmarshalResponseMessage(data)) return HandleResponse(*m, source_ip);
    } else if (*type == "confirm_response") {
      if (auto m = UnmarshalConfirmResponseMessage(data)) return HandleConfirmResponse(*m, source_ip);
    } else if (*type == "capability_report") {
      if (auto m = UnmarshalCapabilityReportMessage(data)) return HandleCapabilityReportWithDB(*m, source_ip);
    } else if (*type == "registration_result") {
      if (auto m = UnmarshalRegistrationResultMessage(data)) return HandleRegistrationResult(*m, source_ip);
    }
  }
  auto m = UnmarshalResponseMessage(data);
  if (m) {
    if (m->Device) return HandleResponse(*m, source_ip);
    log_.Warn("響應消息缺少設備信息", {{"response_status", m->Status}, {"source_address", source_ip}});
    return;
  }
  log_.Info("無法解析響應消息，嘗試其他格式",
            {{"parse_error", m.error()}, {"source_address", source_ip}, {"data_size", data.size()}});
  TryOtherShapes(data, source_ip);
}

// The first decoder that accepts the data wins, so the order of these attempts decides how an
// ambiguous message is treated.
void UnicastService::TryOtherShapes(std::string_view data, const std::string& source_ip) {
  if (auto m = UnmarshalConfirmResponseMessage(data)) return HandleConfirmResponse(*m, source_ip);
  if (auto m = UnmarshalRegistrationResultMessage(data)) return HandleRegistrationResult(*m, source_ip);
  if (auto m = UnmarshalCapabilityReportMessage(data)) return HandleCapabilityReportWithDB(*m, source_ip);
  // At most 32 bytes are logged, 64 hex digits, which keeps a large unknown datagram from flooding
  // the log.
  const size_t dump = std::min<size_t>(data.size(), 32);
  log_.Warn("未知的消息格式", {{"source_address", source_ip},
                               {"data_hex", crypto::HexEncode(data.substr(0, dump))},
                               {"data_size", data.size()},
                               {"max_dump_bytes", dump}});
}

// When the table is full, evicts the offline record that was heard from longest ago; online
// records are not evicted. With offline records last seen at 10 s and 20 s, the one from 10 s
// goes. The scan covers the whole table, so a fruitless one clears maybe_offline_ and later calls
// fail at once. The evicted record is handed back so that its callbacks can run after the lock is
// released.
bool UnicastService::MakeRoomLocked(std::vector<DeviceRecord>& evicted) {
  if (devices_.size() < options_.max_devices) return true;
  if (!maybe_offline_) return false;
  auto oldest = devices_.end();
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->second->Online) continue;
    if (oldest == devices_.end() || it->second->LastSeen < oldest->second->LastSeen) oldest = it;
  }
  if (oldest == devices_.end()) {
    maybe_offline_ = false;  // until a record goes offline again
    return false;
  }
  evicted.push_back(oldest->second);
  devices_.erase(oldest);
  return true;
}

// Creates or refreshes the record for the MAC in the message. Table changes happen in one locked
// section, while the eviction and discovery callbacks wait until it ends.
void UnicastService::HandleResponse(const ResponseMessage& m, const std::string& source_ip) {
  if (!m.Device) {
    log_.Warn("收到沒有設備信息的響應消息");
    return;
  }
  std::vector<Event> events;
  std::vector<DeviceRecord> evicted;
  std::vector<DeviceEvictionCallback> eviction_callbacks;
  {
    std::unique_lock lock(*mu_);
    const std::string key = UpperMAC(m.Device->MAC);
    const std::string status = MapResponseStatus(m.Status, log_);
    const core::TimePoint now = Now();
    auto it = devices_.find(key);
    if (it != devices_.end()) {
      DiscoveredDevice& d = *it->second;
      d.LastSeen = now;
      d.Online = true;
      d.Status = status;
      // Empty descriptive fields keep the values known from earlier replies. Status and ManagedBy
      // are overwritten regardless, and the session token is left alone.
      if (!m.Device->Model.empty()) d.Device.Model = m.Device->Model;
      if (!m.Device->Version.empty()) d.Device.Version = m.Device->Version;
      if (!m.Device->Hostname.empty()) d.Device.Hostname = m.Device->Hostname;
      if (!m.Device->Tags.empty()) d.Device.Tags = m.Device->Tags;
      // Network data in the message replaces the whole block, its IP included; without it only the
      // IP is refreshed, from the sender's address. HandleConfirmResponse later finds records by
      // this IP.
      if (m.Network) {
        d.Network = *m.Network;
      } else {
        d.Network.IP = source_ip;
      }
      d.ManagedBy = m.ManagedBy;
      if (!m.UUID.empty()) d.UUID = m.UUID;
      events.push_back({it->second, false});
    } else {
      // Room is made before the new record is built, so a refusal leaves the table as it was and
      // no callback runs.
      if (!MakeRoomLocked(evicted)) {
        const uint64_t count = ++table_full_drops_;
        if (WarnDue(last_full_warn_ns_)) {
          drop_log_.Warn(
              "設備表已滿，忽略新設備",
              {{"mac_address", Masker::MaskMAC(key)}, {"max_devices", options_.max_devices}, {"dropped_count", count}});
        }
        return;
      }
      auto d = std::make_shared<DiscoveredDevice>();
      d->Device.MAC = key;
      d->Device.Model = m.Device->Model;
      d->Device.Version = m.Device->Version;
      d->Device.Hostname = m.Device->Hostname;
      d->Device.Tags = m.Device->Tags;
      d->Status = status;
      d->DiscoveredAt = d->LastSeen = now;
      d->Online = true;
      if (m.Network) {
        d->Network = *m.Network;
      } else {
        d->Network.IP = source_ip;
      }
      d->ManagedBy = m.ManagedBy;
      d->UUID = m.UUID;
      devices_[key] = d;
      log_.Info("發現新設備", {{"mac", Masker::MaskMAC(key)},
                               {"hostname", m.Device->Hostname},
                               {"ip", d->Network.IP},
                               {"status", m.Status}});
      events.push_back({d, true});
    }
    if (!evicted.empty()) eviction_callbacks = eviction_callbacks_;
  }
  // Evictions are reported before the new device, so a listener can let go of the old record
  // first.
  for (const auto& record : evicted) {
    for (const auto& cb : eviction_callbacks) {
      try {
        cb(record);
      } catch (...) {
        log_.Error("設備回調中發生異常", {{"panic_info", CurrentPanicInfo()}});
      }
    }
  }
  RunCallbacks(events, "設備回調中發生異常");
}

// Finds the record by the sender's IP with a scan of the table; if two records share an IP, the
// first in key order is used. "accepted" moves the device to "registering", and any other status
// counts as a refusal.
void UnicastService::HandleConfirmResponse(const ConfirmResponseMessage& m, const std::string& source_ip) {
  try {
    log_.Info("收到確認響應",
              {{"response_status", m.Status}, {"response_message", m.Message}, {"source_address", source_ip}});
    std::vector<Event> events;
    {
      std::unique_lock lock(*mu_);
      DeviceRecord found;
      for (const auto& [mac, record] : devices_) {
        if (record->Network.IP == source_ip) {
          found = record;
          break;
        }
      }
      if (!found) {
        log_.Error("收到來自未知設備的確認響應 - 找不到匹配IP",
                   {{"source_ip", source_ip}, {"total_devices", devices_.size()}});
        return;
      }
      const std::string masked = Masker::MaskMAC(found->Device.MAC);
      if (m.Status == "accepted") {
        found->Status = "registering";
        log_.Info("設備接受管理確認", {{"mac_address", masked}, {"device_status", "registering"}});
        log_.Audit("設備接受管理確認", {{"mac_address", masked}, {"action", "device_accepted_management"}});
      } else {
        found->Status = "unmanaged";
        // A refusal ends the session, so the token set by UpdateDeviceSession is dropped with it.
        found->SessionToken.clear();
        log_.Warn("設備拒絕管理確認", {{"mac_address", masked}, {"rejection_reason", m.Message}});
      }
      events.push_back({found, false});
    }
    RunCallbacks(events, "設備回調中發生異常");
  } catch (...) {
    log_.Error("處理確認響應時發生異常",
               {{"panic_info", CurrentPanicInfo()}, {"source_address", source_ip}, {"response_status", m.Status}});
  }
}

// Applies the outcome of a registration to the record with the message's MAC. A device not in the
// table is logged and ignored, with nothing saved and no callback run.
void UnicastService::HandleRegistrationResult(const RegistrationResultMessage& m, const std::string& source_ip) {
  std::string uuid = m.UUID;
  if (!m.Device) {
    log_.Warn("收到沒有設備信息的註冊結果",
              {{"registration_status", m.Status}, {"device_uuid", uuid}, {"source_address", source_ip}});
    return;
  }
  std::string_view uuid_source = "root_level";
  // The top-level UUID has priority and the one inside the device object is the fallback;
  // uuid_source only tells the log which was used.
  if (uuid.empty()) {
    uuid = m.Device->UUID;
    uuid_source = uuid.empty() ? "none" : "device_object";
  }
  const std::string key = UpperMAC(m.Device->MAC);
  const std::string masked = Masker::MaskMAC(key);
  log_.Info("收到註冊結果", {{"registration_status", m.Status},
                             {"mac_address", masked},
                             {"device_uuid", uuid},
                             {"uuid_source", uuid_source},
                             {"source_address", source_ip}});
  // Declared outside the locked block, so the shared pointer keeps the record alive for the
  // callbacks even if another worker evicts it meanwhile.
  DeviceRecord record;
  {
    std::unique_lock lock(*mu_);
    auto it = devices_.find(key);
    if (it == devices_.end()) {
      log_.Warn("未知設備的註冊結果", {{"mac_address", masked}});
      return;
    }
    record = it->second;
    if (m.Status == "success") {
      record->Status = "managed";
      record->UUID = uuid;
      log_.Info("設備成功註冊並被管理", {{"mac_address", masked}, {"device_uuid", uuid}});
      log_.Audit("設備註冊成功", {{"mac_address", masked}, {"device_uuid", uuid}, {"action", "device_registered"}});
    } else {
      record->Status = "unmanaged";
      log_.Error("設備註冊失敗", {{"registration_error", m.Error}, {"mac_address", masked}});
    }
  }
  // Runs after mu_ is released, because the capability cache is guarded by the same non-recursive
  // lock. A failed save is only logged: the record stays "managed" and the callbacks still run.
  if (m.Status == "success") {
    if (auto st = SaveCachedCapabilityToDB(key, uuid, source_ip); !st) {
      log_.Error("保存緩存的capability失敗", {logger::Err(st.error()), {"mac_address", masked}, {"device_uuid", uuid}});
    }
  }
  RunCallbacks({{record, false}}, "註冊結果處理中設備回調發生異常");
}

}  // namespace qelvar::discovery
