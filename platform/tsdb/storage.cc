#include "platform/tsdb/storage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/core/timer.h"
#include "platform/kv/store.h"

namespace qelvar::tsdb {
namespace {

// Big-endian, appended in one call: a push_back a byte checked the capacity
// eight times, and a report's block is made of thousands of these.
void PutU32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  out.append(b, sizeof b);
}

void PutU64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (56 - 8 * i)) & 0xFF);
  out.append(b, sizeof b);
}

uint64_t GetU64(std::string_view s, size_t pos) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  return v;
}

// Signed numbers with the sign bit flipped sort byte by byte in numeric order.
void PutOrdered(std::string& out, int64_t v) { PutU64(out, static_cast<uint64_t>(v) ^ (uint64_t{1} << 63)); }
int64_t GetOrdered(std::string_view s, size_t pos) {
  return static_cast<int64_t>(GetU64(s, pos) ^ (uint64_t{1} << 63));
}

void PutText(std::string& out, std::string_view text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// `labels`: a range of (name, value) pairs or Labels.
template <typename Range>
void AppendSeriesKey(std::string& key, std::string_view metric, const Range& labels) {
  PutText(key, metric);
  PutU32(key, static_cast<uint32_t>(std::size(labels)));
  for (const auto& l : labels) {
    if constexpr (std::is_same_v<std::decay_t<decltype(l)>, Label>) {
      PutText(key, l.name);
      PutText(key, l.value);
    } else {
      PutText(key, l.first);
      PutText(key, l.second);
    }
  }
}

std::string SeriesKey(const std::string& metric, const std::vector<Label>& labels) {
  std::string key;
  AppendSeriesKey(key, metric, labels);
  return key;
}

std::string PartitionKey(int64_t partition) {
  std::string key;
  PutOrdered(key, partition);
  return key;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr size_t kPartitionBytes = 8;
constexpr size_t kSeriesIDBytes = 8;
constexpr size_t kSuffixBytes = 16;  // timestamp and sequence
constexpr size_t kPointKeyBytes = kPartitionBytes + kSeriesIDBytes + kSuffixBytes;
// The series id of block entries (series ids start at 1).
constexpr uint64_t kBlockID = 0;
// A block record: series id, timestamp, value; at most kBlockPoints a block.
constexpr size_t kBlockRecordBytes = 24;
constexpr size_t kBlockPoints = 4096;
// Series dictionary entries sort after every partition, so the retention's
// range delete never reaches them. An entry's value is the series id and the
// last partition the series has points in (entries of earlier versions hold
// the id alone); a series whose last partition has expired leaves the
// dictionary with it, so the names held in memory are those of the retention
// and not of every client that ever reported.
constexpr std::string_view kSeriesPrefix = "\xff\xff\xffseries:";
constexpr size_t kSeriesValueBytes = 16;

// Series names to ids: open addressing with linear probing. A slot keeps
// the name's hash, so a probe rarely reads a name's text, and the slots lie
// in one array instead of one allocation each (a lookup per point is the
// hottest part of an insert with hundreds of thousands of series).
class SeriesTable {
 public:
  static constexpr uint64_t kEmpty = 0;  // ids start at 1
  static constexpr uint64_t kErased = ~uint64_t{0};

  // A hint, from any thread without the table's lock: loads the slot where
  // a lookup of `hash` begins into the cache. A lookup per point misses it
  // otherwise, one after another; hinted for all the points of a call first,
  // those misses overlap.
  void Prefetch(size_t hash) const {
    const Slot* slots = view_.load(std::memory_order_relaxed);
    if (slots != nullptr) __builtin_prefetch(&slots[hash & view_mask_.load(std::memory_order_relaxed)]);
  }

  const uint64_t* Find(size_t hash, std::string_view key) const {
    const size_t at = SlotOf(hash, key);
    return at == kNone ? nullptr : &slots_[at].id;
  }

  // The id of `key` (nullptr when absent) and its last partition, which the
  // caller may move on.
  uint64_t* FindWithPartition(size_t hash, std::string_view key, int64_t*& partition) {
    const size_t at = SlotOf(hash, key);
    if (at == kNone) return nullptr;
    partition = &slots_[at].partition;
    return &slots_[at].id;
  }

  // `key` must not be in the table.
  void Insert(size_t hash, std::string key, uint64_t id, int64_t partition) {
    if ((filled_ + 1) * 10 > slots_.size() * 7) Grow();
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].id != kEmpty && slots_[i].id != kErased) i = (i + 1) & mask;
    if (slots_[i].id == kEmpty) ++filled_;
    slots_[i] = Slot{hash, id, partition, std::move(key)};
    ++live_;
  }

  // Removes every series whose last partition lies before `first_kept`,
  // appending their names to `gone`.
  void EraseExpired(int64_t first_kept, std::vector<std::string>& gone) {
    for (Slot& slot : slots_) {
      if (slot.id == kEmpty || slot.id == kErased || slot.partition >= first_kept) continue;
      gone.push_back(std::move(slot.key));
      slot.id = kErased;
      slot.key = std::string();
      --live_;
    }
    // Erased slots still fill the table until it grows; start it over when
    // most of it is erased, so an emptied table gives its memory back.
    if (!slots_.empty() && live_ * 4 < filled_) Rebuild(std::max<size_t>(1024, slots_.size() / 2));
  }

  size_t Size() const { return live_; }

  // Removes the key when it maps to `id`.
  void Erase(size_t hash, std::string_view key, uint64_t id) {
    const size_t at = SlotOf(hash, key);
    if (at == kNone || slots_[at].id != id) return;
    slots_[at].id = kErased;  // stays filled, so the probe chains through it hold
    slots_[at].key = std::string();
    --live_;
  }

 private:
  struct Slot {
    size_t hash = 0;
    uint64_t id = kEmpty;
    int64_t partition = 0;  // the last partition the series has points in
    std::string key;
  };

  static constexpr size_t kNone = ~size_t{0};

  size_t SlotOf(size_t hash, std::string_view key) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.id == kEmpty) return kNone;
      if (slot.id != kErased && slot.hash == hash && slot.key == key) return i;
    }
  }

  // Doubles the slots (or starts with 1024) and drops the erased ones.
  void Grow() { Rebuild(slots_.empty() ? 1024 : slots_.size()); }

  // At least `size` slots (a power of two), enough for the live ones; the
  // erased ones are dropped.
  void Rebuild(size_t size) {
    while ((live_ + 1) * 10 > size * 5) size *= 2;
    std::vector<Slot> old(size);
    old.swap(slots_);
    // A Prefetch that reads the old array still may: a hint reads nothing.
    view_mask_.store(size - 1, std::memory_order_relaxed);
    view_.store(slots_.data(), std::memory_order_relaxed);
    filled_ = live_ = 0;
    for (Slot& slot : old) {
      if (slot.id != kEmpty && slot.id != kErased) Insert(slot.hash, std::move(slot.key), slot.id, slot.partition);
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, or empty
  size_t filled_ = 0;        // live and erased slots
  size_t live_ = 0;
  // slots_'s array and size - 1, for Prefetch (which holds no lock).
  std::atomic<const Slot*> view_{nullptr};
  std::atomic<size_t> view_mask_{0};
};

}  // namespace

struct Storage::Impl {
  std::unique_ptr<kv::Store> store;
  Options options;
  std::atomic<uint64_t> sequence{0};
  core::TimerThread::TaskId sweep = 0;
  std::mutex close_mu;  // guards closed and sweep
  bool closed = false;
  // The series dictionary in memory, in shards by the series key's hash, so
  // that writers of different series rarely meet on one lock.
  struct SeriesShard {
    std::mutex mu;    // guards ids
    SeriesTable ids;  // series key -> short id
  };
  static constexpr size_t kSeriesShards = 16;
  std::array<SeriesShard, kSeriesShards> series_shards;
  std::atomic<uint64_t> next_series_id{1};

  static size_t HashOf(std::string_view series) { return std::hash<std::string_view>{}(series); }
  // The top bits pick the shard; the table probes from the low bits.
  SeriesShard& ShardOf(size_t hash) { return series_shards[(hash >> 59) % kSeriesShards]; }

  core::Status LoadSeries() {
    kv::Iterator it = store->Scan(kSeriesPrefix);
    uint64_t next = 1;
    // An entry without its last partition counts as written now: it leaves
    // one retention after this start at the earliest.
    const int64_t now = PartitionOf(options.clock().time_since_epoch().count());
    for (; it.Valid(); it.Next()) {
      const std::string_view value = it.value();
      if (value.size() != 8 && value.size() != kSeriesValueBytes) continue;
      const uint64_t id = GetU64(value, 0);
      if (id == 0 || id == SeriesTable::kErased) continue;
      const int64_t partition = value.size() == kSeriesValueBytes ? GetOrdered(value, 8) : now;
      const std::string_view series = it.key().substr(kSeriesPrefix.size());
      const size_t hash = HashOf(series);
      SeriesTable& ids = ShardOf(hash).ids;
      if (ids.Find(hash, series) == nullptr) ids.Insert(hash, std::string(series), id, partition);
      next = std::max(next, id + 1);
    }
    next_series_id = next;
    return it.status();
  }

  void PrefetchSeries(size_t hash) { ShardOf(hash).ids.Prefetch(hash); }

  // A series of one Insert call whose dictionary entry the call writes.
  struct SeriesUse {
    std::string series;
    uint64_t id;
    int64_t partition;          // the last partition it now has points in
    int64_t earlier_partition;  // before this call
    bool is_new;
  };

  // The short id of a series (`hash` its HashOf) with a point in `partition`.
  // A new series, or one whose last partition moves on, is appended to `used`:
  // the caller stores its dictionary entry with the points.
  uint64_t SeriesID(std::string_view series, size_t hash, int64_t partition, std::vector<SeriesUse>& used) {
    SeriesShard& shard = ShardOf(hash);
    std::lock_guard lk(shard.mu);
    int64_t* last = nullptr;
    if (const uint64_t* id = shard.ids.FindWithPartition(hash, series, last)) {
      if (partition > *last) {
        used.push_back(SeriesUse{std::string(series), *id, partition, *last, false});
        *last = partition;
      }
      return *id;
    }
    const uint64_t id = next_series_id.fetch_add(1);
    shard.ids.Insert(hash, std::string(series), id, partition);
    used.push_back(SeriesUse{std::string(series), id, partition, partition, true});
    return id;
  }

  // Undoes SeriesID for the entries whose dictionary entries were not stored:
  // new names are forgotten, moved partitions go back.
  void ForgetSeries(std::span<const SeriesUse> used) {
    for (const SeriesUse& u : used) {
      const size_t hash = HashOf(u.series);
      SeriesShard& shard = ShardOf(hash);
      std::lock_guard lk(shard.mu);
      if (u.is_new) {
        shard.ids.Erase(hash, u.series, u.id);
        continue;
      }
      int64_t* last = nullptr;
      const uint64_t* id = shard.ids.FindWithPartition(hash, u.series, last);
      if (id != nullptr && *id == u.id && *last == u.partition) *last = u.earlier_partition;
    }
  }

  size_t SeriesCount() {
    size_t n = 0;
    for (SeriesShard& shard : series_shards) {
      std::lock_guard lk(shard.mu);
      n += shard.ids.Size();
    }
    return n;
  }

  std::optional<uint64_t> FindSeries(const std::string& series) {
    const size_t hash = HashOf(series);
    SeriesShard& shard = ShardOf(hash);
    std::lock_guard lk(shard.mu);
    if (const uint64_t* id = shard.ids.Find(hash, series)) return *id;
    return std::nullopt;
  }

  int64_t PartitionOf(int64_t timestamp) const { return FloorDiv(timestamp, options.partition_duration.count()); }

  // The oldest partition that still lies (partly) within the retention.
  int64_t FirstKeptPartition() const {
    const int64_t now = options.clock().time_since_epoch().count();
    return PartitionOf(now - options.retention.count());
  }

  core::Status DropExpired() {
    const int64_t first_kept = FirstKeptPartition();
    if (auto st = DropExpiredSeries(first_kept); !st) return st;
    // Nothing to drop when the oldest key is already within the retention;
    // no range tombstone is written then.
    kv::Iterator oldest = store->Scan("");
    if (!oldest.Valid()) return oldest.status();
    // Only the dictionary left (it sorts last), or nothing expired yet.
    if (oldest.key().size() < kPartitionBytes || oldest.key().starts_with(kSeriesPrefix) ||
        GetOrdered(oldest.key(), 0) >= first_kept) {
      return core::Ok();
    }
    kv::WriteBatch batch = store->NewWriteBatch();
    if (auto st = batch.DeleteRange("", PartitionKey(first_kept)); !st) return st;
    return store->Write(batch);
  }

  // The names whose points have all expired leave memory and the dictionary.
  // A name that comes back later gets a new id (an id is never given twice).
  core::Status DropExpiredSeries(int64_t first_kept) {
    std::vector<std::string> gone;
    for (SeriesShard& shard : series_shards) {
      std::lock_guard lk(shard.mu);
      shard.ids.EraseExpired(first_kept, gone);
    }
    kv::WriteBatch batch = store->NewWriteBatch();
    std::string entry;
    for (const std::string& series : gone) {
      entry.assign(kSeriesPrefix);
      entry += series;
      auto st = batch.Delete(entry);
      if (!st && core::Is(st.error(), kv::kTooLarge)) {
        if (auto w = store->Write(batch); !w) return w;
        st = batch.Delete(entry);
      }
      if (!st) return st;
    }
    if (batch.Count() == 0) return core::Ok();
    return store->Write(batch);
  }
};

Storage::Storage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Storage::~Storage() { (void)Close(); }

core::Result<std::unique_ptr<Storage>> Storage::Open(const std::string& dir, Options options) {
  if (options.partition_duration.count() <= 0 || options.retention.count() < 0) {
    return core::Fail(core::Error(core::kInvalidArgument, "tsdb: partition duration and retention must be positive"));
  }
  if (!options.clock) options.clock = core::Now;
  auto impl = std::make_unique<Impl>();
  kv::Options kv_options;
  kv_options.clock = options.clock;
  kv_options.name = options.name;
  auto store = kv::Store::Open(dir, kv_options);
  if (!store) return core::Fail(core::Wrap(store.error(), "failed to open time-series store"));
  impl->store = std::move(*store);
  impl->options = std::move(options);
  if (auto st = impl->LoadSeries(); !st) return core::Fail(core::Wrap(st.error(), "failed to read time-series names"));
  // Points inserted in the same nanosecond stay distinct across restarts too.
  impl->sequence = static_cast<uint64_t>(core::Now().time_since_epoch().count());
  if (auto st = impl->DropExpired(); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to drop expired time-series partitions"));
  }
  Impl* raw = impl.get();
  impl->sweep = core::TimerThread::Shared().Every(std::chrono::hours(24), [raw] { (void)raw->DropExpired(); });
  return std::unique_ptr<Storage>(new Storage(std::move(impl)));
}

void PointBatch::Add(std::string_view metric, Labels labels, double value, int64_t timestamp) {
  const size_t offset = series_.size();
  AppendSeriesKey(series_, metric, labels);
  PushEntry(offset, !metric.empty(), DataPoint{value, timestamp});
}

void PointBatch::Add(const Row& row) {
  const size_t offset = series_.size();
  AppendSeriesKey(series_, row.metric, row.labels);
  PushEntry(offset, !row.metric.empty(), row.point);
}

void PointBatch::PushEntry(size_t offset, bool has_metric, DataPoint point) {
  const size_t length = series_.size() - offset;
  entries_.push_back(Entry{offset, length, Storage::Impl::HashOf(std::string_view(series_).substr(offset, length)),
                           has_metric, point});
}

core::Status Storage::InsertRows(const std::vector<Row>& rows) {
  PointBatch points;
  points.Reserve(rows.size());
  for (const Row& row : rows) points.Add(row);
  return Insert(points);
}

core::Status Storage::Insert(const PointBatch& rows) {
  for (const PointBatch::Entry& row : rows.entries_) {
    if (!row.has_metric) return core::Fail(core::Error(core::kInvalidArgument, "tsdb: metric must be set"));
  }
  const int64_t first_kept = impl_->FirstKeptPartition();
  // Series whose dictionary entries this call writes (new ones, and those
  // with a point in a later partition than before); those from `unstored` on
  // have no stored entry yet, and are undone when the call fails.
  std::vector<Impl::SeriesUse> fresh;
  size_t unstored = 0;
  size_t put_entries = 0;  // dictionary entries put into a batch so far
  auto forget_unstored = [&] { impl_->ForgetSeries(std::span(fresh).subspan(unstored)); };
  struct Point {
    int64_t partition;
    uint64_t id;
    int64_t timestamp;
    uint64_t value;
  };
  // Kept by the thread from call to call: the blocks of a call are large
  // enough that taking them anew each time is the costly kind for malloc.
  thread_local std::vector<Point> points;
  points.clear();
  points.reserve(rows.size());
  // Each lookup's first slot hinted into the cache before the lookups.
  for (const PointBatch::Entry& row : rows.entries_) impl_->PrefetchSeries(row.hash);
  for (const PointBatch::Entry& row : rows.entries_) {
    const int64_t partition = impl_->PartitionOf(row.point.timestamp);
    if (partition < first_kept) continue;
    const std::string_view series = std::string_view(rows.series_).substr(row.offset, row.length);
    const uint64_t id = impl_->SeriesID(series, row.hash, partition, fresh);
    points.push_back(Point{partition, id, row.point.timestamp, std::bit_cast<uint64_t>(row.point.value)});
  }
  // The dictionary entries in key order: the names of one report are
  // neighbours in the store, and each finds its place next to the last.
  std::sort(fresh.begin(), fresh.end(),
            [](const Impl::SeriesUse& a, const Impl::SeriesUse& b) { return a.series < b.series; });
  // Room for the whole call at once.
  constexpr size_t kPutOverhead = kv::Store::kPutOverhead;
  size_t room = points.size() * kBlockRecordBytes + kPutOverhead;
  for (const auto& f : fresh) room += kSeriesPrefix.size() + f.series.size() + kSeriesValueBytes + kPutOverhead;
  kv::WriteBatch batch = impl_->store->NewWriteBatch(room);
  // Puts one entry; a very large call goes in several commits.
  auto put = [&](std::string_view k, std::string_view v) -> core::Status {
    auto st = batch.Put(k, v);
    if (!st && core::Is(st.error(), kv::kTooLarge)) {
      if (auto w = impl_->store->Write(batch); !w) return w;
      // The dictionary entries went with that commit: a later failure must
      // not forget names whose points are stored under them.
      unstored = put_entries;
      st = batch.Put(k, v);
    }
    return st;
  };
  std::string entry;
  std::string id_value;
  for (const Impl::SeriesUse& f : fresh) {
    entry.assign(kSeriesPrefix);
    entry += f.series;
    id_value.clear();
    PutU64(id_value, f.id);
    PutOrdered(id_value, f.partition);
    if (auto st = put(entry, id_value); !st) {
      forget_unstored();
      return st;
    }
    ++put_entries;
  }
  // One block entry per partition (and per kBlockPoints points) of the call,
  // the points in call order: a report's points cost one memtable insert.
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return a.partition < b.partition; });
  std::string key;
  thread_local std::string value;
  for (size_t from = 0; from < points.size();) {
    size_t to = from + 1;
    while (to < points.size() && to - from < kBlockPoints && points[to].partition == points[from].partition) ++to;
    key.clear();
    PutOrdered(key, points[from].partition);
    PutU64(key, kBlockID);
    PutOrdered(key, points[from].timestamp);
    PutU64(key, impl_->sequence.fetch_add(1));
    value.clear();
    value.reserve((to - from) * kBlockRecordBytes);
    for (size_t i = from; i < to; ++i) {
      PutU64(value, points[i].id);
      PutOrdered(value, points[i].timestamp);
      PutU64(value, points[i].value);
    }
    if (auto st = put(key, value); !st) {
      forget_unstored();
      return st;
    }
    from = to;
  }
  if (batch.Count() == 0) return core::Ok();
  auto st = impl_->store->Write(batch);
  // The names were not stored: forget them, so a later call stores them
  // (under new ids; an id is never given twice), and move back the
  // partitions whose entries were not rewritten.
  if (!st) forget_unstored();
  return st;
}

core::Status Storage::DropExpiredPartitions() { return impl_->DropExpired(); }

size_t Storage::SeriesCount() const { return impl_->SeriesCount(); }

core::Result<std::vector<DataPoint>> Storage::Select(const std::string& metric, const std::vector<Label>& labels,
                                                     int64_t start, int64_t end) const {
  std::vector<DataPoint> points;
  uint64_t id = 0;
  if (auto found = impl_->FindSeries(SeriesKey(metric, labels))) {
    id = *found;
  } else {
    return points;
  }
  // Points of one instant come in the order they were inserted: by the
  // sequence of their entry, then by their place in a block.
  struct Found {
    int64_t timestamp;
    uint64_t sequence;
    size_t place;
    double value;
  };
  std::vector<Found> found;
  kv::Iterator it = impl_->store->Scan("");
  for (; it.Valid(); it.Next()) {
    const std::string_view key = it.key();
    if (key.size() != kPointKeyBytes) continue;
    const uint64_t key_id = GetU64(key, kPartitionBytes);
    const uint64_t sequence = GetU64(key, kPartitionBytes + kSeriesIDBytes + 8);
    const std::string_view value = it.value();
    if (key_id == id && value.size() == 8) {
      // A single point (the form of earlier versions).
      found.push_back(Found{GetOrdered(key, kPartitionBytes + kSeriesIDBytes), sequence, 0,
                            std::bit_cast<double>(GetU64(value, 0))});
    } else if (key_id == kBlockID && value.size() % kBlockRecordBytes == 0) {
      for (size_t at = 0; at < value.size(); at += kBlockRecordBytes) {
        if (GetU64(value, at) != id) continue;
        found.push_back(Found{GetOrdered(value, at + 8), sequence, at, std::bit_cast<double>(GetU64(value, at + 16))});
      }
    }
  }
  if (auto st = it.status(); !st) return core::Fail(st.error());
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.timestamp, a.sequence, a.place) < std::tie(b.timestamp, b.sequence, b.place);
  });
  for (const Found& f : found) {
    if (f.timestamp >= start && f.timestamp < end) points.push_back(DataPoint{f.value, f.timestamp});
  }
  return points;
}

core::Status Storage::Close() {
  std::lock_guard lk(impl_->close_mu);
  if (impl_->closed) return core::Ok();
  impl_->closed = true;
  core::TimerThread::Shared().Cancel(impl_->sweep);
  return impl_->store->Close();
}

}  // namespace qelvar::tsdb
