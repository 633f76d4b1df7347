/*
 * Stores metric samples and one status record per device in an embedded key-value store, both with
 * a time to live. Writes turn entries into "metrics:" keys with JSON values and put them in sorted
 * batches; once a status is stored or cleared, a registered observer is told. Reads walk a key
 * prefix and filter by the time in the key or in the value, so the key layout built when writing
 * and the readers that split it must change together. A background thread reclaims value space
 * from construction until Close, which must stop it before the store underneath is closed.
 */
#include "internal/database/metrics_kv_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"
#include "platform/kv/store.h"

namespace qelvar::database {
namespace {

using logger::F;
using nlohmann::json;

constexpr size_t kChunkSize = 100;
constexpr size_t kLatestTypes = 10;
constexpr size_t kInterfaceScanLimit = 5000;
constexpr size_t kInterfaceScanLimitFound = 3000;

int64_t UnixSeconds(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The metric types whose samples with a sample key take the keyed form.
bool KeyedType(std::string_view type) {
  return type == "traffic_rx" || type == "traffic_tx" || type.starts_with("wireless_");
}

// For other types the entry's key is left out of the store key and survives just in the JSON
// value.
bool KeyedForm(const MetricsEntry& e) { return !e.Key.empty() && KeyedType(e.MetricType); }

// The closing colon keeps device "ab" from matching the keys of device "abc".
std::string DevicePrefix(std::string_view device_uuid) { return fmt::format("metrics:{}:", device_uuid); }

// Empty parts are kept: "a::b" gives "a", "", "b", and an empty text gives one empty part. The
// parts are views into `s`, so its text must outlive them.
std::vector<std::string_view> SplitColon(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(':', start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// The time of a sample key as the chart scan reads it: the fifth part when
// `keyed` (at least five parts), else the last (at least four parts); empty
// when the key has too few parts. Scans the key once, allocating nothing.
std::string_view SampleTimePart(std::string_view k, bool keyed) {
  // With `keyed`, "metrics:d:traffic_rx:eth0:1700" has four colons and yields "1700". Without it,
  // "metrics:d:cpu:1700" has three and yields the text after the last one.
  size_t colons = 0;
  size_t fourth = std::string_view::npos;  // the colon before the fifth part
  size_t fifth = std::string_view::npos;   // the colon after it
  size_t last = std::string_view::npos;
  for (size_t i = k.find(':'); i != std::string_view::npos; i = k.find(':', i + 1)) {
    ++colons;
    if (colons == 4) fourth = i;
    if (colons == 5) fifth = i;
    last = i;
  }
  if (keyed) {
    if (colons < 4) return {};
    // A key with more than five parts is cut at the fifth colon; with exactly five, the rest of
    // the text is the part.
    return fifth == std::string_view::npos ? k.substr(fourth + 1) : k.substr(fourth + 1, fifth - fourth - 1);
  }
  if (colons < 3) return {};
  return k.substr(last + 1);
}

bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first character it cannot use, so the end check is what rejects "12a".
  // A number too large for int64 fails through `ec`.
  return ec == std::errc() && ptr == s.data() + s.size();
}

// The whole text as a floating-point number (strconv.ParseFloat's reading).
bool ParseWholeDouble(std::string_view s, double& out) {
  if (s.empty()) return false;
  // strtod needs a terminating zero, which a string_view does not promise, hence the copy.
  const std::string text(s);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
  // make a good number fail.
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno != ERANGE;
}

// The samples of one batch share their time: its text is made once.
struct TimeText {
  core::TimePoint t{};
  std::string text;
  const std::string& For(core::TimePoint at) {
    // The empty text marks that nothing has been formatted yet. Without that test, a first sample
    // whose time equals the default `t` would get an empty text.
    if (text.empty() || at != t) {
      t = at;
      text = FormatSampleTime(at);
    }
    return text;
  }
};

std::string EncodeEntry(const MetricsEntry& e, TimeText& time) {
  std::string out;
  out.reserve(160);
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("device_uuid").String(e.DeviceUUID);
  w.Key("metric_type").String(e.MetricType);
  w.Key("key").String(e.Key);
  w.Key("value").Number(e.Value);
  w.Key("timestamp").String(time.For(e.Timestamp));
  w.EndObject();
  return out;
}

// Members that are absent keep their defaults, and a text member of the wrong type is ignored. A
// "value" that is no number or a "timestamp" that does not parse rejects the record, since callers
// filter and chart by them.
std::optional<MetricsEntry> DecodeEntry(std::string_view value) {
  json j = core::ParseJsonOrDiscarded(value);
  if (!j.is_object()) return std::nullopt;
  MetricsEntry e;
  try {
    if (auto it = j.find("device_uuid"); it != j.end() && it->is_string()) e.DeviceUUID = it->get<std::string>();
    if (auto it = j.find("metric_type"); it != j.end() && it->is_string()) e.MetricType = it->get<std::string>();
    if (auto it = j.find("key"); it != j.end() && it->is_string()) e.Key = it->get<std::string>();
    if (auto it = j.find("value"); it != j.end()) {
      if (!it->is_number()) return std::nullopt;
      e.Value = it->get<double>();
    }
    if (auto it = j.find("timestamp"); it != j.end()) {
      if (!it->is_string()) return std::nullopt;
      auto t = core::ParseTime(core::kRFC3339Nano, it->get<std::string>());
      if (!t) return std::nullopt;
      e.Timestamp = *t;
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return e;
}

// The "value" member of a stored sample, when it is a number.
std::optional<double> SampleValue(std::string_view value) {
  json j = core::ParseJsonOrDiscarded(value);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("value");
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A point's value from its stored text: the whole text as a number, else the
// number in its member "value"; false when it has neither.
bool PointValue(std::string_view text, double& v) {
  // Stored samples are JSON objects, whose "{" makes the number reading fail at once, so they go
  // on to SampleValue. A bare "42.5" is accepted without any JSON parsing.
  if (ParseWholeDouble(text, v)) return true;
  auto sv = SampleValue(text);
  if (!sv) return false;
  v = *sv;
  return true;
}

}  // namespace

// ---- time texts --------------------------------------------------------------

std::string FormatStatusTime(core::TimePoint t) { return core::FormatTime(t, core::kRFC3339); }
std::string FormatSampleTime(core::TimePoint t) { return core::FormatTime(t, core::kRFC3339Nano); }
std::string FormatStatusLastSeen(core::TimePoint t) { return FormatSampleTime(t); }
std::string FormatUTCText(core::TimePoint t) { return core::FormatTime(t, core::kDateTime, true); }
std::string FormatWallClockText(core::TimePoint t) {
  // The offset is added before formatting and ParseWallClockText takes it off again, so both must
  // use the same constant for a text to come back as the same instant.
  return core::FormatTime(t + kWallClockOffset, core::kDateTime, true);
}

core::Result<core::TimePoint> ParseWallClockText(std::string_view text) {
  // The layout takes an optional fraction after the seconds and nothing else.
  auto t = core::ParseTime(core::kDateTime, text);
  if (!t) return core::Fail(t.error());
  return *t - kWallClockOffset;
}

// Brings the text to one shape and then tries the layouts in turn: "2024-01-02T03:04:05Z" becomes
// "2024-01-02 03:04:05", which the second layout accepts.
core::Result<core::TimePoint> ParseSQLiteDateTime(std::string_view text) {
  std::string s(text);
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  // Index 10 is the character right after a ten-character date; the size test keeps a bare date
  // from being read past its end.
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  static constexpr std::string_view kLayouts[] = {"2006-01-02 15:04:05-07:00", "2006-01-02 15:04:05",
                                                  "2006-01-02 15:04", "2006-01-02"};
  core::Error last("empty date-time text");
  for (std::string_view layout : kLayouts) {
    auto t = core::ParseTime(layout, s);
    if (t) return *t;
    // When no layout fits, the caller gets the error of the last one tried, the date-only layout.
    last = t.error();
  }
  return core::Fail(last);
}

// ---- the store -----------------------------------------------------------------

std::string MetricsKVStore::SampleKey(const MetricsEntry& e) {
  // Whole seconds are the finest step of a key: two samples with the same device, type and key
  // part at 10.2 s and 10.9 s share one key, and the later write replaces the earlier.
  const int64_t secs = UnixSeconds(e.Timestamp);
  if (KeyedForm(e)) return fmt::format("metrics:{}:{}:{}:{}", e.DeviceUUID, e.MetricType, e.Key, secs);
  return fmt::format("metrics:{}:{}:{}", e.DeviceUUID, e.MetricType, secs);
}

std::string MetricsKVStore::StatusKey(std::string_view device_uuid) { return fmt::format("status:{}", device_uuid); }

// Devices are spread over a fixed number of mutexes by hash, so two devices can share one. A
// caller holding the mutex of one device must not lock that of another, as it may be the same
// mutex.
std::mutex& MetricsKVStore::StatusRecordMu(std::string_view device_uuid) {
  return statusRecordMu_[std::hash<std::string_view>{}(device_uuid) % kStatusRecordStripes];
}

core::Result<std::unique_ptr<MetricsKVStore>> MetricsKVStore::Open(const std::string& data_dir, logger::Logger log,
                                                                   MetricsKVStoreOptions options) {
  const std::string dir = (std::filesystem::path(data_dir) / "metrics").string();
  kv::Options kvo;
  kvo.name = "metrics";
  // An unset clock leaves the default of kv::Options in place; expiry then runs on that.
  if (options.clock) kvo.clock = options.clock;
  kvo.max_batch_bytes = options.max_batch_bytes;
  auto db = kv::Store::Open(dir, kvo);
  if (!db) return core::Fail(core::Wrap(db.error(), fmt::format("failed to open metrics store at {}", dir)));
  std::unique_ptr<MetricsKVStore> store(new MetricsKVStore(std::move(*db), std::move(log), std::move(options)));
  store->logger_.Info("Metrics KV store initialized", {F("path", dir)});
  return store;
}

MetricsKVStore::MetricsKVStore(std::unique_ptr<kv::Store> db, logger::Logger log, MetricsKVStoreOptions options)
    : db_(std::move(db)), logger_(std::move(log)), options_(std::move(options)) {
  // Started in the body, after the members it uses have been initialised. The thread holds `this`,
  // so the object must stay at one address while it runs.
  gc_task_ = std::jthread([this](std::stop_token stop) { runGC(stop); });
}

// Harmless after an explicit Close, which returns at once the second time. The status is dropped
// because a destructor has no way to hand it on.
MetricsKVStore::~MetricsKVStore() { (void)Close(); }

bool MetricsKVStore::Closed() const {
  std::shared_lock lk(mu_);
  return closed_;
}

// Waits first and collects afterwards, so nothing is collected until one full interval has passed.
// Each wait is followed by one collection call, and a failure is logged and tried again after the
// next interval.
void MetricsKVStore::runGC(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lk(gc_mu_);
      // Wakes early only for the stop signal.
      gc_cv_.wait_for(lk, stop, options_.gc_interval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (Closed()) return;
    auto st = db_->CollectValueGarbage(0.5);
    if (st) {
      logger_.Debug("Metrics KV value log garbage collected");
    } else if (!core::Is(st.error(), kv::kNothingToCollect)) {
      logger_.Warn("Metrics KV value log garbage collection failed");
    }
  }
}

// An empty list succeeds even on a closed store, because the closed check sits in writeChunks.
core::Status MetricsKVStore::WriteMetrics(const std::vector<MetricsEntry>& entries) {
  if (entries.empty()) return core::Ok();
  return writeChunks(entries, {}, {});
}

core::Status MetricsKVStore::WriteReport(std::string_view device_uuid, std::string_view status_json,
                                         const std::vector<MetricsEntry>& entries) {
  auto st = writeChunks(entries, StatusKey(device_uuid), status_json);
  // Reached when all chunks have been stored; an error in any of them leaves the observer
  // uncalled.
  if (st) notifyStatus(device_uuid, nullptr, status_json);
  return st;
}

void MetricsKVStore::SetStatusObserver(StatusObserver observer) {
  // The exclusive lock waits for running notifications, so once this returns the previous observer
  // is no longer being called.
  std::unique_lock lk(observerMu_);
  statusObserver_ = std::move(observer);
}

// Takes the record either parsed or as text, so a caller that already has the document saves a
// second parse. With neither, as after a clearing, or when the record is no JSON object, the
// observer gets a null pointer. It runs under the shared lock, so it must not call
// SetStatusObserver, which would wait for that same lock.
void MetricsKVStore::notifyStatus(std::string_view device_uuid, const json* parsed, std::string_view text) const {
  std::shared_lock lk(observerMu_);
  if (!statusObserver_) return;
  // The record was just put with kStatusTTL on the store's clock.
  const core::TimePoint now = options_.clock ? options_.clock() : core::Now();
  const int64_t expires_at = UnixSeconds(now) + std::chrono::duration_cast<std::chrono::seconds>(kStatusTTL).count();
  if (parsed == nullptr && !text.empty()) {
    const json record = core::ParseJsonOrDiscarded(text);
    // `record` lives until this branch ends; an observer that wants to keep it must copy it.
    statusObserver_(device_uuid, record.is_object() ? &record : nullptr, expires_at);
    return;
  }
  statusObserver_(device_uuid, parsed != nullptr && parsed->is_object() ? parsed : nullptr, expires_at);
}

core::Status MetricsKVStore::ForEachStatusRecord(
    const std::function<void(std::string_view device_uuid, const json& record, int64_t expires_at)>& fn) const {
  constexpr std::string_view kPrefix = "status:";
  kv::Iterator it = db_->Scan(kPrefix);
  for (; it.Valid(); it.Next()) {
    const json record = core::ParseJsonOrDiscarded(it.value());
    // Text that does not parse to an object is passed over, so one bad record does not stop the
    // walk.
    if (!record.is_object()) continue;
    // An expiry of 0 tells `fn` that the iterator reports none. The record is local to this turn
    // of the loop and must be copied to be kept.
    fn(it.key().substr(kPrefix.size()), record, it.ExpiresAt().value_or(0));
  }
  return it.status();
}

core::Status MetricsKVStore::writeChunks(const std::vector<MetricsEntry>& entries, std::string_view status_key,
                                         std::string_view status_json) {
  if (Closed()) return core::Fail(kMetricsStoreClosed);
  // The status record, when there is one, rides in the first chunk.
  size_t i = 0;
  // The body runs at least once, so a status without samples is still written. With 250 entries
  // the batches hold 100, 100 and 50; chunks already written stay stored when a later one fails.
  do {
    const size_t n = std::min(kChunkSize, entries.size() - i);
    if (auto st = writeBatch(entries.data() + i, n, i == 0 ? status_key : std::string_view(), status_json); !st) {
      logger_.Error("Failed to write metrics batch");
      return st;
    }
    i += n;
  } while (i < entries.size());
  return core::Ok();
}

// Encodes the samples first, which gives the space the batch needs, then puts the status record
// and the samples. It normally ends in one commit; a batch that fills up is committed midway, so
// the group is then not atomic.
core::Status MetricsKVStore::writeBatch(const MetricsEntry* entries, size_t count, std::string_view status_key,
                                        std::string_view status_json) {
  TimeText time;
  // The samples go in in key order (a key given twice keeps its last value):
  // a report's keys are neighbours, and each finds its place next to the last.
  std::vector<std::pair<std::string, std::string>> records;
  records.reserve(count);
  size_t room = 0;  // what the batch takes
  for (size_t i = 0; i < count; ++i) {
    const MetricsEntry& e = entries[i];
    if (!std::isfinite(e.Value)) continue;  // cannot be encoded as JSON
    const auto& [key, value] = records.emplace_back(SampleKey(e), EncodeEntry(e, time));
    room += key.size() + value.size() + kv::Store::kPutOverhead;
  }
  // The sort must be stable: samples with equal keys stay in the order they were given, so the
  // last one is put last and wins.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!status_key.empty()) room += status_key.size() + status_json.size() + kv::Store::kPutOverhead;
  kv::WriteBatch batch = db_->NewWriteBatch(room);
  size_t pending = 0;  // samples in the batch
  bool status_pending = false;
  auto commit = [&]() -> core::Status {
    if (pending == 0 && !status_pending) return core::Ok();
    if (auto st = db_->Write(batch); !st) return st;
    // The callback gets the number of samples put, without the status record. Samples that share a
    // key are counted separately.
    if (options_.on_sample_commit && pending > 0) options_.on_sample_commit(pending);
    pending = 0;
    status_pending = false;
    return core::Ok();
  };
  if (!status_key.empty()) {
    if (auto st = batch.Put(status_key, status_json, kStatusTTL); !st) return st;
    status_pending = true;
  }
  for (const auto& [key, value] : records) {
    auto st = batch.Put(key, value, kSampleTTL);
    // A full batch is committed and the same sample is tried once more. If nothing was pending, a
    // commit could not make room, so the error goes to the caller.
    if (!st && core::Is(st.error(), kv::kTooLarge) && (pending > 0 || status_pending)) {
      if (auto c = commit(); !c) return c;
      st = batch.Put(key, value, kSampleTTL);
    }
    if (!st) return st;
    ++pending;
  }
  // Writes what the loop left over; with nothing pending it does no write and succeeds.
  return commit();
}

// Walks all samples of the device and compares the time in the JSON value, which is finer than the
// seconds in the key. Both bounds are exclusive. The result is in key order, grouped by metric
// type, not sorted by time overall.
core::Result<std::vector<MetricsEntry>> MetricsKVStore::QueryMetrics(std::string_view device_uuid, core::TimePoint from,
                                                                     core::TimePoint to) const {
  std::vector<MetricsEntry> out;
  kv::Snapshot snap = db_->GetSnapshot();
  kv::Iterator it = snap.Scan(DevicePrefix(device_uuid));
  for (; it.Valid(); it.Next()) {
    auto e = DecodeEntry(it.value());
    if (!e) continue;
    if (e->Timestamp > from && e->Timestamp < to) out.push_back(std::move(*e));
  }
  if (auto st = it.status(); !st) return core::Fail(st.error());
  return out;
}

core::Result<std::map<std::string, MetricsEntry>> MetricsKVStore::QueryLatestMetrics(
    std::string_view device_uuid) const {
  std::map<std::string, MetricsEntry> out;
  kv::Snapshot snap = db_->GetSnapshot();
  kv::Iterator it = snap.Scan(DevicePrefix(device_uuid), {.reverse = true});
  // The walk runs backwards through the keys, so of more than ten types those whose names sort
  // first are left out. Within a keyed type, the sample kept comes from the key name that sorts
  // last.
  for (; it.Valid() && out.size() < kLatestTypes; it.Next()) {
    auto e = DecodeEntry(it.value());
    if (!e) continue;
    out.emplace(e->MetricType, std::move(*e));  // the first met of a type stays
  }
  if (auto st = it.status(); !st) return core::Fail(st.error());
  return out;
}

core::Status MetricsKVStore::WriteMonitoringStatus(std::string_view device_uuid, const json& status) {
  if (Closed()) return core::Fail(kMetricsStoreClosed);
  std::string value;
  try {
    value = core::ToJson(status);
  } catch (const std::exception& e) {
    return core::Failf("failed to marshal status: {}", e.what());
  }
  if (auto st = db_->Put(StatusKey(device_uuid), value, kStatusTTL); !st) return st;
  notifyStatus(device_uuid, &status, {});
  return core::Ok();
}

// The text is stored unparsed. If it is no JSON object, the write still succeeds, the observer
// gets a null record, and GetMonitoringStatus later returns a decoding error.
core::Status MetricsKVStore::WriteMonitoringStatusText(std::string_view device_uuid, std::string_view status_json) {
  if (Closed()) return core::Fail(kMetricsStoreClosed);
  if (auto st = db_->Put(StatusKey(device_uuid), status_json, kStatusTTL); !st) return st;
  notifyStatus(device_uuid, nullptr, status_json);
  return core::Ok();
}

core::Result<std::optional<std::string>> MetricsKVStore::GetMonitoringStatusText(std::string_view device_uuid) const {
  // One key: a plain read, without a snapshot (which every report would
  // otherwise take and give back under the store's own lock).
  auto value = db_->Get(StatusKey(device_uuid));
  if (!value) {
    // A missing record is a normal answer, given as an empty optional; other read errors are
    // passed on as failures.
    if (core::Is(value.error(), kv::kNotFound)) return std::optional<std::string>();
    return core::Fail(value.error());
  }
  return std::optional<std::string>(std::move(*value));
}

// There are three outcomes to tell apart: an error for a failed read or a record that is no
// object, an empty optional for no record, and the parsed object.
core::Result<std::optional<json>> MetricsKVStore::GetMonitoringStatus(std::string_view device_uuid) const {
  auto value = GetMonitoringStatusText(device_uuid);
  if (!value) return core::Fail(value.error());
  if (!value->has_value()) return std::optional<json>();
  json j = core::ParseJsonOrDiscarded(**value);
  if (!j.is_object()) return core::Failf("failed to decode status record of {}", device_uuid);
  return std::optional<json>(std::move(j));
}

// Both time bounds are inclusive and are compared with the seconds in the key. An empty `key` on a
// keyed type merges the samples of all its keys, so several points may share one time.
core::Result<std::vector<TimeSeriesPoint>> MetricsKVStore::GetMetricTimeSeriesWithKey(std::string_view device_uuid,
                                                                                      std::string_view metric_type,
                                                                                      std::string_view key,
                                                                                      int64_t from, int64_t to) const {
  const std::string prefix = key.empty() ? fmt::format("metrics:{}:{}:", device_uuid, metric_type)
                                         : fmt::format("metrics:{}:{}:{}:", device_uuid, metric_type, key);
  std::vector<TimeSeriesPoint> points;
  kv::Snapshot snap = db_->GetSnapshot();
  // The fast path needs 0 <= from <= to: a minus sign would break the ordering by digit count, and
  // the casts below go to unsigned. Other cases, including an empty range, take the full prefix
  // scan further down.
  if (key.empty() && !KeyedType(metric_type) && device_uuid.find(':') == std::string_view::npos &&
      metric_type.find(':') == std::string_view::npos && from >= 0 && from <= to) {
    // A keyless type has only keys "<prefix><unix seconds>" (SampleKey's
    // decimal, without leading zeros), and those of one digit count sort as
    // their numbers do: one bounded range per digit count of [from, to]
    // holds exactly the points, already in time order.
    const auto lowest = static_cast<uint64_t>(from), highest = static_cast<uint64_t>(to);
    std::string lower = prefix, upper = prefix;
    // The least and the greatest number of `digits` digits.
    uint64_t least = 0, most = 9;
    // For from = 95 and to = 1200, one digit gives lo 95 and hi 9 and is skipped; then come 95 to
    // 99, 100 to 999 and 1000 to 1200, and least = 10000 ends the loop. The greatest int64 has 19
    // digits, and the next `least`, 10^19, still fits in uint64, so the loop ends there too.
    for (size_t digits = 1; least <= highest; ++digits, least = least == 0 ? 10 : least * 10, most = most * 10 + 9) {
      const uint64_t lo = std::max(lowest, least), hi = std::min(highest, most);
      if (lo > hi) continue;
      lower.resize(prefix.size());
      fmt::format_to(std::back_inserter(lower), "{}", lo);
      upper.resize(prefix.size());
      fmt::format_to(std::back_inserter(upper), "{}", hi);
      upper.push_back('\0');  // the bound is exclusive: the key of `hi` itself is in
      kv::Iterator it = snap.ScanRange(lower, upper);
      for (; it.Valid(); it.Next()) {
        // Between two keys of this digit count sort the longer ones that
        // begin alike: each is read in the range of its own count.
        const std::string_view part = it.key().substr(prefix.size());
        // In the range 95 to 99 the key ending in "950" also turns up, as it sorts between them.
        // Without this test it would be added here and again among the three-digit keys.
        if (part.size() != digits) continue;
        int64_t t = 0;
        if (!ParseInt64(part, t) || t < from || t > to) continue;
        double v = 0;
        if (!PointValue(it.value(), v)) continue;
        points.push_back({t, v});
      }
      if (auto st = it.status(); !st) return core::Fail(st.error());
    }
    // No sort is needed: the ranges are read in rising digit count, and keys inside one range rise
    // with their numbers.
    return points;
  }
  kv::Iterator it = snap.Scan(prefix);
  for (; it.Valid(); it.Next()) {
    int64_t t = 0;
    if (!ParseInt64(SampleTimePart(it.key(), !key.empty()), t) || t < from || t > to) continue;
    double v = 0;
    if (!PointValue(it.value(), v)) continue;
    points.push_back({t, v});
  }
  if (auto st = it.status(); !st) return core::Fail(st.error());
  // Key order is not time order here: samples are grouped by key name first, and as text "1000"
  // comes before "999". Points with equal times come out in no fixed order.
  std::sort(points.begin(), points.end(),
            [](const TimeSeriesPoint& a, const TimeSeriesPoint& b) { return a.Timestamp < b.Timestamp; });
  return points;
}

// Jumps from one key name to the next instead of walking all samples. From
// "metrics:d:traffic_rx:eth0:1700" it takes "eth0" and seeks to "metrics:d:traffic_rx:eth0;",
// which lies past the samples of eth0.
core::Result<std::vector<std::string>> MetricsKVStore::SampleKeys(std::string_view device_uuid,
                                                                  std::string_view metric_type) const {
  const std::string prefix = fmt::format("metrics:{}:{}:", device_uuid, metric_type);
  std::vector<std::string> out;
  kv::Snapshot snap = db_->GetSnapshot();
  kv::Iterator it = snap.Scan(prefix);
  while (it.Valid()) {
    const std::string_view rest = it.key().substr(prefix.size());
    // Splitting at the last colon lets a name contain colons itself: "wlan0:5g:1700" gives
    // "wlan0:5g".
    const size_t last = rest.rfind(':');
    if (last == std::string_view::npos || last == 0) {
      it.Next();
      continue;
    }
    std::string name(rest.substr(0, last));
    // Every sample of this key sorts before "<key>;" (';' follows ':').
    const std::string after = prefix + name + ";";
    // The name is moved away here, so the seek target has to be built from it first.
    out.push_back(std::move(name));
    it.Seek(after);
  }
  if (auto st = it.status(); !st) return core::Fail(st.error());
  return out;
}

core::Result<std::vector<TimeSeriesPoint>> MetricsKVStore::GetMetricTimeSeries(std::string_view device_uuid,
                                                                               std::string_view metric_type,
                                                                               int64_t from, int64_t to) const {
  return GetMetricTimeSeriesWithKey(device_uuid, metric_type, "", from, to);
}

// Answers from a per-device cache while the entry is younger than cacheTTL_, else runs the full
// query. Callers that miss at the same time each run the query, and the last one to finish leaves
// its result in the cache.
core::Result<std::vector<json>> MetricsKVStore::GetWirelessPerformance(std::string_view device_uuid) {
  const core::TimePoint now = core::Now();
  {
    std::shared_lock lk(wirelessCacheMu_);
    if (auto it = wirelessCache_.find(device_uuid); it != wirelessCache_.end()) {
      const auto age = now - it->second.Timestamp;
      if (age < cacheTTL_) {
        logger_.Debug("無線數據緩存命中",
                      {F("device_uuid", device_uuid),
                       F("cache_age_ms",
                         static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count()))});
        // Returns a copy made under the shared lock, so the caller's data does not depend on the
        // cache entry.
        return *it->second.Data;
      }
    }
  }
  const auto start = std::chrono::steady_clock::now();
  auto records = getWirelessPerformanceOriginal(device_uuid);
  // Errors and empty results are not cached, so the next call asks the store again.
  if (records && !records->empty()) {
    auto shared = std::make_shared<const std::vector<json>>(*records);
    {
      std::unique_lock lk(wirelessCacheMu_);
      // Stamped after the query, so a slow query does not use up part of the entry's lifetime.
      wirelessCache_[std::string(device_uuid)] = WirelessDataCache{std::move(shared), core::Now()};
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    logger_.Debug("Wireless performance query completed",
                  {F("device_uuid", device_uuid), F("interfaces_count", static_cast<int64_t>(records->size())),
                   F("query_duration_ms", static_cast<int64_t>(ms))});
  }
  return records;
}

core::Result<std::vector<std::string>> MetricsKVStore::getUniqueWirelessInterfaces(std::string_view device_uuid) const {
  std::set<std::string> found;
  kv::Snapshot snap = db_->GetSnapshot();
  kv::Iterator it = snap.Scan(fmt::format("metrics:{}:wireless_channel:", device_uuid), {.reverse = true});
  size_t seen = 0;
  for (; it.Valid(); it.Next()) {
    ++seen;
    const auto parts = SplitColon(it.key());
    // "metrics:d:wireless_channel:wlan0:5g:1700" gives "wlan0:5g". The positions hold for a device
    // id without a colon; one with a colon would shift the parts.
    if (parts.size() >= 5) found.insert(fmt::format("{}:{}", parts[3], parts[4]));
    // Bounds the walk on devices with a long history: it stops at 3000 keys once something has
    // been found, else at 5000. An interface whose keys lie beyond that point is not listed.
    if (seen >= kInterfaceScanLimit || (seen >= kInterfaceScanLimitFound && !found.empty())) break;
  }
  if (auto st = it.status(); !st) return core::Fail(st.error());
  return std::vector<std::string>(found.begin(), found.end());
}

// Builds one record per interface and band, taking for each member the sample whose key sorts last
// under that prefix, which is the newest while the times have equal digit counts. A member without
// a usable sample is left out of the record.
core::Result<std::vector<json>> MetricsKVStore::getWirelessPerformanceOriginal(std::string_view device_uuid) const {
  auto interfaces = getUniqueWirelessInterfaces(device_uuid);
  if (!interfaces) return core::Fail(interfaces.error());
  std::vector<json> records;
  if (interfaces->empty()) return records;

  struct Member {
    std::string_view type;
    std::string_view member;
    enum Kind { kDouble, kInt } kind;
  };
  static constexpr Member kMembers[] = {
      {"wireless_tx_per", "tx_per", Member::kDouble},      {"wireless_rx_per", "rx_per", Member::kDouble},
      {"wireless_pbur", "pbur", Member::kDouble},          {"wireless_channel", "channel", Member::kInt},
      {"wireless_tx_success", "tx_success", Member::kInt}, {"wireless_tx_fail", "tx_fail", Member::kInt},
      {"wireless_rx_success", "rx_success", Member::kInt}, {"wireless_rx_crc_error", "rx_crc_error", Member::kInt},
  };

  // One snapshot serves all members, so writes that land during the loop do not mix into the
  // records. The interface list comes from an earlier snapshot of its own.
  kv::Snapshot snap = db_->GetSnapshot();
  for (const std::string& text : *interfaces) {
    const auto parts = SplitColon(text);
    if (parts.size() != 2) continue;
    json rec = json::object();
    rec["interface"] = std::string(parts[0]);
    rec["device_uuid"] = std::string(device_uuid);
    rec["band"] = std::string(parts[1]);
    // These three stay 0 in the result: no entry of kMembers fills them.
    rec["rx_resource_drop"] = int64_t{0};
    rec["current_bw_tx"] = int64_t{0};
    rec["other_bw_tx"] = int64_t{0};
    for (const Member& m : kMembers) {
      kv::Iterator it =
          snap.Scan(fmt::format("metrics:{}:{}:{}:{}:", device_uuid, m.type, parts[0], parts[1]), {.reverse = true});
      if (!it.Valid()) continue;
      auto v = SampleValue(it.value());
      if (!v) continue;
      if (m.kind == Member::kDouble) {
        rec[std::string(m.member)] = *v;
      } else {
        // Counts are stored as doubles; the fraction is cut off, so 36.9 becomes 36.
        rec[std::string(m.member)] = static_cast<int64_t>(std::trunc(*v));
      }
    }
    records.push_back(std::move(rec));
  }
  return records;
}

core::Status MetricsKVStore::ClearDeviceData(std::string_view device_uuid) {
  if (Closed()) return core::Fail("store is closed");
  const std::string prefix = DevicePrefix(device_uuid);
  // Counted for the log line below; the deletion itself works by prefix and does not depend on it.
  int64_t metric_keys = 0;
  {
    kv::Iterator it = db_->Scan(prefix);
    for (; it.Valid(); it.Next()) ++metric_keys;
    if (auto st = it.status(); !st) return core::Fail(core::Wrap(st.error(), "failed to scan metrics keys"));
  }
  // One range deletion and one key: a few bytes whatever the device holds, so
  // the transaction never reaches the byte cap and the clearing is all or nothing.
  kv::WriteBatch batch = db_->NewWriteBatch();
  if (auto st = batch.DeletePrefix(prefix); !st) {
    return core::Failf("failed to delete metrics key {}: {}", prefix, st.error().What());
  }
  const std::string status_key = StatusKey(device_uuid);
  if (auto st = batch.Delete(status_key); !st) {
    return core::Failf("failed to delete status key {}: {}", status_key, st.error().What());
  }
  if (auto st = db_->Write(batch); !st) {
    return core::Failf("failed to commit clearing of device data: {}", st.error().What());
  }
  // Passing neither document nor text gives the observer a null record, its sign that there is no
  // status to use.
  notifyStatus(device_uuid, nullptr, {});
  logger_.Info("Device data cleared from metrics KV store",
               {F("device_uuid", device_uuid), F("deleted_keys", metric_keys + 1)});
  return core::Ok();
}

std::map<std::string, int64_t> MetricsKVStore::GetStats() const {
  const kv::Sizes s = db_->GetSizes();
  return {{"lsm_size", static_cast<int64_t>(s.lsm_bytes)},
          {"vlog_size", static_cast<int64_t>(s.vlog_bytes)},
          {"total_size", static_cast<int64_t>(s.lsm_bytes + s.vlog_bytes)}};
}

core::Status MetricsKVStore::Close() {
  {
    std::unique_lock lk(mu_);
    if (closed_) return core::Ok();
    // Set before the shutdown work, so that later writes are refused. A second caller returns Ok
    // at once, possibly while the first is still closing.
    closed_ = true;
  }
  // Runs after mu_ has been released: the collector takes that lock in Closed(), so joining while
  // holding it could deadlock. The stop request wakes the collector from its wait, and the join
  // makes sure no collection is running when db_ is closed.
  gc_task_.request_stop();
  if (gc_task_.joinable()) gc_task_.join();
  auto st = db_->Close();
  logger_.Info("Metrics KV store closed");
  return st;
}

}  // namespace qelvar::database
