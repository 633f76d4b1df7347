// platform/kv: the embedded key-value store (RocksDB underneath).
//
// Keys are ordered byte by byte. Each entry may carry a time to live; an
// expired entry is invisible to every read and iterator at once, and
// compaction removes it for good. Large values go to a value log (blob files)
// whose garbage is collected on request. Writes are batched with a byte cap,
// reads run on the latest state or on a snapshot.
//
// A Store owns its directory: a second open of it, in this process or another,
// fails. All methods are safe to call from any thread. Snapshots and iterators
// must be destroyed before the Store; Close waits until they are.
//
// impl: each stored value is an 8-byte big-endian expiry (Unix seconds, 0 for
// none) followed by the caller's bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/core/time.h"

namespace qelvar::kv {

// Answers callers test with core::Is.
inline constexpr core::ErrorKind kNotFound{"key not found"};
inline constexpr core::ErrorKind kTooLarge{"write batch too large"};
inline constexpr core::ErrorKind kNothingToCollect{"no value log garbage to collect"};
inline constexpr core::ErrorKind kClosed{"key-value store is closed"};

struct Options {
  // The name the store goes by in health reports; an unnamed store is not listed.
  std::string name;
  // How often a store that stopped writing (a full disk) tries to carry on.
  std::chrono::nanoseconds resume_interval = std::chrono::seconds(1);
  // The time that expiries are set and checked against (tests inject one).
  std::function<core::TimePoint()> clock = core::Now;
  // Values of this size or more go to the value log.
  uint64_t min_blob_size = 512;
  bool blob_garbage_collection = true;  // during ordinary compactions too
  size_t write_buffer_size = 32u << 20;
  int max_write_buffer_number = 3;
  // What the store's memtables may hold in all before the fullest one is
  // written out, however large write_buffer_size lets each grow; 0: no such
  // budget. A store that takes a few MiB a minute (the status records, the
  // Wi-Fi points) otherwise fills a 32 MiB memtable over a quarter of an hour,
  // and the resident size climbs with it all that time before it drops.
  size_t memtable_budget_bytes = 8u << 20;
  // The block cache. Every table's index and filter blocks are charged to it
  // too: held beside it, they grew with the data the store keeps (about 1.5%
  // of the table files, which a month of retention makes gigabytes).
  size_t block_cache_bytes = 32u << 20;
  int level0_compaction_trigger = 4;
  int level0_stop_writes_trigger = 8;
  int max_background_jobs = 2;
  double level_size_multiplier = 10;
  int num_levels = 7;
  // Byte cap of one WriteBatch; a Put or Delete beyond it answers kTooLarge.
  size_t max_batch_bytes = 8u << 20;
  // Commits wait for the disk. Off: the write-ahead log still makes every
  // commit survive a killed process, only a power loss can drop the last ones.
  bool sync = false;
};

class Store;

// Whether a store takes writes. After a failed background write (a full disk)
// RocksDB refuses every write until it is resumed; the store tries that every
// resume interval, so writes carry on once there is room again.
struct Health {
  bool writable = true;
  std::string error;          // why not, while not writable
  int64_t failed_writes = 0;  // commits refused since the store opened
  int64_t resumes = 0;        // times the store carried on after an error
};

struct NamedHealth {
  std::string name;
  Health health;
};

// The health of every open store that has a name, by name, and of every
// store its owner could not open and keeps trying to (UnopenedStore).
std::vector<NamedHealth> OpenStoresHealth();

// A named store that its owner could not open (a full disk at start) and
// tries again to: while this lives, OpenStoresHealth lists the name as not
// writable with the error of the last try, so that health reports show it
// and writers that check the stores refuse their work rather than drop it.
// Destroyed once the store opened (or its owner gave up). Thread-safe.
class UnopenedStore {
 public:
  UnopenedStore(std::string name, std::string error);
  ~UnopenedStore();
  UnopenedStore(const UnopenedStore&) = delete;
  UnopenedStore& operator=(const UnopenedStore&) = delete;
  void SetError(std::string error);
  const std::string& Name() const { return name_; }

 private:
  const std::string name_;
};

// Iterates the keys that begin with one prefix (or, from ScanRange, the keys
// of one range), forward or backward, skipping expired entries. Valid() is
// false at the end or on an error (see status()).
class Iterator {
 public:
  Iterator(Iterator&&) noexcept;
  Iterator& operator=(Iterator&&) noexcept;
  ~Iterator();

  bool Valid() const;
  // The next entry in the scan's direction.
  void Next();
  // Forward: the first key >= target; backward: the last key <= target (both
  // within the prefix or range).
  void Seek(std::string_view target);
  std::string_view key() const;
  std::string_view value() const;
  // When the entry expires (Unix seconds), or nullopt when it lives for ever.
  std::optional<int64_t> ExpiresAt() const;
  core::Status status() const;

  struct Impl;

 private:
  friend class Store;
  friend class Snapshot;
  explicit Iterator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ScanOptions {
  bool reverse = false;  // start at the last key of the prefix and go backward
};

// A consistent read-only view of the store as it was when taken.
class Snapshot {
 public:
  Snapshot(Snapshot&&) noexcept;
  Snapshot& operator=(Snapshot&&) noexcept;
  ~Snapshot();

  // The value, or kNotFound (also for an expired entry).
  core::Result<std::string> Get(std::string_view key) const;
  Iterator Scan(std::string_view prefix, ScanOptions options = {}) const;
  // The keys in [begin, end) (an empty `end`: every key from `begin` on).
  // RocksDB is told both bounds, so it reads nothing past them.
  Iterator ScanRange(std::string_view begin, std::string_view end, ScanOptions options = {}) const;

  struct Impl;

 private:
  friend class Store;
  explicit Snapshot(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes applied together by Store::Write: all or nothing. Not thread-safe.
class WriteBatch {
 public:
  WriteBatch(WriteBatch&&) noexcept;
  WriteBatch& operator=(WriteBatch&&) noexcept;
  ~WriteBatch();

  // A ttl of zero means no expiry. kTooLarge leaves the batch as it was.
  core::Status Put(std::string_view key, std::string_view value, std::chrono::seconds ttl = {});
  core::Status Delete(std::string_view key);
  // Deletes every key in [begin, end).
  core::Status DeleteRange(std::string_view begin, std::string_view end);
  core::Status DeletePrefix(std::string_view prefix);
  size_t Count() const;
  size_t ByteSize() const;
  void Clear();

  struct Impl;

 private:
  friend class Store;
  explicit WriteBatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Sizes {
  uint64_t lsm_bytes = 0;   // the key tree's table files
  uint64_t vlog_bytes = 0;  // the value log's blob files
};

class Store {
 public:
  // Opens (creating when missing, parents included) the store in `dir`.
  static core::Result<std::unique_ptr<Store>> Open(const std::string& dir, Options options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  core::Result<std::string> Get(std::string_view key) const;
  Iterator Scan(std::string_view prefix, ScanOptions options = {}) const;
  // As Snapshot::ScanRange, on the latest state.
  Iterator ScanRange(std::string_view begin, std::string_view end, ScanOptions options = {}) const;
  Snapshot GetSnapshot() const;

  // What one put takes in a batch beyond its key and value, at most: the
  // stored expiry, the record's tag and its two lengths.
  static constexpr size_t kPutOverhead = 32;
  // A batch with room for about `reserve_bytes` taken at once (a batch grows
  // as it must either way): the keys and values, plus kPutOverhead a put.
  WriteBatch NewWriteBatch(size_t reserve_bytes = 0) const;
  // Commits the batch (and clears it on success).
  core::Status Write(WriteBatch& batch);
  core::Status Put(std::string_view key, std::string_view value, std::chrono::seconds ttl = {});
  core::Status Delete(std::string_view key);

  // Rewrites the value log when at least `discard_ratio` of it is garbage;
  // kNothingToCollect otherwise.
  core::Status CollectValueGarbage(double discard_ratio);
  // Writes the memory tables out, and compacts the whole key range.
  core::Status Flush();
  core::Status Compact();
  Sizes GetSizes() const;
  Health GetHealth() const;
  // A RocksDB property ("rocksdb.stats", "rocksdb.estimate-num-keys", ...).
  std::optional<std::string> Property(std::string_view name) const;

  const std::string& Dir() const;
  // Waits for open snapshots and iterators, then closes; later calls answer
  // kClosed. A second Close succeeds and does nothing.
  core::Status Close();

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The smallest key above every key that begins with `prefix`; empty when there
// is none (a prefix of 0xFF bytes only).
std::string PrefixEnd(std::string_view prefix);

}  // namespace qelvar::kv
