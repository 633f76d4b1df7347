// The agent's checksum poll answered from memory.
//
// An entry holds, per device UUID, the checksum the database path served, the
// SHA-256 of the key it was served for, and the watched-write epoch
// (sql::WatchedWriteEpoch) taken before the first read that gave them. An
// entry answers only while the epoch is unchanged: every move of a rendering
// input version (and with it a key change, a device's delete) is a watched
// write, so once such a write has ended no entry filled before it is served.
// Only answers that the database gave for the device named by the path are
// kept; unknown UUIDs and wrong keys always take the database path.
// Thread-safe; Lookup takes one shard's mutex and does no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qelvar::services {

class ChecksumCache {
 public:
  // The epoch to pass to Remember: taken before the poll reads the database.
  uint64_t Epoch() const;
  // The checksum kept for `uuid` when `key` is the key it was kept for and
  // nothing watched was written since; nullopt otherwise.
  std::optional<std::string> Lookup(std::string_view uuid, std::string_view key);
  // Keeps what the database served for `uuid` and `key`, read after `epoch`.
  void Remember(uint64_t epoch, std::string_view uuid, std::string_view key, std::string_view checksum);
  size_t Size() const;

 private:
  struct Entry {
    std::string key_digest;
    std::string checksum;
    uint64_t epoch = 0;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;  // guarded by mu
  };
  Shard& ShardOf(std::string_view uuid) { return shards_[Hash{}(uuid) % shards_.size()]; }

  std::array<Shard, 64> shards_;
};

}  // namespace qelvar::services
