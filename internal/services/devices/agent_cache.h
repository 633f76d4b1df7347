// An agent's answers kept in memory: the checksum poll's, and the device a
// monitoring report names.
//
// An entry holds, per device UUID, what the database path gave, the SHA-256
// of the key it was given for, and the device's watched-write epoch
// (sql::WatchedWriteEpoch of its UUID) taken before the first read that gave
// it. An entry answers only while that epoch is unchanged: once a watched
// write of the device's rows (or of rows every device shares) has ended, no
// entry of it filled before is served; writes of other devices leave it be.
// What a cache holds must therefore be fed only by watched writes, watched
// per device by its UUID (the rendering input versions for the checksum, the
// device's identity columns for the device). Only answers that the
// database gave for the device named by the path, with its key, are kept;
// unknown UUIDs and wrong keys always take the database path.
// Thread-safe; Lookup takes one shard's mutex and does no I/O.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"

namespace qelvar::services {

template <typename T>
class AgentCache {
 public:
  // The epoch of `uuid` to pass to Remember: taken before the request reads the database.
  static sql::SubjectEpoch Epoch(std::string_view uuid) { return sql::WatchedWriteEpoch(uuid); }

  // What is kept for `uuid` when `key` is the key it was kept for and nothing
  // watched was written since; nullopt otherwise.
  std::optional<T> Lookup(std::string_view uuid, std::string_view key) {
    const std::string digest = crypto::Sha256(key);
    Shard& shard = ShardOf(uuid);
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(uuid);
    if (it == shard.entries.end()) return std::nullopt;
    if (it->second.epoch != Epoch(uuid)) {
      // Filled before a watched write: never served again.
      shard.entries.erase(it);
      return std::nullopt;
    }
    if (!crypto::ConstantTimeEquals(digest, it->second.key_digest)) return std::nullopt;
    return it->second.value;
  }

  // Keeps what the database gave for `uuid` and `key`, read after `epoch`.
  void Remember(sql::SubjectEpoch epoch, std::string_view uuid, std::string_view key, T value) {
    Entry entry{crypto::Sha256(key), std::move(value), epoch};
    Shard& shard = ShardOf(uuid);
    std::lock_guard lock(shard.mu);
    // Already older than a write: it would never answer.
    if (epoch != Epoch(uuid)) return;
    auto it = shard.entries.find(uuid);
    if (it == shard.entries.end()) {
      shard.entries.emplace(std::string(uuid), std::move(entry));
    } else {
      it->second = std::move(entry);
    }
  }

  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.entries.size();
    }
    return n;
  }

 private:
  struct Entry {
    std::string key_digest;
    T value;
    sql::SubjectEpoch epoch;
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

// The checksum poll's answers.
using ChecksumCache = AgentCache<std::string>;

}  // namespace qelvar::services
