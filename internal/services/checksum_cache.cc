/*
 * Serves and fills a sharded map of checksums, dropping an entry when a lookup finds its epoch
 * outdated. A caller takes Epoch before its database read and hands it to Remember, which discards
 * an answer that a write has overtaken.
 */
#include "internal/services/checksum_cache.h"

#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"

namespace qelvar::services {

uint64_t ChecksumCache::Epoch() const { return sql::WatchedWriteEpoch(); }

std::optional<std::string> ChecksumCache::Lookup(std::string_view uuid, std::string_view key) {
  const std::string digest = crypto::Sha256(key);
  Shard& shard = ShardOf(uuid);
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(uuid);
  if (it == shard.entries.end()) return std::nullopt;
  if (it->second.epoch != Epoch()) {
    // Filled before a watched write: never served again.
    shard.entries.erase(it);
    return std::nullopt;
  }
  // A wrong key leaves the entry in place, so it cannot push out the answer kept for the right
  // one.
  if (!crypto::ConstantTimeEquals(digest, it->second.key_digest)) return std::nullopt;
  return it->second.checksum;
}

void ChecksumCache::Remember(uint64_t epoch, std::string_view uuid, std::string_view key, std::string_view checksum) {
  Entry entry{crypto::Sha256(key), std::string(checksum), epoch};
  Shard& shard = ShardOf(uuid);
  std::lock_guard lock(shard.mu);
  // Already older than a write: it would never answer.
  if (epoch != Epoch()) return;
  auto it = shard.entries.find(uuid);
  if (it == shard.entries.end()) {
    shard.entries.emplace(std::string(uuid), std::move(entry));
  } else {
    it->second = std::move(entry);
  }
}

// Locks one shard at a time, so during concurrent use the sum is no exact snapshot; outdated
// entries count until they are looked up or replaced.
size_t ChecksumCache::Size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

}  // namespace qelvar::services
