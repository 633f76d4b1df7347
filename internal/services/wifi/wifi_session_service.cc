// The Wi-Fi session engine: construction, timers, the statistics log and
// session tracking. Persistence lives in wifi_session_persistence.cc, the
// views in wifi_session_queries.cc.
#include "internal/services/wifi/wifi_session_service.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/services/devices/devices.h"
#include "internal/services/wifi/wifi_session_internal.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/fd.h"
#include "platform/core/timer.h"
#include "platform/kv/store.h"
#include "platform/tsdb/storage.h"

namespace qelvar::services {

using core::Result;
using core::Status;
using core::TimePoint;
using logger::Err;
using logger::F;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace wifi {

// The logger is a function-local static, so the first caller builds it, even with several threads
// arriving at once, and later callers get the same object. NewWifiSessionV3Service copies it into
// the service's logger_.
const logger::Logger& EngineLogger() {
  static const logger::Logger log = logger::NewModuleLogger({.module = "wifi_session_v3",
                                                             .own_level = "DEBUG",
                                                             .rate_interval = std::chrono::seconds(60),
                                                             .rate_burst = 200,
                                                             .sensitive = {"mac_address", "client_mac"}});
  return log;
}

std::string StoredTime(TimePoint t) { return core::FormatTime(t, core::kWifiTime, true); }

// Reads a time written in either of two layouts. RFC 3339 is tried first; if that fails the result
// of the kWifiTime attempt is returned, so when neither layout fits the caller sees the error of
// the second attempt.
Result<TimePoint> ParseStored(std::string_view text) {
  if (auto t = core::ParseTime(core::kRFC3339, text)) return *t;
  return core::ParseTime(core::kWifiTime, text);
}

std::string ClockText(TimePoint t) { return core::FormatTime(t, "15:04:05"); }
std::string LocalDateTime(TimePoint t) { return core::FormatTime(t, core::kDateTime); }

// The cast drops the fraction toward zero: 1.9 s gives 1 and -1.9 s gives -1. Comparisons against
// a tolerance use the nanosecond value instead, and this one serves logs and the stored duration.
int64_t WholeSeconds(nanoseconds d) { return duration_cast<seconds>(d).count(); }
double Seconds(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// How far a stored start time may lie from the one computed from the connected time: two minutes
// plus one percent of that time, at most half an hour. For 3600 s this is 120 + 36 = 156 s; from
// 168000 s on the cap of 1800 s holds.
int64_t ToleranceSeconds(int64_t connected_time) { return std::min<int64_t>(120 + connected_time / 100, 1800); }

// Returns a pointer into `entry`, good only while that JSON value lives and is not changed. Null
// means that the key is missing or `entry` is no object; a key holding JSON null still gives a
// non-null pointer.
const nlohmann::json* Find(const nlohmann::json& entry, std::string_view key) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(key);
  return it == entry.end() ? nullptr : &*it;
}

// A value of another type counts as absent and is not converted, so a number under this key gives
// nothing.
std::optional<std::string> InfoText(const nlohmann::json& info, std::string_view key) {
  const nlohmann::json* v = Find(info, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> InfoBool(const nlohmann::json& info, std::string_view key) {
  const nlohmann::json* v = Find(info, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Rebuilds a client model from the attributes ApplyAttributes collected in ClientInfo. The HT, VHT
// and HE readings are handed over as optionals, while an absent WMM, WDS or WPS becomes false.
// ClientInfo is dereferenced without a test, so the record has to hold a JSON value.
models::WifiClient ClientFromInfo(const CachedSessionV3& s) {
  const nlohmann::json& info = *s.ClientInfo;
  models::WifiClient c;
  c.MacAddress = s.ClientMAC;
  c.Vendor = InfoText(info, "vendor").value_or("");
  c.HT = InfoBool(info, "ht");
  c.VHT = InfoBool(info, "vht");
  c.HE = InfoBool(info, "he");
  c.WMM = InfoBool(info, "wmm").value_or(false);
  c.WDS = InfoBool(info, "wds").value_or(false);
  c.WPS = InfoBool(info, "wps").value_or(false);
  c.CreatedAt = s.StartTime;
  c.UpdatedAt = s.LastSeen;
  return c;
}

// Substring search that ignores case for the letters A to Z only; other bytes, such as those of
// UTF-8 text, have to match exactly. An empty `part` matches whatever the text is.
bool ContainsFold(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                        [&](char a, char b) { return lower(a) == lower(b); });
  return it != text.end();
}

}  // namespace wifi

using namespace wifi;

// ---------------------------------------------------------------------------
// Records

CachedSessionV3::CachedSessionV3() : ClientInfo(std::make_shared<nlohmann::json>(nlohmann::json::object())) {}

// Written out by hand because AssignedTempID has to be loaded before it can be copied and because
// ClientInfo needs a JSON object of its own: with a shared one, a later report to the original
// would change the copy too. A field added to the record must be added here as well, or copies
// will lack its value.
CachedSessionV3::CachedSessionV3(const CachedSessionV3& o)
    : ID(o.ID),
      AssignedTempID(o.AssignedTempID.load()),
      DeviceUUID(o.DeviceUUID),
      ClientMAC(o.ClientMAC),
      SSID(o.SSID),
      InterfaceName(o.InterfaceName),
      StartTime(o.StartTime),
      LastSeen(o.LastSeen),
      Signal(o.Signal),
      RSSI(o.RSSI),
      Noise(o.Noise),
      SNR(o.SNR),
      Quality(o.Quality),
      TxPackets(o.TxPackets),
      RxPackets(o.RxPackets),
      TxRate(o.TxRate),
      RxRate(o.RxRate),
      Bandwidth(o.Bandwidth),
      ConnectedTime(o.ConnectedTime),
      DownloadBytes(o.DownloadBytes),
      UploadBytes(o.UploadBytes),
      WirelessStandards(o.WirelessStandards),
      ClientInfo(std::make_shared<nlohmann::json>(*o.ClientInfo)),
      SessionEnded(o.SessionEnded),
      CloseReason(o.CloseReason) {}

// ---------------------------------------------------------------------------
// Value readers

std::optional<int64_t> getInt64FromInterface(const nlohmann::json& v) {
  // Number kinds are converted and decimal text is parsed; null, booleans, arrays and objects give
  // nothing. A fraction is accepted in a number but not in text: 3.9 gives 3, while "3.9" gives
  // nothing.
  switch (v.type()) {
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      // The range is tested before the cast because casting a double outside int64 is undefined
      // behaviour. The limits are 2^63 and -2^63: the upper one is refused since the largest int64
      // is one less, the lower one fits exactly.
      if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return std::nullopt;
      return static_cast<int64_t>(d);  // truncated toward zero
    }
    case nlohmann::json::value_t::number_integer:
      return v.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      // The JSON parser stores integers without a minus sign as unsigned, so ordinary counters
      // arrive here; those above the int64 maximum are refused rather than wrapped to a negative
      // value.
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case nlohmann::json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      std::string_view text = s;
      // from_chars takes a leading minus but no plus, so the plus is taken off first: "+15" reads
      // as 15. A lone "+" leaves an empty text, which is refused by the next test.
      if (!text.empty() && text.front() == '+') text.remove_prefix(1);
      if (text.empty()) return std::nullopt;
      int64_t out = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
      // The number has to fill the whole text and fit in int64. "12a" stops before the end and a
      // value of twenty nines reports out of range, and both give nothing.
      if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
      return out;
    }
    default:
      return std::nullopt;
  }
}

// Like getInt64FromInterface, but fractions and exponents count in text too. A float comes back as
// it is, including a NaN a JSON value may hold, so applyEntryValues passes these readings through
// Finite. Integers beyond 2^53 may be rounded by the conversion.
std::optional<double> getFloat64FromInterface(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    case nlohmann::json::value_t::number_integer:
      return static_cast<double>(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<double>(v.get<uint64_t>());
    case nlohmann::json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      // strtod skips leading white space by itself, so " 5" would pass the end test below if it
      // were not refused here.
      if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
      // strtod sets errno on a range error but does not clear it, so an old ERANGE would make a
      // good number look bad. With it cleared, "1e400" is refused for its range and "5 dBm"
      // because the end pointer stops short.
      errno = 0;
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
      // strtod also reads hex and "inf"/"nan"; a decimal number only.
      for (char c : s) {
        if (c == 'x' || c == 'X' || c == 'n' || c == 'N' || c == 'i' || c == 'I') return std::nullopt;
      }
      return d;
    }
    default:
      return std::nullopt;
  }
}

std::string maskMAC(std::string_view mac) { return logger::Masker::MaskMAC(mac); }

// ---------------------------------------------------------------------------
// Construction

namespace {

// An unset variable reads as an empty one, so callers need a single test. The text is copied
// because the memory getenv points to belongs to the environment and may change.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Creates the directory that will hold `path`, with its missing ancestors. Only a failed creation
// is an error for the caller.
Status MakeParentDir(const logger::Logger& log, const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  log.Debug("創建數據目錄", {{"directory", dir.string()}, {"data_path", path}});
  // A bare file name has no parent, so there is nothing to create.
  if (dir.empty()) return core::Ok();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) {
    // The mode is set on the last directory only, and also when that directory was there before. A
    // failure to set it lands in `ec`, which is not looked at again: the method still reports
    // success.
    std::filesystem::permissions(dir, std::filesystem::perms(core::kDataDirMode),
                                 std::filesystem::perm_options::replace, ec);
    return core::Ok();
  }
  const core::Error cause(ec.message());
  log.Error("創建數據目錄失敗", {Err(cause), {"directory", dir.string()}});
  return core::Failf("failed to create directory: {}", ec.message());
}

// Takes a whole number of minutes from the environment. "5" gives five minutes; an unset or empty
// variable, zero, a negative number or text with something after the digits, such as "5m", gives
// the default of two minutes.
std::chrono::nanoseconds TimeoutFromEnv() {
  const std::string text = EnvOr("WIFI_SESSION_TIMEOUT_MINUTES");
  int64_t minutes = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), minutes, 10);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || minutes < 1 || minutes > 1'000'000'000) {
    return std::chrono::minutes(2);
  }
  return std::chrono::minutes(minutes);
}

}  // namespace

// The clock for session times, replaceable through the options. Timer schedules and the measured
// length of a timeout check use steady_clock instead, so a substituted clock does not move them.
TimePoint WifiSessionV3Service::Now() const { return options_.now ? options_.now() : core::Now(); }

// With a console callback the bare line goes there, without time stamp or line break. Otherwise
// the stamped line is put together first and handed over in one write to standard error.
void WifiSessionV3Service::Console(std::string_view line) const {
  if (options_.console) {
    options_.console(line);
    return;
  }
  std::string text = core::FormatTime(core::Now(), "2006/01/02 15:04:05");
  text.push_back(' ');
  text.append(line);
  text.push_back('\n');
  core::WriteAll(2, text);
}

// The callback from the options takes precedence over the device service. With neither there is
// nothing to ask and the lookup fails; checkDeviceExists tests for that case beforehand and lets
// the report pass.
Result<models::Device> WifiSessionV3Service::LookupDevice(std::string_view uuid) const {
  if (options_.device_lookup) return options_.device_lookup(uuid);
  if (deviceService_) return deviceService_->GetDevice(uuid);
  return core::Fail("no device service");
}

namespace {

// Shared by the real store and by the placeholder set up while it is not open, so both go under
// one name.
constexpr const char* kSeriesStoreName = "wifi_sessions";

// Turns an exception thrown while opening into an error result. Both callers, the constructor
// function and the periodic retry, therefore have one failure path and can simply try again.
Result<std::unique_ptr<tsdb::Storage>> OpenSeriesStore(const WifiSessionOptions& options, const std::string& path,
                                                       const logger::Logger& log) {
  try {
    if (options.open_store) return options.open_store(path);
    tsdb::Options o;
    o.name = kSeriesStoreName;
    // One partition a day, kept for 30 days. These settings apply only when the options bring no
    // open_store of their own.
    o.partition_duration = std::chrono::hours(24);
    o.retention = std::chrono::hours(24 * 30);
    return tsdb::Storage::Open(path, o);
  } catch (...) {
    const std::string what = FailureText(std::current_exception());
    log.Error("打開時序存儲時發生異常", {{"panic", what}, {"data_path", path}});
    return core::Fail("panic while opening the time-series store: " + what);
  }
}

}  // namespace

void WifiSessionV3Service::retryOpenStore() {
  std::lock_guard lk(store_mu_);
  // The periodic task goes on running after it has succeeded, so this test makes its later runs do
  // nothing. It also keeps a run from opening a store once closeStore has been called.
  if (storage_ || store_closed_) return;
  auto opened = OpenSeriesStore(options_, store_path_, logger_);
  if (!opened) {
    // The placeholder carries the latest failure text, so the reason it holds is that of the last
    // attempt and not of the first.
    if (unopened_) unopened_->SetError(opened.error().What());
    return;
  }
  // Ownership is settled first and the raw pointer published after it. The release store pairs
  // with the acquire loads in insertReportPoints and insertSessionEndPoints: a thread that sees
  // the pointer sees a fully built store, without taking store_mu_.
  storage_ = std::move(*opened);
  store_.store(storage_.get(), std::memory_order_release);
  unopened_.reset();
  logger_.Info("時序存儲打開成功", {{"data_path", store_path_}});
}

Status WifiSessionV3Service::closeStore() {
  // Not under store_mu_: the retry's task takes it, and the cancel waits for the task.
  if (store_retry_ != 0) core::TimerThread::Shared().Cancel(store_retry_);
  std::lock_guard lk(store_mu_);
  // Set under the same mutex that retryOpenStore takes, so the flag and the test of it cannot
  // cross. The storage object is closed but not destroyed here, so the pointer in store_ still
  // refers to an existing object.
  store_closed_ = true;
  unopened_.reset();
  if (!storage_) return core::Ok();
  return storage_->Close();
}

Result<std::unique_ptr<WifiSessionV3Service>> NewWifiSessionV3Service(orm::DB db, std::string store_path,
                                                                      std::shared_ptr<DeviceService> device_service,
                                                                      WifiSessionOptions options) {
  // 1, 2.
  const logger::Logger& log = EngineLogger();
  // Built before the service object and moved into it below. The rates are the shares of messages
  // to be logged under each name: 0.05 for the statistics line, 0.2 for the start line of a
  // timeout check.
  auto sampler = logger::NewLogSampler();
  sampler->SetSampleRate("wifi_session_v3", 0.1);
  sampler->SetSampleRate("wifi_session_v3_stats", 0.05);
  sampler->SetSampleRate("wifi_session_v3_timeout", 0.2);
  sampler->SetSampleRate("wifi_session_v3_migration", 1);
  auto adaptive = logger::NewAdaptiveSampler(100, std::chrono::seconds(60));

  // 3, 4.
  log.Info("初始化WifiSessionV3Service", {{"data_path", store_path}, {"version", "v3"}, {"migration_source", "v1/v2"}});
  if (auto st = MakeParentDir(log, store_path); !st) return core::Fail(st.error());

  // 5.
  if (logger::IsPackaged() && !std::filesystem::path(store_path).is_absolute()) {
    const std::string data_path = EnvOr("DATA_PATH");
    // A packaged program given a relative path does not use the working directory but one of these
    // two places. With DATA_PATH set to /srv/q the store goes to
    // /srv/q/monitoring/wifi_sessions_tstorage. The parent directory is then made a second time,
    // as the path has changed.
    if (!data_path.empty()) {
      store_path = (std::filesystem::path(data_path) / "monitoring" / "wifi_sessions_tstorage").string();
    } else {
      store_path = (std::filesystem::path(EnvOr("HOME")) / "Library" / "Application Support" / "qelvar" / "data" /
                    "monitoring" / "wifi_sessions_tstorage")
                       .string();
    }
    if (auto st = MakeParentDir(log, store_path); !st) return core::Fail(st.error());
    log.Info("使用打包環境數據路徑", {{"data_path", store_path}});
  }

  // 6.
  std::unique_ptr<tsdb::Storage> storage;
  // Both tries can fail, and the last error is then needed after the loop for the log and for the
  // placeholder. The starting text is replaced by the first failure.
  core::Error last_error("unknown");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    log.Debug("嘗試打開時序存儲", {{"attempt", attempt}, {"data_path", store_path}});
    Result<std::unique_ptr<tsdb::Storage>> opened = OpenSeriesStore(options, store_path, log);
    if (opened) {
      storage = std::move(*opened);
      log.Info("時序存儲打開成功", {{"attempt", attempt}, {"data_path", store_path}});
      break;
    }
    last_error = opened.error();
    log.Warn("時序存儲打開失敗", {{"attempt", attempt}, Err(last_error), {"data_path", store_path}});
    // The pause comes only between the two tries. After the second one the constructor function
    // goes on without a store, and the periodic retry takes over.
    if (attempt == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The service starts without it and tries again every second, as the
  // stores resume writing by themselves at run time: its routes stay, and
  // the reports wait (they are refused while a store is not open) instead of
  // losing their clients.
  if (!storage) log.Error("重試後仍無法創建時序存儲", {Err(last_error), {"data_path", store_path}});

  // 7, 8.
  std::unique_ptr<WifiSessionV3Service> s(new WifiSessionV3Service());
  s->gormDB_ = std::move(db);
  s->storage_ = std::move(storage);
  // The pointer is published even when it is null: the insert methods read null as "not open" and
  // return or log an error instead of writing.
  s->store_.store(s->storage_.get(), std::memory_order_release);
  if (!s->storage_) s->unopened_ = std::make_unique<kv::UnopenedStore>(kSeriesStoreName, last_error.What());
  s->deviceService_ = std::move(device_service);
  s->options_ = std::move(options);
  s->logger_ = log;
  s->store_path_ = store_path;
  // A timeout given in the options wins over the environment variable, and that one over the
  // two-minute default.
  s->session_timeout_ = s->options_.session_timeout.value_or(TimeoutFromEnv());
  s->sampler_ = std::move(sampler);
  s->adaptive_sampler_ = std::move(adaptive);
  // Has to come after options_ is set, since Now() takes its clock from there.
  s->service_start_time_ = s->Now();
  // Zero rows a chunk means "not set" and is replaced by the default, as is a zero session_chunk
  // on the next line.
  if (s->options_.history_chunk_rows == 0) s->options_.history_chunk_rows = kHistoryChunkRows;
  if (s->options_.session_chunk == 0) s->options_.session_chunk = kSessionChunk;

  // 9 to 11.
  if (auto st = s->ensureWifiTablesExist(); !st) {
    log.Error("Failed to ensure WiFi tables exist during initialization", Err(st.error()));
  }
  // A failure of this step, of the table check before it or of the session load after it is logged
  // and does not stop construction. The caller gets a service even when its earlier sessions could
  // not be loaded.
  if (auto st = s->initializeTempID(); !st) log.Error("Failed to initialize temp ID allocator", Err(st.error()));
  if (auto st = s->loadActiveSessions(); !st) {
    log.Error("Failed to load active sessions from database", Err(st.error()));
  }

  if (!s->storage_) {
    // The task holds a plain pointer to the service. This is sound because the destructor calls
    // closeStore, which cancels the task and waits for a running one before the members go away.
    WifiSessionV3Service* self = s.get();
    s->store_retry_ =
        core::TimerThread::Shared().Every(s->options_.store_open_retry, [self] { self->retryOpenStore(); });
  }

  // 12.
  if (s->options_.start_timers) {
    // The timers start last because their threads read the logger, the sampler, the options and
    // the intervals as soon as they run, and those are filled in above without a lock.
    s->StartTimer(0);
    s->StartTimer(1);
    s->StartTimer(2);
  }

  // 13.
  log.Info("初始化WifiSessionV3Service成功", {{"session_timeout", s->session_timeout_},
                                              {"flush_interval", s->flush_interval_},
                                              {"persist_interval", s->persist_interval_},
                                              {"batch_size", s->batch_size_}});
  return s;
}

WifiSessionV3Service::~WifiSessionV3Service() {
  {
    // Shutdown first marks the service as stopped under timers_mu_, the mutex the timer loops wait
    // with, so a loop cannot miss the change between its test and its wait. StartTimer tests the
    // same flag and starts nothing from here on.
    std::lock_guard lk(timers_mu_);
    stopped_ = true;
    for (auto& t : timers_) t.request_stop();
  }
  stop_cv_.notify_all();
  // The threads are moved to a local list and joined without the mutex. TimerLoop needs timers_mu_
  // to wake up and to lower its count, so joining with it held would hang.
  std::vector<std::jthread> timers;
  {
    std::lock_guard lk(timers_mu_);
    timers.swap(timers_);
  }
  timers.clear();  // joins
  // Background tasks are stopped after the timers, because a timeout check that is still running
  // may start one more through StartBackgroundPersist.
  std::vector<BackgroundTask> background;
  {
    std::lock_guard lk(background_mu_);
    for (auto& t : background_) t.thread.request_stop();
    background.swap(background_);
  }
  // Wakes tasks that are still waiting out their delay; they see the stop request and leave
  // without persisting. A task already persisting is waited for by the next line. The store is
  // closed after that, when these threads can no longer write to it.
  stop_cv_.notify_all();
  background.clear();
  (void)closeStore();
}

// Collects the MACs of sessions not marked as ended, over the cached devices. A client with an
// open session on two devices appears twice. cache_mu_ is taken before an AP's own mutex, the
// order the other methods keep, and changing it here could deadlock.
std::vector<std::string> WifiSessionV3Service::OpenSessionClients() const {
  std::vector<std::string> out;
  std::shared_lock lk(cache_mu_);
  for (const auto& [uuid, ap] : session_cache_) {
    if (!ap) continue;
    std::shared_lock ak(ap->mu);
    for (const auto& [mac, s] : ap->ActiveSessions) {
      if (s && !s->SessionEnded) out.push_back(mac);
    }
  }
  return out;
}

// `sessions` counts the records held, ended ones included, so it may be larger than the list from
// OpenSessionClients. The cache locks are released before completed_mu_ is taken, so `pending` may
// belong to a slightly later moment.
WifiSessionV3Service::Counts WifiSessionV3Service::GetCounts() const {
  Counts c;
  {
    std::shared_lock lk(cache_mu_);
    c.devices = static_cast<int64_t>(session_cache_.size());
    for (const auto& [uuid, ap] : session_cache_) {
      std::shared_lock ak(ap->mu);
      c.sessions += static_cast<int64_t>(ap->ActiveSessions.size());
    }
  }
  std::lock_guard ck(completed_mu_);
  c.pending = static_cast<int64_t>(completed_sessions_.size());
  return c;
}

// ---------------------------------------------------------------------------
// Timers: 0 statistics (10 s), 1 timeout check (60 s), 2 persistence (5 min).

void WifiSessionV3Service::StartTimer(int which) {
  std::lock_guard lk(timers_mu_);
  if (stopped_) return;
  // TimerLoop lowers this count under the same mutex on both of its ways out, so the count covers
  // a thread from before its start until it leaves its loop.
  running_timers_.fetch_add(1);
  timers_.emplace_back([this, which](std::stop_token stop) { TimerLoop(which, stop); });
}

void WifiSessionV3Service::TimerLoop(int which, std::stop_token stop) {
  // Indexed by the timer number, so the texts have to stay in the order 0 statistics, 1 timeout
  // check, 2 persistence, which is also the order used to choose the interval and the step.
  static constexpr std::string_view kPanicText[] = {"FlushMetrics panic 已恢復", "CheckTimeoutSessions panic 已恢復",
                                                    "PersistToSQLite panic 已恢復"};
  const nanoseconds interval = which == 0 ? flush_interval_ : which == 1 ? timeout_check_interval_ : persist_interval_;
  for (;;) {
    try {
      // A periodic schedule: a tick missed during a long step is served once, at once.
      auto next = std::chrono::steady_clock::now() + interval;
      for (;;) {
        {
          std::unique_lock lk(timers_mu_);
          stop_cv_.wait_until(lk, stop, next, [this] { return stopped_; });
          // Leaves the schedule loop on shutdown. The lock ends with this block, so the step below
          // runs without timers_mu_ and neither the other timers nor the destructor wait for it to
          // release the mutex.
          if (stopped_ || stop.stop_requested()) break;
          // A step runs only when its time has come on the steady clock; after an earlier wake the
          // wait starts again for the same tick.
          if (std::chrono::steady_clock::now() < next) continue;
        }
        // An exception in one step is logged and swallowed here, so the next tick comes at its
        // usual time. The outer handler is for failures of the loop itself and starts a new
        // schedule.
        try {
          if (which == 0) {
            flushMetrics();
          } else if (which == 1) {
            checkTimeoutSessions();
          } else {
            persistToSQLite();
          }
        } catch (...) {
          logger_.Error(kPanicText[which], {{"panic", FailureText(std::current_exception())}});
        }
        next += interval;
        const auto now = std::chrono::steady_clock::now();
        // With a 10 s interval, a step due at 10 that ends at 37 leaves `next` at 20, which is in
        // the past, so it is set to 37. One run follows at once and the one after it is due at 47:
        // the ticks at 20 and 30 share a single run.
        if (next < now) next = now;
      }
      {
        std::lock_guard lk(timers_mu_);
        running_timers_.fetch_sub(1);
      }
      stop_cv_.notify_all();
      return;
    } catch (...) {
      // The loop itself failed: start it again with a fresh schedule.
      logger_.Error("計時器任務失敗，正在重啟", {{"panic", FailureText(std::current_exception())}});
      std::lock_guard lk(timers_mu_);
      // While the service runs, the thread goes back to the top of the loop and its count stays as
      // it is. During shutdown it has to leave here and lower the count itself, as the usual way
      // out was not reached.
      if (stopped_) {
        running_timers_.fetch_sub(1);
        stop_cv_.notify_all();
        return;
      }
    }
  }
}

void WifiSessionV3Service::StartBackgroundPersist(nanoseconds delay) {
  std::lock_guard lk(background_mu_);
  // Finished tasks are joined here so the list stays short.
  std::erase_if(background_, [](BackgroundTask& t) { return t.done->load(); });
  // The flag is shared by the task and the list entry. The task sets it as its last act, so
  // erasing entries with the flag set joins threads that are about to finish and hardly blocks.
  auto done = std::make_shared<std::atomic<bool>>(false);
  background_.push_back(BackgroundTask{
      std::jthread([this, delay, done](std::stop_token stop) {
        if (delay.count() > 0) {
          // The wait uses timers_mu_ because stop_cv_ is used with that mutex. The predicate is
          // always false, so a notification meant for the timers does not cut the delay short:
          // only the full delay or a stop request ends it.
          std::unique_lock lk(timers_mu_);
          stop_cv_.wait_for(lk, stop, delay, [] { return false; });
        }
        // A stop request during the delay skips the work, so shutdown does not wait for a persist
        // that has not begun.
        if (!stop.stop_requested()) {
          // An exception leaving a thread's function would end the whole program. Catching it also
          // lets the line that sets the flag be reached, without which the entry would stay in the
          // list.
          try {
            persistToSQLite();
          } catch (...) {
            logger_.Error("PersistToSQLite panic 已恢復", {{"panic", FailureText(std::current_exception())}});
          }
        }
        done->store(true);
      }),
      done});
}

// ---------------------------------------------------------------------------
// Statistics log

void WifiSessionV3Service::flushMetrics() {
  // Counts and logs, and writes nothing to either store. The counts are taken before the sampler
  // is asked, so the locks are held for a moment on each tick even when no line comes out.
  int64_t devices = 0;
  int64_t sessions = 0;
  {
    std::shared_lock lk(cache_mu_);
    devices = static_cast<int64_t>(session_cache_.size());
    for (const auto& [uuid, ap] : session_cache_) {
      std::shared_lock ak(ap->mu);
      sessions += static_cast<int64_t>(ap->ActiveSessions.size());
    }
  }
  int64_t pending = 0;
  {
    std::lock_guard lk(completed_mu_);
    pending = static_cast<int64_t>(completed_sessions_.size());
  }
  if (sampler_->ShouldLog("wifi_session_v3_stats", "INFO")) {
    logger_.Info("定期指標刷新完成", {{"device_count", devices},
                                      {"active_sessions", sessions},
                                      {"pending_persistence", pending},
                                      {"operation", "periodic_flush"}});
  }
}

// ---------------------------------------------------------------------------
// Tracking

namespace {

// Each point's series is encoded straight from the caller's texts.
void AddPoint(tsdb::PointBatch& points, std::string_view metric, tsdb::PointBatch::Labels labels, double value,
              TimePoint at) {
  // The time goes in as the raw tick count of TimePoint.
  points.Add(metric, labels, value, at.time_since_epoch().count());
}

// The fifteen keys with a field of their own; every other key goes to ClientInfo.
bool HasOwnField(std::string_view key) {
  // "rate", "bytes" and "wireless_standard" are absent here although ReadEntry reads them into
  // fields. The nested pairs and the standards text are therefore kept in ClientInfo as well as
  // used for the session's own values.
  static constexpr std::string_view kKeys[] = {
      "ssid",    "interface_name", "signal",     "rx_bytes", "tx_bytes", "rssi",      "noise",         "snr",
      "quality", "tx_packets",     "rx_packets", "tx_rate",  "rx_rate",  "bandwidth", "connected_time"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

// Gives the type name that the warning about a malformed client entry shows. An object would come
// out as "unknown", but ReadEntry asks only about values that are no object.
std::string_view KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::number_integer:
      return "int64";
    case nlohmann::json::value_t::number_unsigned:
      return "uint64";
    case nlohmann::json::value_t::number_float:
      return "float64";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    default:
      return "unknown";
  }
}

// The integer of a value that may be absent.
std::optional<int64_t> IntOf(const nlohmann::json* v) {
  return v == nullptr ? std::nullopt : getInt64FromInterface(*v);
}
std::optional<double> NumberOf(const nlohmann::json* v) {
  return v == nullptr ? std::nullopt : getFloat64FromInterface(*v);
}
// Unlike IntOf and NumberOf, which also accept numeric text, this reader and BoolOf convert
// nothing: a number where a text is expected reads as absent.
std::optional<std::string> TextOf(const nlohmann::json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
std::optional<bool> BoolOf(const nlohmann::json* v) {
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A flat value, or `side` of the nested {"rx","tx"} pair where the agent's
// own form has no flat key ("bytes" {"rx","tx"}, "rate" {"rx","tx"}).
const nlohmann::json* Either(const nlohmann::json* flat, const nlohmann::json* nested, std::string_view side) {
  // A flat key wins by being present, even if its value turns out unreadable. With "tx_rate" null
  // and "rate" {"tx": 5} the result points at the null, and the reader then finds no rate.
  if (flat != nullptr) return flat;
  return nested != nullptr ? Find(*nested, side) : nullptr;
}

// One JSON client entry (an object) read in one pass over its keys.
WifiClientEntry ReadEntry(const std::string& mac, const nlohmann::json& entry) {
  WifiClientEntry e;
  e.MAC = mac;
  // A malformed entry still gets a place in the table, marked with its type, so that
  // applyClientEntry can log it while the other clients of the report are handled as usual.
  if (!entry.is_object()) {
    e.IsObject = false;
    e.Kind = KindName(entry);
    return e;
  }
  // Points into the caller's JSON instead of copying it, so the table must not outlive that JSON.
  // ApplyAttributes reads the remaining keys through it.
  e.Source = &entry;
  // The slot numbers index both kKeys and the array of found values. A new key needs its slot and
  // its name at the same position in the two lists, before kSlots, or readings end up in the wrong
  // fields.
  enum Slot {
    kSSID,
    kIfname,
    kSignal,
    kRSSI,
    kNoise,
    kSNR,
    kQuality,
    kTxRate,
    kRxRate,
    kRate,
    kBandwidth,
    kTxPackets,
    kRxPackets,
    kStandard,
    kHT,
    kVHT,
    kHE,
    kWMM,
    kWDS,
    kWPS,
    kVendor,
    kRxBytes,
    kTxBytes,
    kBytes,
    kConnected,
    kSlots
  };
  // A text compare looks at the lengths first, so most names cost one test.
  static constexpr std::string_view kKeys[kSlots] = {"ssid",
                                                     "interface_name",
                                                     "signal",
                                                     "rssi",
                                                     "noise",
                                                     "snr",
                                                     "quality",
                                                     "tx_rate",
                                                     "rx_rate",
                                                     "rate",
                                                     "bandwidth",
                                                     "tx_packets",
                                                     "rx_packets",
                                                     "wireless_standard",
                                                     "ht",
                                                     "vht",
                                                     "he",
                                                     "wmm",
                                                     "wds",
                                                     "wps",
                                                     "vendor",
                                                     "rx_bytes",
                                                     "tx_bytes",
                                                     "bytes",
                                                     "connected_time"};
  // The array starts out null and is filled with pointers to the values found, so a key the entry
  // lacks stays null. The readers below take null as "not reported", which later leaves the
  // session's field unchanged.
  const nlohmann::json* v[kSlots] = {};
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    const std::string& key = it.key();
    for (int i = 0; i < kSlots; ++i) {
      if (kKeys[i] == key) {
        v[i] = &*it;
        break;
      }
    }
  }
  e.SSID = TextOf(v[kSSID]);
  e.InterfaceName = TextOf(v[kIfname]);
  // The signal counts only as a JSON float: -60.0 is read, while the integer -60 or a text leaves
  // Signal empty. The readings after it go through NumberOf, which takes integers and numeric text
  // too.
  if (v[kSignal] != nullptr && v[kSignal]->is_number_float()) e.Signal = v[kSignal]->get<double>();
  e.RSSI = NumberOf(v[kRSSI]);
  e.Noise = NumberOf(v[kNoise]);
  e.SNR = NumberOf(v[kSNR]);
  e.Quality = NumberOf(v[kQuality]);
  // The flat "tx_rate" comes first, else the "tx" side of "rate" is used. Lower down "rx_bytes"
  // and "tx_bytes" fall back to "bytes" in the same way.
  e.TxRate = NumberOf(Either(v[kTxRate], v[kRate], "tx"));
  e.RxRate = NumberOf(Either(v[kRxRate], v[kRate], "rx"));
  e.Bandwidth = NumberOf(v[kBandwidth]);
  e.TxPackets = IntOf(v[kTxPackets]);
  e.RxPackets = IntOf(v[kRxPackets]);
  e.WirelessStandard = TextOf(v[kStandard]);
  e.HT = BoolOf(v[kHT]);
  e.VHT = BoolOf(v[kVHT]);
  e.HE = BoolOf(v[kHE]);
  e.WMM = BoolOf(v[kWMM]);
  e.WDS = BoolOf(v[kWDS]);
  e.WPS = BoolOf(v[kWPS]);
  e.Vendor = TextOf(v[kVendor]);
  e.RxBytes = IntOf(Either(v[kRxBytes], v[kBytes], "rx"));
  e.TxBytes = IntOf(Either(v[kTxBytes], v[kBytes], "tx"));
  e.ConnectedTime = IntOf(v[kConnected]);
  return e;
}

// An attribute equal to the one held is left in place (most reports repeat
// the flags and texts); numbers are always copied (1 equals 1.0, and -0.0
// 0.0, but they are written differently).
bool SameAttribute(const nlohmann::json& held, const nlohmann::json& v) {
  return held.type() == v.type() && (held.is_boolean() || held.is_string()) && held == v;
}
bool SameAttribute(const nlohmann::json& held, bool v) { return held.is_boolean() && held.get<bool>() == v; }
bool SameAttribute(const nlohmann::json& held, const std::string& v) {
  return held.is_string() && held.get_ref<const std::string&>() == v;
}

// Puts one attribute into ClientInfo. The keys come in order, so `at` walks
// the object once instead of a search per key.
template <typename V>
void PutAttribute(nlohmann::json::object_t& info, nlohmann::json::object_t::iterator& at, std::string_view key,
                  const V& value) {
  while (at != info.end() && at->first < key) ++at;
  // The walk stops at the first held key not below `key`, which is also where a new one belongs.
  // Callers must pass keys in ascending order: for a key already passed, emplace_hint would find
  // the held entry and return it without changing its value, so the update would be lost.
  if (at == info.end() || at->first != key) {
    at = std::next(info.emplace_hint(at, std::string(key), nlohmann::json(value)));
    return;
  }
  if (!SameAttribute(at->second, value)) at->second = value;
  ++at;
}

// The entry's attributes into ClientInfo: the JSON entry's keys without a
// field of their own, or the typed ones (in key order).
void ApplyAttributes(nlohmann::json& client_info, const WifiClientEntry& e) {
  // ClientInfo has to be a JSON object, as the default constructor makes it, because get_ptr gives
  // null for other kinds. Attributes the entry does not mention stay: this step adds and replaces
  // but does not remove.
  nlohmann::json::object_t& info = *client_info.get_ptr<nlohmann::json::object_t*>();
  auto at = info.begin();
  if (e.Source != nullptr) {
    // A JSON object iterates in key order, which PutAttribute relies on.
    for (auto kv = e.Source->begin(); kv != e.Source->end(); ++kv) {
      if (!HasOwnField(kv.key())) PutAttribute(info, at, kv.key(), kv.value());
    }
    return;
  }
  auto flag = [&](std::string_view key, const std::optional<bool>& v) {
    if (v) PutAttribute(info, at, key, *v);
  };
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) PutAttribute(info, at, key, *v);
  };
  // The calls follow the alphabet, "wds" before "wireless_standard" before "wmm". A new attribute
  // has to go in at its own place, since the iterator only moves forward.
  flag("he", e.HE);
  flag("ht", e.HT);
  text("vendor", e.Vendor);
  flag("vht", e.VHT);
  flag("wds", e.WDS);
  text("wireless_standard", e.WirelessStandard);
  flag("wmm", e.WMM);
  flag("wps", e.WPS);
}

// The thread's batch, emptied: its room is taken once, not once a report
// (a block that large is the costly kind for malloc). Nothing a table's
// update runs applies another table on this thread.
tsdb::PointBatch& EmptyThreadPoints(size_t client_count) {
  // The reference stays in use for the whole table update, as TableUpdate holds it until
  // insertReportPoints has run. A second call on the same thread before that would empty the
  // points collected so far.
  thread_local tsdb::PointBatch points;
  points.clear();
  // A signal and two traffic points a client, and a start point for a new one.
  points.Reserve(4 * client_count);
  return points;
}

// A reading that is a finite number; NaN and the infinities leave the field as it is.
std::optional<double> Finite(const std::optional<double>& d) {
  if (d && !std::isfinite(*d)) return std::nullopt;
  return d;
}

// A reading as a whole number; one beyond int64 reads as 0.
int64_t Truncated(double d) {
  // The bounds lie a little inside the int64 range, so the cast below cannot overflow; -55.9
  // becomes -55. NaN would pass both comparisons, so callers filter with Finite first.
  if (d >= 9.2e18 || d <= -9.2e18) return int64_t{0};
  return static_cast<int64_t>(d);
}

// The client's own standards text, else the ones its HT, VHT and HE flags
// name; `standards` stays as it is when the entry says neither.
void UpdateWirelessStandards(std::string& standards, const WifiClientEntry& e) {
  if (e.WirelessStandard && !e.WirelessStandard->empty()) {
    standards = *e.WirelessStandard;
    return;
  }
  std::string named;
  const std::pair<const std::optional<bool>*, std::string_view> kFlags[] = {
      {&e.HT, "802.11n"}, {&e.VHT, "802.11ac"}, {&e.HE, "802.11ax"}};
  // With HT and HE true and VHT false or absent the result is "802.11n/802.11ax". With none of the
  // three true it stays empty, and the standards held before are kept.
  for (const auto& [v, name] : kFlags) {
    if (v->value_or(false)) {
      if (!named.empty()) named.push_back('/');
      named.append(name);
    }
  }
  if (!named.empty()) standards = std::move(named);
}

}  // namespace

// A restorable row read before the AP lock is taken.
struct WifiSessionV3Service::PendingRestore {
  // A lookup ends in one of three ways: `error` is set when the query or one of its values failed,
  // `found` is true with `record` filled, or neither when the client has no usable row.
  // DecideRestore acts only on the second.
  bool queried = false;
  std::optional<core::Error> error;
  bool found = false;
  CachedSessionV3 record;  // from the row (ID, values)
  bool had_stop_time = false;
  std::string stop_time_text;
  std::string close_reason;
  std::string updated_at_text;
  // Kept apart from the text because a NULL reason reads as an empty one. A NULL reason allows a
  // restore, while a reason other than the shutdown one forbids it.
  bool close_reason_null = true;
};

struct WifiSessionV3Service::Impl {
  // The clients of an AP that have a row the restore query could pick, read
  // once for a table that opens several sessions (the first report of an AP
  // opens all of them, and most have no row); none when the read failed.
  static std::optional<std::set<std::string, std::less<>>> RestorableClients(WifiSessionV3Service& s,
                                                                             std::string_view uuid) {
    // The condition has to match the one in QueryRestore. If it were narrower, a client with a
    // restorable row would be missing from the set, and QueryRestore would report no row without
    // asking the database.
    auto rows = s.gormDB_.Pool().Query(
        "SELECT DISTINCT wifi_client_mac FROM wifi_sessions WHERE device_uuid = ? AND (close_reason = "
        "'app_shutdown' OR close_reason IS NULL OR stop_time IS NULL)",
        {std::string(uuid)});
    // No set at all is different from an empty set: readRows then passes null and each client gets
    // its own query, so a failure here costs time but no restore.
    if (!rows) return std::nullopt;
    std::set<std::string, std::less<>> macs;
    for (const sql::Row& r : *rows) {
      if (!r.IsNull(0)) macs.insert(r.Text(0));
    }
    return macs;
  }

  // The restore query of one client (no lock held). `restorable`, when
  // given, holds every client that has a row: the others need no query.
  static void QueryRestore(WifiSessionV3Service& s, std::string_view uuid, const std::string& mac, int64_t ct,
                           PendingRestore& out, const std::set<std::string, std::less<>>* restorable) {
    out.queried = true;
    sql::Pool& pool = s.gormDB_.Pool();
    // Used for the log line only. DecideRestore computes the start again from the time of the
    // update, which is taken later under the AP lock.
    const TimePoint calculated = s.Now() - seconds(ct);
    s.logger_.Debug("嘗試恢復session",
                    {{"mac", mac}, {"connected_time", ct}, {"calculated_start", ClockText(calculated)}});
    if (restorable != nullptr && restorable->count(mac) == 0) {
      s.logger_.Debug("未找到可恢復的session", {{"mac", mac}});
      return;
    }
    // The latest matching start wins, and it is the only candidate: if DecideRestore turns it
    // down, older rows are not tried and a new session is opened.
    auto row = pool.QueryRow(
        "SELECT id, device_uuid, wifi_client_mac, ssid, interface_name, start_time, stop_time, download_bytes, "
        "upload_bytes, signal_strength, rssi, noise, snr, quality, tx_packets, rx_packets, tx_rate, rx_rate, "
        "bandwidth, connected_time, wireless_standard, updated_at, close_reason FROM wifi_sessions "
        "WHERE device_uuid = ? AND wifi_client_mac = ? AND (close_reason = 'app_shutdown' OR close_reason IS NULL "
        "OR stop_time IS NULL) ORDER BY start_time DESC LIMIT 1",
        {std::string(uuid), mac});
    if (!row) {
      // No row is an ordinary outcome and leaves `error` empty. Another failure is kept as text
      // for openOrRestoreSession, which logs it and opens a new session.
      if (core::Is(row.error(), sql::kNoRows)) {
        s.logger_.Debug("未找到可恢復的session", {{"mac", mac}});
        return;
      }
      out.error = core::Errorf("query session failed: {}", row.error().What());
      return;
    }
    const sql::Row& r = *row;
    // The numbers are positions in the SELECT list: 0 to 4 the id and names, 5 start_time, 7 and 8
    // the byte counts, 9 signal_strength, 21 updated_at. A column added in the middle shifts these
    // and the reads below. The other columns may be NULL and are read with defaults.
    for (size_t i : {0, 1, 2, 3, 4, 5, 7, 8, 9, 21}) {
      if (r.IsNull(i)) {
        out.error = core::Errorf("query session failed: {}", "a required column is NULL");
        return;
      }
    }
    auto start = ParseStored(r.Text(5));
    if (!start) {
      out.error = core::Errorf("parse start time failed: {}", start.error().What());
      return;
    }
    // The parsed value serves only as a check that the row is readable; the text itself is kept
    // for the log.
    auto updated = ParseStored(r.Text(21));
    if (!updated) {
      out.error = core::Errorf("parse updated_at failed: {}", updated.error().What());
      return;
    }
    out.found = true;
    CachedSessionV3& c = out.record;
    c.ID = r.Int(0);
    c.DeviceUUID = r.Text(1);
    c.ClientMAC = r.Text(2);
    c.SSID = r.Text(3);
    c.InterfaceName = r.Text(4);
    c.StartTime = *start;
    c.DownloadBytes = r.Int(7);
    c.UploadBytes = r.Int(8);
    c.Signal = r.Int(9);
    c.RSSI = IntOr0(r, 10);
    c.Noise = IntOr0(r, 11);
    c.SNR = IntOr0(r, 12);
    c.Quality = IntOr0(r, 13);
    c.TxPackets = IntOr0(r, 14);
    c.RxPackets = IntOr0(r, 15);
    c.TxRate = RealOr0(r, 16);
    c.RxRate = RealOr0(r, 17);
    c.Bandwidth = IntOr0(r, 18);
    c.ConnectedTime = IntOr0(r, 19);
    c.WirelessStandards = TextOrEmpty(r, 20);
    // Tells whether the row was closed. If the session is restored, such a row has its stop time
    // cleared by reopenRestoredRows after the lock is released.
    out.had_stop_time = !r.IsNull(6);
    out.stop_time_text = TextOrEmpty(r, 6);
    out.updated_at_text = r.Text(21);
    out.close_reason_null = r.IsNull(22);
    out.close_reason = TextOrEmpty(r, 22);
    s.logger_.Debug(
        "找到候選session",
        {{"mac", mac}, {"session_id", c.ID}, {"start_time", r.Text(5)}, {"close_reason", out.close_reason}});
  }

  // The restore decision at the report time, under the AP lock. Returns the
  // record to cache, or null.
  static std::shared_ptr<CachedSessionV3> DecideRestore(WifiSessionV3Service& s, const PendingRestore& p,
                                                        const std::string& mac, int64_t ct, TimePoint now) {
    if (!p.found) return nullptr;
    // The query also picks rows without a stop time whatever their reason, so a row closed for
    // another reason can get this far. It is refused here, while a NULL reason passes.
    if (!p.close_reason_null && p.close_reason != kCloseAppShutdown) {
      s.logger_.Debug("非app_shutdown不恢復", {{"mac", mac}, {"close_reason", p.close_reason}});
      return nullptr;
    }
    // A client reporting 3600 s at 12:00:00 should have started at 11:00:00, with 156 s of
    // tolerance. A row that started at 10:58:00 is 120 s off and is restored; one from 10:57:00 is
    // 180 s off and leads to a new session.
    const TimePoint calculated = now - seconds(ct);
    const int64_t diff = std::llabs(WholeSeconds(calculated - p.record.StartTime));
    // The decision compares nanoseconds, since the whole seconds in `diff` have lost their
    // fraction: a difference of 156.4 s is logged as 156 but exceeds a tolerance of 156.
    const nanoseconds diff_ns =
        calculated > p.record.StartTime ? calculated - p.record.StartTime : p.record.StartTime - calculated;
    const int64_t tolerance = ToleranceSeconds(ct);
    s.logger_.Debug("檢查時間差異", {{"mac", mac},
                                     {"time_diff_seconds", diff},
                                     {"db_start", ClockText(p.record.StartTime)},
                                     {"calculated_start", ClockText(calculated)}});
    s.logger_.Debug("時間容忍度檢查",
                    {{"mac", mac}, {"total_tolerance_seconds", tolerance}, {"time_diff_seconds", diff}});
    if (diff_ns > seconds(tolerance)) {
      s.logger_.Debug("時間差過大，創建新session",
                      {{"mac", mac}, {"time_diff_seconds", diff}, {"tolerance_seconds", tolerance}});
      return nullptr;
    }
    // The copy keeps the row's ID and start time, so the session continues under its old identity.
    // The mark of an earlier end is cleared, and LastSeen is set to now so that the next timeout
    // check does not end it straight away.
    auto rec = std::make_shared<CachedSessionV3>(p.record);
    rec->LastSeen = now;
    rec->SessionEnded = false;
    rec->CloseReason.clear();
    s.logger_.Info("成功恢復重啟前的會話", {{"session_id", rec->ID},
                                            {"device_uuid", rec->DeviceUUID},
                                            {"client_mac", rec->ClientMAC},
                                            {"start_time", rec->StartTime},
                                            {"connected_seconds", ct},
                                            {"session_age_minutes", WholeSeconds(now - rec->StartTime) / 60},
                                            {"last_updated", p.updated_at_text},
                                            {"service_started", s.service_start_time_},
                                            {"had_stop_time", p.had_stop_time}});
    return rec;
  }
};

WifiClientTable ReadWifiClientTable(const nlohmann::json& clients) {
  WifiClientTable table;
  // Input that is no object gives an empty table, not an error. An empty table still goes through
  // the whole update, where the cached clients are then examined as absent.
  if (!clients.is_object()) return table;
  table.reserve(clients.size());
  for (auto it = clients.begin(); it != clients.end(); ++it) table.push_back(ReadEntry(it.key(), *it));
  return table;
}

// The table holds pointers into `clients`, which is sound here because the JSON outlives the call
// that uses them.
Status WifiSessionV3Service::UpdateWifiClients(std::string_view device_uuid, const nlohmann::json& clients,
                                               bool device_known) {
  return UpdateWifiClients(device_uuid, ReadWifiClientTable(clients), device_known);
}

// The stored rows a table needs, by client MAC.
struct WifiSessionV3Service::RowsToRead {
  std::vector<std::pair<std::string, int64_t>> restore;  // mac, connected time
  std::vector<std::pair<std::string, int64_t>> stop;     // mac, row id
};

// The rows read for a table, by client MAC.
struct WifiSessionV3Service::TableRows {
  std::map<std::string, PendingRestore> restores;
  // The latest stop of the client's rows before its open one, if any.
  std::map<std::string, std::optional<TimePoint>> earlier_stops;
};

// A restored row whose stop time is cleared once no lock is held.
struct WifiSessionV3Service::ReopenedRow {
  int64_t id = 0;
  std::string stop_time_text;
  std::string device_uuid;
  std::string client_mac;
};

// One table's update under the AP lock: what its steps share, and what they
// leave for the steps after the lock.
struct WifiSessionV3Service::TableUpdate {
  TableUpdate(const std::string& uuid, const TableRows& rows, tsdb::PointBatch& points)
      : uuid(uuid), rows(rows), points(points) {}

  // References to values in UpdateWifiClients, so this object must not outlive that call. The
  // points belong to the thread's reusable batch.
  const std::string& uuid;
  const TableRows& rows;
  tsdb::PointBatch& points;
  // One time for the whole table: the records and report points get the same stamp, and the grace
  // period is measured against it.
  TimePoint now{};
  // The MACs of this table, views into its keys (which outlive the lock).
  std::vector<std::string_view> seen;
  // The first interface name found in the table. closeAbsentClients then looks only at sessions of
  // that interface, so a report about one radio does not close the clients of another.
  std::optional<std::string> table_interface;
  std::vector<ReopenedRow> reopened;
  int disconnected = 0;
  Status store_status;
};

Status WifiSessionV3Service::UpdateWifiClients(std::string_view device_uuid, const WifiClientTable& clients,
                                               bool device_known) {
  // A new client costs several lines: the table's go out together at its end.
  logger::LineBatch lines;
  // 1.
  if (isStopping()) return core::Fail("service is shutting down");
  const std::string uuid(device_uuid);
  // 2.
  if (!device_known) {
    // The check comes before findOrAddAP, so a report for an unknown device does not create a
    // cache entry for it.
    if (Status st = checkDeviceExists(uuid, clients.size()); !st) return st;
  }
  // 3.
  const std::shared_ptr<WifiSessionCacheV3> ap = findOrAddAP(uuid);

  // Statements never run under a cache lock: the restore rows and the
  // earlier stops this table may need are read first, with the AP lock
  // shared, then released.
  RowsToRead wanted;
  {
    std::shared_lock ak(ap->mu);
    wanted = rowsToRead(*ap, clients);
  }
  // The lock is free during these queries, so another report may change the AP meanwhile. The
  // steps below look the records up again and treat a row that was not read as no row, so an
  // outdated wish list costs at most a restore or an adjustment.
  const TableRows rows = readRows(uuid, wanted);

  TableUpdate t(uuid, rows, EmptyThreadPoints(clients.size()));
  {
    // 4, 5.
    std::unique_lock ak(ap->mu);
    // The order below matters: the entries fill `seen` and the table's interface, which closing
    // the absent clients needs, and the count is compared after that closing. The points go out
    // last, when those of the entries are in the batch.
    t.now = Now();
    t.seen.reserve(clients.size());
    // 6, 7.
    for (const WifiClientEntry& entry : clients) applyClientEntry(*ap, entry, t);
    // 8.
    closeAbsentClients(*ap, t);
    // 9.
    logClientCountChange(uuid, static_cast<int64_t>(ap->ActiveSessions.size()), t.disconnected);
    // 10.
    t.store_status = insertReportPoints(*ap, t);
  }
  // Reopen the restored rows, now that no lock is held.
  reopenRestoredRows(t.reopened);
  // 11.
  if (t.disconnected > 0) persistDisconnected(uuid, t.disconnected);
  // 12.
  return t.store_status;
}

bool WifiSessionV3Service::isStopping() const {
  std::shared_lock lk(stopping_mu_);
  return stopping_;
}

Status WifiSessionV3Service::checkDeviceExists(const std::string& uuid, size_t client_count) {
  // Without a device service and without a lookup callback there is nothing to check against, so
  // the report is accepted.
  if (!deviceService_ && !options_.device_lookup) return core::Ok();
  auto dev = LookupDevice(uuid);
  // A lookup that succeeds but returns a device without a UUID counts as not found.
  if (dev && !dev->UUID.empty()) return core::Ok();
  const core::Error cause = dev ? core::Error("device not found") : dev.error();
  logger_.Warn("拒絕為不存在的設備創建WiFi會話",
               {{"device_uuid", uuid}, Err(cause), {"client_count", static_cast<int64_t>(client_count)}});
  bool removed = false;
  {
    std::unique_lock lk(cache_mu_);
    // Only the map's reference is dropped. A thread that got the AP from findOrAddAP keeps it
    // alive through its own shared pointer.
    removed = session_cache_.erase(uuid) > 0;
  }
  if (removed) logger_.Info("清理不存在設備的內存緩存", {{"device_uuid", uuid}});
  return core::Failf("device not found: {}", uuid);
}

std::shared_ptr<WifiSessionCacheV3> WifiSessionV3Service::findOrAddAP(const std::string& uuid) {
  // The lock is exclusive because the lookup may insert. It is released on return, and the caller
  // then locks the AP by itself; the shared pointer keeps the AP valid even if its map entry is
  // erased in between.
  std::unique_lock lk(cache_mu_);
  auto& slot = session_cache_[uuid];
  if (!slot) slot = std::make_shared<WifiSessionCacheV3>();
  return slot;
}

WifiSessionV3Service::RowsToRead WifiSessionV3Service::rowsToRead(const WifiSessionCacheV3& ap,
                                                                  const WifiClientTable& clients) const {
  // Works out which rows the update will want, without changing anything. The tests mirror those
  // in applyClientEntry and retimeSession and should change along with them, or the update will
  // lack a row it needs.
  RowsToRead want;
  const TimePoint now = Now();
  for (const WifiClientEntry& e : clients) {
    if (!e.IsObject) continue;
    const std::optional<int64_t> ct = e.ConnectedTime;
    // Restoring and retiming both start from the connected time, so a client that reports none,
    // zero or a negative one needs no row.
    if (!ct || *ct <= 0) continue;
    auto found = ap.ActiveSessions.find(e.MAC);
    if (found == ap.ActiveSessions.end() || (found->second->SessionEnded && found->second->ID > 0)) {
      // No record, or an ended one that already has its row: the update may restore a stored
      // session for this client.
      want.restore.emplace_back(e.MAC, *ct);
    } else if (found->second->ID > 0 && now - seconds(*ct) != found->second->StartTime) {
      // An open record with a row whose start would move: its new start may need to be held back
      // by the stop of an earlier row.
      want.stop.emplace_back(e.MAC, found->second->ID);
    }
  }
  return want;
}

WifiSessionV3Service::TableRows WifiSessionV3Service::readRows(const std::string& uuid, const RowsToRead& want) {
  TableRows rows;
  std::optional<std::set<std::string, std::less<>>> restorable;
  // With several clients, one query for the MACs that have a candidate row saves a query for each
  // of the others. For a single client it would only add one.
  if (want.restore.size() > 1) restorable = Impl::RestorableClients(*this, uuid);
  for (const auto& [mac, ct] : want.restore) {
    // The map entry is created even if no row is found, and it then carries the "not found" state.
    Impl::QueryRestore(*this, uuid, mac, ct, rows.restores[mac], restorable ? &*restorable : nullptr);
  }
  for (const auto& [mac, id] : want.stop) {
    // `id < ?` limits the search to rows older than the session's own, so its own stop time, if it
    // has one, does not hold it back.
    auto row = gormDB_.Pool().QueryRow(
        "SELECT MAX(stop_time) FROM wifi_sessions WHERE device_uuid = ? AND wifi_client_mac = ? AND id < ? AND "
        "stop_time IS NOT NULL",
        {uuid, mac, id});
    std::optional<TimePoint> stop;
    // A failed query, no earlier stop and an unreadable time all leave `stop` empty, and
    // moveSessionStart then sets no lower bound.
    if (row && !row->IsNull(0)) {
      if (auto t = core::ParseTime(core::kWifiTime, row->Text(0))) stop = *t;
    }
    rows.earlier_stops[mac] = stop;
  }
  return rows;
}

void WifiSessionV3Service::applyClientEntry(WifiSessionCacheV3& ap, const WifiClientEntry& values, TableUpdate& t) {
  const std::string& mac = values.MAC;
  // 6a.
  if (!values.IsObject) {
    // The client is left out of `seen`, so closeAbsentClients treats it like one missing from the
    // report and closes it once the grace period has passed.
    logger_.Warn("[WIFI-V3-3] Invalid client data type", {{"mac", mac}, {"type", values.Kind}});
    return;
  }
  // 7.
  if (!t.table_interface && values.InterfaceName) t.table_interface = *values.InterfaceName;
  // 6b.
  t.seen.push_back(mac);
  auto found = ap.ActiveSessions.find(mac);
  std::shared_ptr<CachedSessionV3> rec = found == ap.ActiveSessions.end() ? nullptr : found->second;
  const std::optional<int64_t> ct = values.ConnectedTime;
  // An ended record with a row of its own is finished, so the client gets a restored or a new
  // session. An ended one that has no row yet takes the other branch: it stays in the cache and
  // goes on being updated.
  if (!rec || (rec->SessionEnded && rec->ID > 0)) {
    // 6c.
    rec = openOrRestoreSession(ap, mac, ct, std::move(rec), t);
  } else {
    // 6d.
    if (ct && *ct > 0) rec = retimeSession(ap, mac, *ct, std::move(rec), t);
    warnGhostOrStale(*rec, mac, t);
  }
  // 6e.
  applyEntryValues(*rec, values, t);
}

std::shared_ptr<CachedSessionV3> WifiSessionV3Service::openOrRestoreSession(WifiSessionCacheV3& ap,
                                                                            const std::string& mac,
                                                                            std::optional<int64_t> ct_opt,
                                                                            std::shared_ptr<CachedSessionV3> ended,
                                                                            TableUpdate& t) {
  // Without a positive connected time no earlier start can be worked out, so nothing is restored
  // and a new session starts at the time of the report.
  const int64_t ct = ct_opt.value_or(0);
  const bool debug = logger_.IsLevelEnabled(logger::Level::kDebug);
  if (debug) {
    logger_.Debug(
        fmt::format("[WIFI-V3-SESSION-CHECK] MAC={} connected_time={} (has={})", mac, ct, ct_opt.has_value()));
  }
  // An ended record without a positive connected time stays ended.
  if (!ct_opt || ct <= 0) return ended ? ended : openSession(ap, mac, ct, false, t.now, t);

  if (debug) logger_.Debug(fmt::format("[WIFI-V3-RESTORE] MAC={} 嘗試恢復會話 connected_time={}", mac, ct));
  std::shared_ptr<CachedSessionV3> restored;
  auto pending = t.rows.restores.find(mac);
  // A failed query is told apart from an empty one. Both lead to a new session, but the failure is
  // logged as an error and suppresses the reset message below.
  const bool query_failed = pending != t.rows.restores.end() && pending->second.error;
  if (query_failed) {
    logger_.Error("恢復會話失敗", {{"device_uuid", t.uuid}, {"mac", mac}, Err(*pending->second.error)});
  } else if (pending != t.rows.restores.end()) {
    restored = Impl::DecideRestore(*this, pending->second, mac, ct, t.now);
    if (restored && pending->second.had_stop_time) {
      // The row is only noted here, because statements do not run under a cache lock.
      // reopenRestoredRows clears its stop time afterwards.
      t.reopened.push_back(
          ReopenedRow{restored->ID, pending->second.stop_time_text, restored->DeviceUUID, restored->ClientMAC});
    }
  }
  if (restored) {
    // Replaces an ended record under the same MAC, so the map holds one session a client.
    ap.ActiveSessions[mac] = restored;
    logger_.Info(fmt::format("[WIFI-V3-RESTORED] MAC={} 成功恢復會話 start={} age={}m", mac,
                             ClockText(restored->StartTime), WholeSeconds(t.now - restored->StartTime) / 60));
    return restored;
  }
  if (ended && !query_failed) {
    logger_.Info("[WIFI-V3-RESET] 恢復失敗，重置已結束的session以創建新session",
                 {{"device_uuid", t.uuid}, {"mac", mac}, {"original_session_ended", true}});
  }
  // The start is counted back from the report: a client connected for 300 s at 12:00:00 gets a
  // session from 11:55:00, although it is seen here for the first time.
  return openSession(ap, mac, ct, true, t.now - seconds(ct), t);
}

std::shared_ptr<CachedSessionV3> WifiSessionV3Service::openSession(WifiSessionCacheV3& ap, const std::string& mac,
                                                                   int64_t ct, bool tried_restore, TimePoint start,
                                                                   TableUpdate& t) {
  // Sets only identity and times. applyClientEntry fills in the readings from the same entry right
  // after. `tried_restore` and `ct` go to the log and do not affect the record.
  logger_.Info("[WIFI-V3-5] New session created", {{"device_uuid", t.uuid},
                                                   {"mac", mac},
                                                   {"connected_time", ct},
                                                   {"should_try_restore", tried_restore},
                                                   {"actual_start_time", LocalDateTime(start)},
                                                   {"now", LocalDateTime(t.now)}});
  auto rec = std::make_shared<CachedSessionV3>();
  rec->DeviceUUID = t.uuid;
  rec->ClientMAC = mac;
  rec->StartTime = start;
  rec->LastSeen = t.now;
  ap.ActiveSessions[mac] = rec;
  // The point is stamped with the time of the report and not with the session's start, which may
  // lie far back.
  AddPoint(t.points, "wifi_session_event", {{"event_type", "start"}, {"device_uuid", t.uuid}, {"client_mac", mac}}, 1,
           t.now);
  return rec;
}

std::shared_ptr<CachedSessionV3> WifiSessionV3Service::retimeSession(WifiSessionCacheV3& ap, const std::string& mac,
                                                                     int64_t ct, std::shared_ptr<CachedSessionV3> rec,
                                                                     TableUpdate& t) {
  // Decides whether the reported time still fits this session. At 12:00:00 with 600 s connected
  // the start should be 11:50:00, within 126 s. A session from 11:48:00 is 120 s off and only has
  // its start moved; one from 11:40:00 is 600 s off and counts as a reconnect.
  const TimePoint expected = t.now - seconds(ct);
  const nanoseconds diff = expected > rec->StartTime ? expected - rec->StartTime : rec->StartTime - expected;
  const int64_t tolerance = ToleranceSeconds(ct);
  if (diff > seconds(tolerance)) {
    logger_.Info("[WIFI-V3-TIME-MISMATCH] 時間差異過大，判斷為斷線重連，創建新session",
                 {{"device_uuid", t.uuid},
                  {"mac", mac},
                  {"current_start", LocalDateTime(rec->StartTime)},
                  {"expected_start", LocalDateTime(expected)},
                  {"time_diff_seconds", WholeSeconds(diff)},
                  {"tolerance_seconds", tolerance},
                  {"connected_seconds", ct}});
    // An end is recorded once. A record already marked as ended went through recordSessionEnd
    // before and is just replaced.
    if (!rec->SessionEnded) {
      rec->SessionEnded = true;
      recordSessionEnd(*rec, t.now, kCloseClientDisconnected);
    }
    // `rec` is held by value, so the old record lives until this method returns even though the
    // map lets go of it here.
    ap.ActiveSessions.erase(mac);
    return openSession(ap, mac, ct, false, expected, t);
  }
  if (expected != rec->StartTime) moveSessionStart(*rec, mac, ct, expected, diff, t);
  return rec;
}

void WifiSessionV3Service::moveSessionStart(CachedSessionV3& rec, const std::string& mac, int64_t ct,
                                            TimePoint expected, nanoseconds diff, const TableUpdate& t) {
  // Moves the start to the computed time but not into the client's previous session. If that one
  // stopped at 11:55:00 and the computed start is 11:54:30, the new start is 11:55:01.
  TimePoint new_start = expected;
  bool overlap = false;  // moved to just after the client's last stop
  // Earlier stops are read only for sessions with a row, so a session without one takes the
  // computed start directly.
  if (rec.ID > 0) {
    auto stop = t.rows.earlier_stops.find(mac);
    if (stop != t.rows.earlier_stops.end() && stop->second && expected < *stop->second) {
      new_start = *stop->second + seconds(1);
      overlap = true;
      logger_.Warn(
          "[WIFI-V3-TIME-CONSTRAINT] 調整start_time避免session重疊",
          {{"device_uuid", t.uuid}, {"mac", mac}, {"last_stop", *stop->second}, {"adjusted_start", new_start}});
    }
  }
  // Holding the start back may lead to the value already held, and then there is nothing to change
  // or log.
  if (new_start == rec.StartTime) return;
  const nanoseconds moved = new_start > rec.StartTime ? new_start - rec.StartTime : rec.StartTime - new_start;
  // Shorter moves are applied as well; the limit concerns the log line alone.
  if (moved >= seconds(5)) {
    // Most reports move the start by a fraction of a second: the reason is
    // worded only for a move that is logged.
    const int64_t diff_s = WholeSeconds(diff);
    const std::string reason = overlap ? fmt::format("避免重疊(原:{},調整為lastStop+1s)", ClockText(expected))
                               : expected > rec.StartTime ? fmt::format("向後調整({}s)", diff_s)
                                                          : fmt::format("向前調整({}s)", diff_s);
    logger_.Info("[WIFI-V3-UPDATE-START-TIME] 動態更新 session 開始時間",
                 {{"device_uuid", t.uuid},
                  {"mac", mac},
                  {"old_start_time", rec.StartTime},
                  {"new_start_time", new_start},
                  {"connected_seconds", ct},
                  {"time_adjustment_sec", Seconds(new_start - rec.StartTime)},
                  {"reason", reason}});
  }
  rec.StartTime = new_start;
}

void WifiSessionV3Service::warnGhostOrStale(const CachedSessionV3& rec, const std::string& mac,
                                            const TableUpdate& t) const {
  // Reports two odd states and changes nothing. It has to run before applyEntryValues, which sets
  // LastSeen to now and would hide the gap the second test looks for. Ended records that get here
  // have no row yet, since the others went to openOrRestoreSession.
  if (rec.SessionEnded && t.now - rec.StartTime > std::chrono::hours(1)) {
    logger_.Warn("[WIFI-V3-GHOST] 檢測到可能的幽靈session（已結束但仍在內存中）",
                 {{"device_uuid", t.uuid},
                  {"mac", mac},
                  {"session_age_hours", WholeSeconds(t.now - rec.StartTime) / 3600},
                  {"action", "需要清理"}});
  } else if (!rec.SessionEnded && t.now - rec.LastSeen > std::chrono::minutes(10)) {
    logger_.Warn(
        "[WIFI-V3-STALE] Session長時間未更新",
        {{"device_uuid", t.uuid}, {"mac", mac}, {"last_seen_minutes_ago", WholeSeconds(t.now - rec.LastSeen) / 60}});
  }
}

void WifiSessionV3Service::applyEntryValues(CachedSessionV3& s, const WifiClientEntry& values, TableUpdate& t) {
  const std::string& mac = values.MAC;
  // Readings the entry lacks leave the earlier ones in place, but the time is set in any case: the
  // client was in the report.
  s.LastSeen = t.now;
  // Assigned in place: the texts rarely change, and the fields keep their room.
  if (values.SSID) s.SSID = *values.SSID;
  if (values.InterfaceName) s.InterfaceName = *values.InterfaceName;
  // The SSID was assigned first, so the point carries the name from this report. With a signal of
  // -61.5 the record holds -61 and the point the exact -61.5.
  if (values.Signal && std::isfinite(*values.Signal)) {
    const double sig = *values.Signal;
    s.Signal = static_cast<int64_t>(sig);
    // The signal stands in for RSSI when the entry has none of its own. The order matters, since
    // the explicit reading on the next lines must come later to win: signal -61.0 with rssi -58
    // leaves RSSI at -58.
    s.RSSI = s.Signal;
    AddPoint(t.points, "wifi_signal", {{"device_uuid", t.uuid}, {"client_mac", mac}, {"ssid", s.SSID}}, sig, t.now);
  }
  if (auto d = Finite(values.RSSI)) s.RSSI = Truncated(*d);
  if (auto d = Finite(values.Noise)) s.Noise = Truncated(*d);
  if (auto d = Finite(values.SNR)) s.SNR = Truncated(*d);
  if (auto d = Finite(values.Quality)) s.Quality = Truncated(*d);
  if (auto d = Finite(values.TxRate)) s.TxRate = *d;
  if (auto d = Finite(values.RxRate)) s.RxRate = *d;
  if (auto d = Finite(values.Bandwidth)) s.Bandwidth = Truncated(*d);
  if (values.TxPackets) s.TxPackets = *values.TxPackets;
  if (values.RxPackets) s.RxPackets = *values.RxPackets;
  if (values.ConnectedTime) s.ConnectedTime = *values.ConnectedTime;
  UpdateWirelessStandards(s.WirelessStandards, values);
  // "rx_bytes" feeds the download count and "tx_bytes" the upload count; swapping them would
  // change the meaning of the totals and of the traffic points.
  countBytes(s.DownloadBytes, values.RxBytes, "download", mac, t);
  countBytes(s.UploadBytes, values.TxBytes, "upload", mac, t);
  ApplyAttributes(*s.ClientInfo, values);
}

void WifiSessionV3Service::countBytes(int64_t& held, const std::optional<int64_t>& reported, std::string_view direction,
                                      const std::string& mac, TableUpdate& t) {
  if (!reported) return;
  // A counter that goes down becomes the new base.
  const int64_t increase = *reported - held;
  // The record keeps the counter as reported, and the point gets the growth since the last report.
  // From 1000 to 1500 gives a point of 500; a drop to 200 gives none, and a following 350 gives
  // 150.
  held = *reported;
  if (increase > 0) {
    AddPoint(t.points, "wifi_traffic_rate", {{"device_uuid", t.uuid}, {"client_mac", mac}, {"direction", direction}},
             static_cast<double>(increase), t.now);
  }
}

void WifiSessionV3Service::closeAbsentClients(WifiSessionCacheV3& ap, TableUpdate& t) {
  // binary_search below needs the views in order. They are all in by now, as the entries have been
  // handled.
  std::sort(t.seen.begin(), t.seen.end());
  for (auto it = ap.ActiveSessions.begin(); it != ap.ActiveSessions.end();) {
    CachedSessionV3& s = *it->second;
    // Left alone are clients of another interface, clients in the report and sessions already
    // ended. If no entry named an interface, the first test drops out and the sessions of all
    // interfaces are considered.
    if ((t.table_interface && s.InterfaceName != *t.table_interface) ||
        std::binary_search(t.seen.begin(), t.seen.end(), std::string_view(it->first)) || s.SessionEnded) {
      ++it;
      continue;
    }
    // A client may be missing from reports for up to 180 s before it counts as gone.
    // checkTimeoutSessions runs beside this and can end the session sooner when session_timeout_
    // is shorter, as its two-minute default is.
    if (t.now - s.LastSeen > seconds(180)) {
      logger_.Info("客戶端超過寬限期，確認斷開", {{"device_uuid", t.uuid},
                                                  {"mac", it->first},
                                                  {"interface", s.InterfaceName},
                                                  {"last_seen_ago", t.now - s.LastSeen}});
      s.SessionEnded = true;
      // The end is the last time the client was seen, so the silent time does not count as
      // connected: last seen at 12:00:00 and closed at 12:03:30 gives a stop at 12:00:00.
      recordSessionEnd(s, s.LastSeen, kCloseClientDisconnected);
      // `s` refers to the record in this map entry, so it must not be used after the erase. What
      // is still needed was copied by recordSessionEnd.
      it = ap.ActiveSessions.erase(it);
      ++t.disconnected;
      continue;
    }
    ++it;
  }
}

void WifiSessionV3Service::logClientCountChange(const std::string& uuid, int64_t count, int disconnected) {
  std::optional<int64_t> previous;
  {
    std::shared_lock lk(client_stats_mu_);
    auto p = last_client_stats_.find(uuid);
    if (p != last_client_stats_.end()) previous = p->second;
  }
  bool store = true;
  // Nothing is logged or stored when the count is the same and no client was dropped. If one
  // client went and another came, the count is equal too, but the drop still makes it a change
  // worth a line.
  if (disconnected == 0 && previous && *previous == count) {
    store = false;
  } else if (disconnected == 0 && !previous && count == 0) {
    logger_.Debug("WiFi 客戶端狀態初始化", {{"device_uuid", uuid}, {"active_sessions", count}});
  } else {
    // A device with no count so far shows 0 on the left, so a first report with three clients
    // reads "0->3".
    logger_.Info("WiFi 客戶端狀態變化", {{"device_uuid", uuid},
                                         {"clients_change", fmt::format("{}->{}", previous.value_or(0), count)},
                                         {"disconnected", disconnected}});
  }
  if (store) {
    std::unique_lock lk(client_stats_mu_);
    last_client_stats_[uuid] = count;
  }
}

Status WifiSessionV3Service::insertReportPoints(WifiSessionCacheV3& ap, const TableUpdate& t) {
  // LastUpdate moves on when there was nothing to write or the write succeeded, and stays at its
  // old value after a failed one.
  if (t.points.empty()) {
    ap.LastUpdate = t.now;
    return core::Ok();
  }
  // Null as long as the store is not open, which makes the report fail with an error. The cache
  // changes of the table stay, and UpdateWifiClients still reopens rows and persists disconnects
  // before it returns this status.
  tsdb::Storage* store = store_.load(std::memory_order_acquire);
  Status st = store != nullptr ? store->Insert(t.points) : core::Status(core::Fail("time-series store is not open"));
  if (!st) {
    logger_.Error("插入指標數據失敗",
                  {{"device_uuid", t.uuid}, {"metrics_count", static_cast<int64_t>(t.points.size())}, Err(st.error())});
    return st;
  }
  ap.LastUpdate = t.now;
  return st;
}

void WifiSessionV3Service::reopenRestoredRows(const std::vector<ReopenedRow>& rows) {
  for (const ReopenedRow& r : rows) {
    auto st = gormDB_.Pool().Exec(
        "UPDATE wifi_sessions SET stop_time = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {r.id});
    // A row that cannot be reopened does not hold up the others. Its session stays restored in the
    // cache.
    if (!st) {
      logger_.Error("清除 session stop_time 失敗", {{"session_id", r.id}, Err(st.error())});
      continue;
    }
    logger_.Info("[恢復SESSION-REOPEN] 重新打開已結束的session", {{"session_id", r.id},
                                                                  {"stop_time", r.stop_time_text},
                                                                  {"device_uuid", r.device_uuid},
                                                                  {"client_mac", r.client_mac}});
  }
}

void WifiSessionV3Service::persistDisconnected(const std::string& uuid, int disconnected) {
  // The persist runs on the caller's thread, so a report that closed clients returns after it.
  // UpdateWifiClients calls this with the AP lock released.
  logger_.Info("檢測到客戶端斷開，立即同步持久化", {{"device_uuid", uuid}, {"disconnected_count", disconnected}});
  persistToSQLite();
}

void WifiSessionV3Service::recordSessionEnd(const CachedSessionV3& s, TimePoint end, std::string_view reason,
                                            tsdb::PointBatch* batch) {
  // An end leaves two traces: an entry in the queue of completed sessions, and four points for the
  // time-series store. The record itself is not changed, so the caller has to mark it as ended or
  // drop it, or it could be recorded twice.
  const nanoseconds duration = end - s.StartTime;
  {
    CompletedSession c;
    c.ID = s.ID;
    c.DeviceUUID = s.DeviceUUID;
    c.ClientMAC = s.ClientMAC;
    c.SSID = s.SSID;
    c.InterfaceName = s.InterfaceName;
    c.StartTime = s.StartTime;
    c.StopTime = end;
    c.DownloadBytes = s.DownloadBytes;
    c.UploadBytes = s.UploadBytes;
    c.SignalStrength = s.Signal;
    c.RSSI = s.RSSI;
    c.Noise = s.Noise;
    c.SNR = s.SNR;
    c.Quality = s.Quality;
    c.TxPackets = s.TxPackets;
    c.RxPackets = s.RxPackets;
    c.TxRate = s.TxRate;
    c.RxRate = s.RxRate;
    c.Bandwidth = s.Bandwidth;
    c.ConnectedTime = s.ConnectedTime;
    c.WirelessStandards = s.WirelessStandards;
    c.Duration = WholeSeconds(duration);
    // The JSON is copied because a cached record's ClientInfo is edited in place, while a queued
    // session has to keep its final attributes.
    c.ClientInfo = std::make_shared<const nlohmann::json>(*s.ClientInfo);
    c.CloseReason = std::string(reason);
    c.TempID = s.AssignedTempID.load();
    // Taken after the fields are copied, so the lock covers just the push. Callers hold an AP lock
    // here, which fixes the order as AP first and completed_mu_ second; code holding completed_mu_
    // must not go on to lock an AP.
    std::lock_guard lk(completed_mu_);
    completed_sessions_.push_back(std::move(c));
  }
  // The points get the fraction that the queued entry drops: 90.7 s is 90 in Duration and 90.7
  // here.
  const double secs = Seconds(duration);
  tsdb::PointBatch own;
  if (batch == nullptr) own.Reserve(4);  // a batch is sized by its caller
  tsdb::PointBatch& points = batch != nullptr ? *batch : own;
  // The value of an "end" event is the session's length in seconds, whereas the "start" event from
  // openSession has the value 1.
  AddPoint(points, "wifi_session_event",
           {{"event_type", "end"}, {"device_uuid", s.DeviceUUID}, {"client_mac", s.ClientMAC}, {"ssid", s.SSID}}, secs,
           end);
  AddPoint(points, "wifi_session_duration",
           {{"device_uuid", s.DeviceUUID}, {"client_mac", s.ClientMAC}, {"ssid", s.SSID}}, secs, end);
  AddPoint(points, "wifi_session_bytes",
           {{"device_uuid", s.DeviceUUID}, {"client_mac", s.ClientMAC}, {"direction", "download"}},
           static_cast<double>(s.DownloadBytes), end);
  AddPoint(points, "wifi_session_bytes",
           {{"device_uuid", s.DeviceUUID}, {"client_mac", s.ClientMAC}, {"direction", "upload"}},
           static_cast<double>(s.UploadBytes), end);
  if (batch == nullptr) insertSessionEndPoints(points);
}

void WifiSessionV3Service::insertSessionEndPoints(const tsdb::PointBatch& points) {
  // Reads the published pointer, so store_mu_ is not needed. A closed or failing store is only
  // logged, as the session is already in the completed queue and does not depend on these points.
  tsdb::Storage* store = store_.load(std::memory_order_acquire);
  const Status st =
      store != nullptr ? store->Insert(points) : core::Status(core::Fail("time-series store is not open"));
  if (!st) logger_.Error("Failed to record session end", Err(st.error()));
}

void WifiSessionV3Service::checkTimeoutSessions() {
  // 1.
  const TimePoint now = Now();
  const auto started = std::chrono::steady_clock::now();
  if (sampler_->ShouldLog("wifi_session_v3_timeout", "DEBUG")) {
    logger_.Debug("開始會話超時檢查", {{"check_time", ClockText(now)}, {"timeout_threshold", session_timeout_}});
  }
  int64_t devices = 0;
  int64_t timed_out = 0;
  int64_t total = 0;
  {
    // 2, 3.
    std::unique_lock lk(cache_mu_);
    // cache_mu_ is held exclusively for the whole pass, so findOrAddAP and with it new reports
    // wait until the check is done.
    devices = static_cast<int64_t>(session_cache_.size());
    for (auto& [uuid, ap] : session_cache_) {
      std::unique_lock ak(ap->mu);
      for (auto it = ap->ActiveSessions.begin(); it != ap->ActiveSessions.end();) {
        CachedSessionV3& s = *it->second;
        // Silence of exactly the timeout is still allowed; it has to be longer. With two minutes,
        // a session last seen at 12:00:00 is kept at 12:02:00 and ended by a check at 12:02:30.
        if (!s.SessionEnded && now - s.LastSeen > session_timeout_) {
          s.SessionEnded = true;
          // The stop time is that of the check, unlike in closeAbsentClients, which uses the last
          // time seen.
          recordSessionEnd(s, now, kCloseTimeout);
          it = ap->ActiveSessions.erase(it);
          ++timed_out;
          continue;
        }
        ++it;
      }
    }
    // 4.
    for (auto& [uuid, ap] : session_cache_) {
      // Counted after the removal, so `total` is the number of records that remain, including
      // ended ones still held.
      std::shared_lock ak(ap->mu);
      total += static_cast<int64_t>(ap->ActiveSessions.size());
    }
  }
  // 5, 6.
  bool log_summary = false;
  {
    std::unique_lock lk(timeout_stats_.mu);
    const TimePoint current = Now();
    // A summary is due when sessions timed out, on the first check, when last_check is still zero,
    // or an hour after the last summary. Quiet checks in between say nothing and leave these
    // statistics as they were.
    if (timed_out > 0 || timeout_stats_.last_check.time_since_epoch().count() == 0 ||
        current - timeout_stats_.last_check >= std::chrono::hours(1)) {
      log_summary = true;
      timeout_stats_.last_check = current;
      timeout_stats_.total_sessions = total;
      timeout_stats_.timed_out = timed_out;
    }
  }
  if (log_summary) {
    const int64_t ms = duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (timed_out == 0) {
      if (total > 0) {
        logger_.Debug("會話超時檢查完成（無超時）", {{"device_count", devices},
                                                     {"total_sessions", total},
                                                     {"timed_out_sessions", timed_out},
                                                     {"check_duration_ms", ms},
                                                     {"timeout_rate", 0.0}});
      } else {
        logger_.Debug("會話超時檢查完成（無超時）", {{"device_count", devices},
                                                     {"total_sessions", total},
                                                     {"timed_out_sessions", timed_out},
                                                     {"check_duration_ms", ms}});
      }
    } else if (total > 0) {
      // The rate divides by `total`, so when no session is left the branch below logs the same
      // line without it.
      logger_.Info("會話超時檢查完成", {{"device_count", devices},
                                        {"total_sessions", total},
                                        {"timed_out_sessions", timed_out},
                                        {"check_duration_ms", ms},
                                        {"timeout_rate", static_cast<double>(timed_out) / total * 100}});
    } else {
      logger_.Info("會話超時檢查完成", {{"device_count", devices},
                                        {"total_sessions", total},
                                        {"timed_out_sessions", timed_out},
                                        {"check_duration_ms", ms}});
    }
  }
  // 7.
  if (timed_out > 0) {
    logger_.Info("檢測到超時會話，觸發立即持久化",
                 {{"timed_out_count", timed_out}, {"action", "trigger_immediate_persistence"}});
    // Persisting goes to a thread of its own, so this timer keeps its schedule, and the cache
    // locks were released above. Sessions that are queued during the two seconds are in place when
    // it starts.
    StartBackgroundPersist(seconds(2));
  }
}

int WifiSessionV3Service::ClearDeviceSessions(std::string_view device_uuid) {
  const std::string uuid(device_uuid);
  int n = 0;
  {
    std::unique_lock lk(cache_mu_);
    auto it = session_cache_.find(uuid);
    // An unknown device is no error: the result is 0, with nothing logged and no persist started.
    if (it == session_cache_.end()) return 0;
    const TimePoint now = Now();
    {
      std::unique_lock ak(it->second->mu);
      // Counts the records held, including those already ended, so the result may exceed the
      // number of ends recorded below.
      n = static_cast<int>(it->second->ActiveSessions.size());
      for (auto& [mac, s] : it->second->ActiveSessions) {
        // Such a session had its end recorded when it was marked, and a second entry would
        // duplicate it.
        if (s->SessionEnded) continue;
        recordSessionEnd(*s, now, kCloseDeviceDeleted);
        logger_.Debug("設備刪除時標記會話結束",
                      {{"device_uuid", uuid}, {"client_mac", maskMAC(mac)}, {"session_duration", now - s->StartTime}});
      }
      it->second->ActiveSessions.clear();
    }
    // Done after the inner block has released the AP's lock. If the map holds the last reference,
    // erasing destroys the AP along with that mutex, which must not be locked at that moment.
    session_cache_.erase(it);
  }
  logger_.Info("清理設備內存會話",
               {{"device_uuid", uuid}, {"cleared_sessions", n}, {"operation", "clear_device_sessions"}});
  // Without a delay the persist begins at once on its own thread, after cache_mu_ has been
  // released, so the caller does not wait for the database.
  StartBackgroundPersist(nanoseconds(0));
  return n;
}

}  // namespace qelvar::services
