#include "platform/kv/store.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "platform/core/storage_full.h"
#include "platform/core/timer.h"

#include <rocksdb/cache.h>
#include <rocksdb/compaction_filter.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/listener.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <rocksdb/write_buffer_manager.h>

#include "platform/core/fd.h"

namespace qelvar::kv {
namespace {

constexpr size_t kHeaderSize = 8;

int64_t UnixSeconds(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void PutHeader(std::string& out, int64_t expires_at) {
  const auto v = static_cast<uint64_t>(expires_at);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The expiry of a stored value; nullopt when the value is too short to hold one.
std::optional<int64_t> ReadHeader(const rocksdb::Slice& stored) {
  if (stored.size() < kHeaderSize) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < kHeaderSize; ++i) v = (v << 8) | static_cast<unsigned char>(stored[i]);
  return static_cast<int64_t>(v);
}

bool Expired(int64_t expires_at, int64_t now) { return expires_at != 0 && expires_at <= now; }

core::Error FromRocks(const rocksdb::Status& s, std::string_view what) {
  if (s.IsNoSpace()) return core::StorageFullError(fmt::format("{}: {}", what, s.ToString()));
  return core::Errorf("{}: {}", what, s.ToString());
}

// What the store knows of RocksDB's background-error state. RocksDB calls in
// on its own threads, with its mutex held: only this state is touched there.
class WriteState {
 public:
  void Failed(const rocksdb::Status& s) {
    std::lock_guard lk(mu_);
    writable_ = false;
    no_space_ = no_space_ || s.IsNoSpace();
    error_ = s.ToString();
  }
  void Resumed() {
    std::lock_guard lk(mu_);
    if (writable_) return;
    writable_ = true;
    no_space_ = false;
    error_.clear();
    ++resumes_;
  }
  void CountFailedWrite() {
    std::lock_guard lk(mu_);
    ++failed_writes_;
  }
  bool Writable() const {
    std::lock_guard lk(mu_);
    return writable_;
  }
  // A write refused while the store stopped for want of room is a full disk
  // too, whatever RocksDB's later errors say ("Seen error", "Resource busy").
  bool NoSpace() const {
    std::lock_guard lk(mu_);
    return no_space_;
  }
  Health Get() const {
    std::lock_guard lk(mu_);
    return Health{writable_, error_, failed_writes_, resumes_};
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  bool writable_ = true;
  bool no_space_ = false;
  std::string error_;
  int64_t failed_writes_ = 0;
  int64_t resumes_ = 0;
};

class ErrorListener : public rocksdb::EventListener {
 public:
  explicit ErrorListener(WriteState* state) : state_(state) {}
  void OnBackgroundError(rocksdb::BackgroundErrorReason /*reason*/, rocksdb::Status* bg_error) override {
    if (bg_error != nullptr && !bg_error->ok()) state_->Failed(*bg_error);
  }
  // RocksDB's own recovery of a full disk waits for a free-space margin that
  // a small disk never has, and meanwhile refuses Resume as busy: the store
  // resumes on its own timer instead.
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason /*reason*/, rocksdb::Status /*bg_error*/,
                            bool* auto_recovery) override {
    if (auto_recovery != nullptr) *auto_recovery = false;
  }

 private:
  WriteState* state_;
};

// The named open stores, for health reports.
struct Registry {
  std::mutex mu;  // guards stores and unopened
  std::vector<std::pair<std::string, const WriteState*>> stores;
  std::vector<std::pair<std::string, std::string>> unopened;  // name, error of the last open
};

Registry& Stores() {
  static Registry* registry = new Registry();  // outlives every store
  return *registry;
}

core::Error Corrupt(std::string_view key) {
  return core::Errorf("corrupt key-value entry \"{}\": value shorter than its header", key);
}

// Drops expired entries for good when their table is compacted.
class TtlFilter : public rocksdb::CompactionFilter {
 public:
  explicit TtlFilter(std::function<core::TimePoint()> clock) : clock_(std::move(clock)) {}
  bool Filter(int /*level*/, const rocksdb::Slice& /*key*/, const rocksdb::Slice& value, std::string* /*new_value*/,
              bool* /*value_changed*/) const override {
    const auto expires_at = ReadHeader(value);
    return expires_at && Expired(*expires_at, UnixSeconds(clock_()));
  }
  const char* Name() const override { return "qelvar.kv.ttl"; }

 private:
  std::function<core::TimePoint()> clock_;
};

// RocksDB's own LOG file is not kept.
class NullLogger : public rocksdb::Logger {
 public:
  using rocksdb::Logger::Logv;
  void Logv(const char* /*format*/, va_list /*ap*/) override {}
};

}  // namespace

struct Store::Impl {
  std::string dir;
  Options options;
  std::unique_ptr<TtlFilter> filter;
  rocksdb::DB* db = nullptr;
  WriteState state;
  core::TimerThread::TaskId resume_task = 0;

  mutable std::shared_mutex mu;  // guards closed; held shared by every call into db
  bool closed = false;

  mutable std::mutex views_mu;  // guards views
  mutable std::condition_variable views_cv;
  mutable int views = 0;  // open snapshots and iterators

  int64_t Now() const { return UnixSeconds(options.clock()); }

  // Carries on after a background error once the disk has room again.
  void TryResume() {
    if (state.Writable()) return;
    std::shared_lock lk(mu);
    if (closed) return;
    if (db->Resume().ok()) state.Resumed();
  }
};

namespace {

// Counts one open snapshot or iterator, so that Close can wait for it.
class ViewGuard {
 public:
  explicit ViewGuard(const Store::Impl* store) : store_(store) {
    std::lock_guard lk(store_->views_mu);
    ++store_->views;
  }
  ~ViewGuard() {
    std::lock_guard lk(store_->views_mu);
    if (--store_->views == 0) store_->views_cv.notify_all();
  }
  ViewGuard(const ViewGuard&) = delete;
  ViewGuard& operator=(const ViewGuard&) = delete;

 private:
  const Store::Impl* store_;
};

// A RocksDB snapshot with its view count; released by the last holder.
struct SharedSnapshot {
  SharedSnapshot(const Store::Impl* s, const rocksdb::Snapshot* snap) : guard(s), store(s), snapshot(snap) {}
  ~SharedSnapshot() { store->db->ReleaseSnapshot(snapshot); }
  ViewGuard guard;
  const Store::Impl* store;
  const rocksdb::Snapshot* snapshot;
};

core::Result<std::string> GetAt(const Store::Impl& store, const rocksdb::Snapshot* snapshot, std::string_view key) {
  rocksdb::ReadOptions ro;
  ro.snapshot = snapshot;
  std::string stored;
  const rocksdb::Status s = store.db->Get(ro, rocksdb::Slice(key.data(), key.size()), &stored);
  if (s.IsNotFound()) return core::Fail(kNotFound);
  if (!s.ok()) return core::Fail(FromRocks(s, "key-value read failed"));
  const auto expires_at = ReadHeader(stored);
  if (!expires_at) return core::Fail(Corrupt(key));
  if (Expired(*expires_at, store.Now())) return core::Fail(kNotFound);
  return stored.substr(kHeaderSize);
}

}  // namespace

// ---- Iterator ----------------------------------------------------------------

struct Iterator::Impl {
  // Declaration order is destruction order reversed: the RocksDB iterator goes
  // first, then the snapshot, then the view count.
  std::optional<ViewGuard> guard;
  std::shared_ptr<SharedSnapshot> snapshot;
  std::string lower, upper;
  rocksdb::Slice lower_slice, upper_slice;
  std::unique_ptr<rocksdb::Iterator> it;
  bool reverse = false;
  int64_t now = 0;  // expiries are judged at the moment the scan began
  core::Status error;

  // Moves past expired entries in the scan's direction.
  void Settle() {
    while (it && it->Valid()) {
      const auto expires_at = ReadHeader(it->value());
      if (!expires_at) {
        error = core::Fail(Corrupt(it->key().ToStringView()));
        return;
      }
      if (!Expired(*expires_at, now)) return;
      reverse ? it->Prev() : it->Next();
    }
    if (it && !it->status().ok() && error) error = core::Fail(FromRocks(it->status(), "key-value scan failed"));
  }
};

namespace {

// An iterator of a closed store: never valid, its status kClosed.
std::unique_ptr<Iterator::Impl> ClosedIteratorImpl() {
  auto impl = std::make_unique<Iterator::Impl>();
  impl->error = core::Fail(kClosed);
  return impl;
}

// Over the keys in [lower, upper); an empty `upper` leaves the end open.
Iterator::Impl* NewIteratorImpl(const Store::Impl& store, std::shared_ptr<SharedSnapshot> snapshot,
                                std::string_view lower, std::string upper, ScanOptions options) {
  auto impl = std::make_unique<Iterator::Impl>();
  if (!snapshot) impl->guard.emplace(&store);
  impl->snapshot = std::move(snapshot);
  impl->lower.assign(lower);
  impl->upper = std::move(upper);
  impl->reverse = options.reverse;
  impl->now = store.Now();
  rocksdb::ReadOptions ro;
  if (impl->snapshot) ro.snapshot = impl->snapshot->snapshot;
  impl->lower_slice = rocksdb::Slice(impl->lower);
  ro.iterate_lower_bound = &impl->lower_slice;
  if (!impl->upper.empty()) {
    impl->upper_slice = rocksdb::Slice(impl->upper);
    ro.iterate_upper_bound = &impl->upper_slice;
  }
  impl->it.reset(store.db->NewIterator(ro));
  impl->reverse ? impl->it->SeekToLast() : impl->it->SeekToFirst();
  impl->Settle();
  return impl.release();
}

}  // namespace

Iterator::Iterator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Iterator::Iterator(Iterator&&) noexcept = default;
Iterator& Iterator::operator=(Iterator&&) noexcept = default;
Iterator::~Iterator() = default;

bool Iterator::Valid() const { return impl_->error && impl_->it && impl_->it->Valid(); }

void Iterator::Next() {
  if (!Valid()) return;
  impl_->reverse ? impl_->it->Prev() : impl_->it->Next();
  impl_->Settle();
}

void Iterator::Seek(std::string_view target) {
  if (!impl_->error || !impl_->it) return;
  const rocksdb::Slice t(target.data(), target.size());
  impl_->reverse ? impl_->it->SeekForPrev(t) : impl_->it->Seek(t);
  impl_->Settle();
}

std::string_view Iterator::key() const { return impl_->it->key().ToStringView(); }

std::string_view Iterator::value() const {
  std::string_view v = impl_->it->value().ToStringView();
  return v.substr(kHeaderSize);
}

std::optional<int64_t> Iterator::ExpiresAt() const {
  const auto expires_at = ReadHeader(impl_->it->value());
  if (!expires_at || *expires_at == 0) return std::nullopt;
  return expires_at;
}

core::Status Iterator::status() const {
  if (!impl_->error) return impl_->error;
  if (impl_->it && !impl_->it->status().ok())
    return core::Fail(FromRocks(impl_->it->status(), "key-value scan failed"));
  return core::Ok();
}

// ---- Snapshot ----------------------------------------------------------------

struct Snapshot::Impl {
  const Store::Impl* store = nullptr;
  std::shared_ptr<SharedSnapshot> snapshot;  // null when the store was closed
};

Snapshot::Snapshot(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Snapshot::Snapshot(Snapshot&&) noexcept = default;
Snapshot& Snapshot::operator=(Snapshot&&) noexcept = default;
Snapshot::~Snapshot() = default;

core::Result<std::string> Snapshot::Get(std::string_view key) const {
  if (!impl_->snapshot) return core::Fail(kClosed);
  return GetAt(*impl_->store, impl_->snapshot->snapshot, key);
}

Iterator Snapshot::Scan(std::string_view prefix, ScanOptions options) const {
  if (!impl_->snapshot) return Iterator(ClosedIteratorImpl());
  return Iterator(std::unique_ptr<Iterator::Impl>(
      NewIteratorImpl(*impl_->store, impl_->snapshot, prefix, PrefixEnd(prefix), options)));
}

Iterator Snapshot::ScanRange(std::string_view begin, std::string_view end, ScanOptions options) const {
  if (!impl_->snapshot) return Iterator(ClosedIteratorImpl());
  return Iterator(std::unique_ptr<Iterator::Impl>(
      NewIteratorImpl(*impl_->store, impl_->snapshot, begin, std::string(end), options)));
}

// ---- WriteBatch ----------------------------------------------------------------

struct WriteBatch::Impl {
  Impl(size_t reserve, size_t max_bytes, std::function<core::TimePoint()> c)
      : batch(reserve, max_bytes), clock(std::move(c)) {}
  rocksdb::WriteBatch batch;
  std::function<core::TimePoint()> clock;
};

namespace {

core::Status BatchResult(const rocksdb::Status& s) {
  if (s.ok()) return core::Ok();
  if (s.IsMemoryLimit()) return core::Fail(kTooLarge);
  return core::Fail(FromRocks(s, "key-value batch failed"));
}

}  // namespace

WriteBatch::WriteBatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WriteBatch::WriteBatch(WriteBatch&&) noexcept = default;
WriteBatch& WriteBatch::operator=(WriteBatch&&) noexcept = default;
WriteBatch::~WriteBatch() = default;

core::Status WriteBatch::Put(std::string_view key, std::string_view value, std::chrono::seconds ttl) {
  // The header and the value go into the batch as two parts, without a copy
  // of their own first.
  std::string header;
  PutHeader(header, ttl.count() > 0 ? UnixSeconds(impl_->clock()) + ttl.count() : 0);
  const rocksdb::Slice key_slice(key.data(), key.size());
  const rocksdb::Slice value_parts[] = {rocksdb::Slice(header), rocksdb::Slice(value.data(), value.size())};
  return BatchResult(impl_->batch.Put(rocksdb::SliceParts(&key_slice, 1), rocksdb::SliceParts(value_parts, 2)));
}

core::Status WriteBatch::Delete(std::string_view key) {
  return BatchResult(impl_->batch.Delete(rocksdb::Slice(key.data(), key.size())));
}

core::Status WriteBatch::DeleteRange(std::string_view begin, std::string_view end) {
  return BatchResult(
      impl_->batch.DeleteRange(rocksdb::Slice(begin.data(), begin.size()), rocksdb::Slice(end.data(), end.size())));
}

core::Status WriteBatch::DeletePrefix(std::string_view prefix) {
  const std::string end = PrefixEnd(prefix);
  if (end.empty()) return core::Fail(core::Error(core::kInvalidArgument, "prefix has no upper bound"));
  return DeleteRange(prefix, end);
}

size_t WriteBatch::Count() const { return impl_->batch.Count(); }
size_t WriteBatch::ByteSize() const { return impl_->batch.GetDataSize(); }
void WriteBatch::Clear() { impl_->batch.Clear(); }

// ---- Store ----------------------------------------------------------------

core::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->options = std::move(options);
  if (!impl->options.clock) impl->options.clock = core::Now;
  impl->filter = std::make_unique<TtlFilter>(impl->options.clock);

  if (auto made = core::MakeDirs(dir); !made) {
    return core::Failf("failed to open key-value store {}: {}", dir, made.error().What());
  }

  const Options& o = impl->options;
  rocksdb::Options ro;
  ro.create_if_missing = true;
  ro.info_log = std::make_shared<NullLogger>();
  ro.compaction_filter = impl->filter.get();
  ro.write_buffer_size = o.write_buffer_size;
  ro.max_write_buffer_number = o.max_write_buffer_number;
  if (o.memtable_budget_bytes > 0) {
    ro.write_buffer_manager = std::make_shared<rocksdb::WriteBufferManager>(o.memtable_budget_bytes);
  }
  ro.level0_file_num_compaction_trigger = o.level0_compaction_trigger;
  ro.level0_slowdown_writes_trigger = o.level0_stop_writes_trigger;
  ro.level0_stop_writes_trigger = o.level0_stop_writes_trigger;
  ro.max_background_jobs = o.max_background_jobs;
  ro.max_bytes_for_level_multiplier = o.level_size_multiplier;
  ro.num_levels = o.num_levels;
  // What a store holds in memory stays within its memtables and this cache,
  // however much it keeps on disk; the index and filter blocks of the
  // newest tables stay pinned (there are at most level0_stop_writes_trigger).
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = rocksdb::NewLRUCache(o.block_cache_bytes);
  table.cache_index_and_filter_blocks = true;
  table.cache_index_and_filter_blocks_with_high_priority = true;
  table.pin_l0_filter_and_index_blocks_in_cache = true;
  ro.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  // The leader of a write group puts the whole group into the memtable. The
  // writes here are small; when each writer inserted its own part, every
  // writer slept twice (for the log, then for the others' inserts): one more
  // futex sleep and context switch per write, on a machine with few cores.
  ro.allow_concurrent_memtable_write = false;
  ro.enable_blob_files = true;
  ro.min_blob_size = o.min_blob_size;
  ro.enable_blob_garbage_collection = o.blob_garbage_collection;
  ro.listeners.push_back(std::make_shared<ErrorListener>(&impl->state));

  // A second open of the directory fails on RocksDB's LOCK file, also within
  // this process.
  const rocksdb::Status s = rocksdb::DB::Open(ro, dir, &impl->db);
  if (!s.ok()) return core::Fail(FromRocks(s, fmt::format("failed to open key-value store {}", dir)));
  Impl* raw = impl.get();
  if (o.resume_interval.count() > 0) {
    impl->resume_task = core::TimerThread::Shared().Every(o.resume_interval, [raw] { raw->TryResume(); });
  }
  if (!o.name.empty()) {
    std::lock_guard lk(Stores().mu);
    Stores().stores.emplace_back(o.name, &impl->state);
  }
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() { (void)Close(); }

const std::string& Store::Dir() const { return impl_->dir; }

core::Result<std::string> Store::Get(std::string_view key) const {
  std::shared_lock lk(impl_->mu);
  if (impl_->closed) return core::Fail(kClosed);
  return GetAt(*impl_, nullptr, key);
}

Iterator Store::Scan(std::string_view prefix, ScanOptions options) const {
  std::shared_lock lk(impl_->mu);
  if (impl_->closed) return Iterator(ClosedIteratorImpl());
  return Iterator(
      std::unique_ptr<Iterator::Impl>(NewIteratorImpl(*impl_, nullptr, prefix, PrefixEnd(prefix), options)));
}

Iterator Store::ScanRange(std::string_view begin, std::string_view end, ScanOptions options) const {
  std::shared_lock lk(impl_->mu);
  if (impl_->closed) return Iterator(ClosedIteratorImpl());
  return Iterator(std::unique_ptr<Iterator::Impl>(NewIteratorImpl(*impl_, nullptr, begin, std::string(end), options)));
}

Snapshot Store::GetSnapshot() const {
  auto impl = std::make_unique<Snapshot::Impl>();
  impl->store = impl_.get();
  std::shared_lock lk(impl_->mu);
  if (!impl_->closed) impl->snapshot = std::make_shared<SharedSnapshot>(impl_.get(), impl_->db->GetSnapshot());
  return Snapshot(std::move(impl));
}

WriteBatch Store::NewWriteBatch(size_t reserve_bytes) const {
  const size_t reserve = std::min(reserve_bytes, impl_->options.max_batch_bytes);
  return WriteBatch(std::make_unique<WriteBatch::Impl>(reserve, impl_->options.max_batch_bytes, impl_->options.clock));
}

core::Status Store::Write(WriteBatch& batch) {
  std::shared_lock lk(impl_->mu);
  if (impl_->closed) return core::Fail(kClosed);
  rocksdb::WriteOptions wo;
  wo.sync = impl_->options.sync;
  // Writers that meet in one commit insert side by side; each keeps where its
  // last key went, so a batch in key order finds its places cheaply.
  wo.memtable_insert_hint_per_batch = true;
  const rocksdb::Status s = impl_->db->Write(wo, &batch.impl_->batch);
  if (!s.ok()) {
    impl_->state.CountFailedWrite();
    if (s.IsNoSpace()) impl_->state.Failed(s);
    if (!s.IsNoSpace() && impl_->state.NoSpace()) {
      return core::Fail(core::StorageFullError(fmt::format("key-value commit failed: {}", s.ToString())));
    }
    return core::Fail(FromRocks(s, "key-value commit failed"));
  }
  batch.Clear();
  return core::Ok();
}

core::Status Store::Put(std::string_view key, std::string_view value, std::chrono::seconds ttl) {
  WriteBatch batch = NewWriteBatch();
  if (auto st = batch.Put(key, value, ttl); !st) return st;
  return Write(batch);
}

core::Status Store::Delete(std::string_view key) {
  WriteBatch batch = NewWriteBatch();
  if (auto st = batch.Delete(key); !st) return st;
  return Write(batch);
}

core::Status Store::CollectValueGarbage(double discard_ratio) {
  std::shared_lock lk(impl_->mu);
  if (impl_->closed) return core::Fail(kClosed);
  uint64_t live = 0, garbage = 0;
  impl_->db->GetIntProperty(rocksdb::DB::Properties::kLiveBlobFileSize, &live);
  impl_->db->GetIntProperty(rocksdb::DB::Properties::kLiveBlobFileGarbageSize, &garbage);
  if (live == 0 || static_cast<double>(garbage) < discard_ratio * static_cast<double>(live)) {
    return core::Fail(kNothingToCollect);
  }
  rocksdb::CompactRangeOptions co;
  co.blob_garbage_collection_policy = rocksdb::BlobGarbageCollectionPolicy::kForce;
  co.blob_garbage_collection_age_cutoff = 1.0;
  co.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  const rocksdb::Status s = impl_->db->CompactRange(co, nullptr, nullptr);
  if (!s.ok()) return core::Fail(FromRocks(s, "value log collection failed"));
  return core::Ok();
}

core::Status Store::Flush() {
  std::shared_lock lk(impl_->mu);
  if (impl_->closed) return core::Fail(kClosed);
  const rocksdb::Status s = impl_->db->Flush(rocksdb::FlushOptions());
  if (!s.ok()) return core::Fail(FromRocks(s, "key-value flush failed"));
  return core::Ok();
}

core::Status Store::Compact() {
  std::shared_lock lk(impl_->mu);
  if (impl_->closed) return core::Fail(kClosed);
  rocksdb::CompactRangeOptions co;
  co.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  const rocksdb::Status s = impl_->db->CompactRange(co, nullptr, nullptr);
  if (!s.ok()) return core::Fail(FromRocks(s, "key-value compaction failed"));
  return core::Ok();
}

Sizes Store::GetSizes() const {
  Sizes sizes;
  std::shared_lock lk(impl_->mu);
  if (impl_->closed) return sizes;
  impl_->db->GetIntProperty(rocksdb::DB::Properties::kTotalSstFilesSize, &sizes.lsm_bytes);
  impl_->db->GetIntProperty(rocksdb::DB::Properties::kTotalBlobFileSize, &sizes.vlog_bytes);
  return sizes;
}

std::optional<std::string> Store::Property(std::string_view name) const {
  std::shared_lock lk(impl_->mu);
  if (impl_->closed) return std::nullopt;
  std::string value;
  if (!impl_->db->GetProperty(rocksdb::Slice(name.data(), name.size()), &value)) return std::nullopt;
  return value;
}

Health Store::GetHealth() const { return impl_->state.Get(); }

std::vector<NamedHealth> OpenStoresHealth() {
  std::vector<NamedHealth> out;
  {
    std::lock_guard lk(Stores().mu);
    for (const auto& [name, state] : Stores().stores) out.push_back(NamedHealth{name, state->Get()});
    for (const auto& [name, error] : Stores().unopened) {
      out.push_back(NamedHealth{name, Health{.writable = false, .error = "not open: " + error}});
    }
  }
  std::sort(out.begin(), out.end(), [](const NamedHealth& a, const NamedHealth& b) { return a.name < b.name; });
  return out;
}

UnopenedStore::UnopenedStore(std::string name, std::string error) : name_(std::move(name)) {
  std::lock_guard lk(Stores().mu);
  Stores().unopened.emplace_back(name_, std::move(error));
}

UnopenedStore::~UnopenedStore() {
  std::lock_guard lk(Stores().mu);
  auto& list = Stores().unopened;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == name_) {
      list.erase(it);
      return;
    }
  }
}

void UnopenedStore::SetError(std::string error) {
  std::lock_guard lk(Stores().mu);
  for (auto& [name, e] : Stores().unopened) {
    if (name == name_) {
      e = std::move(error);
      return;
    }
  }
}

core::Status Store::Close() {
  {
    std::unique_lock lk(impl_->mu);
    if (impl_->closed) return core::Ok();
    impl_->closed = true;
  }
  // After this no resume runs; the store leaves the health list.
  core::TimerThread::Shared().Cancel(impl_->resume_task);
  {
    std::lock_guard lk(Stores().mu);
    auto& stores = Stores().stores;
    std::erase_if(stores, [&](const auto& entry) { return entry.second == &impl_->state; });
  }
  {
    std::unique_lock lk(impl_->views_mu);
    impl_->views_cv.wait(lk, [&] { return impl_->views == 0; });
  }
  const rocksdb::Status s = impl_->db->Close();
  delete impl_->db;
  impl_->db = nullptr;
  if (!s.ok()) return core::Fail(FromRocks(s, "failed to close key-value store " + impl_->dir));
  return core::Ok();
}

std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

}  // namespace qelvar::kv
