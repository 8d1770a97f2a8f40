/*
 * Claims and releases keys as their hashes, each call locking only the shard the hash picks.
 */
#include "proxy/wal/inflight_keys.h"

namespace velkor::proxy::wal {

bool InFlightKeys::Claim(std::string_view key) {
  const uint64_t hash = HashOf(key);
  Shard& shard = ShardFor(hash);
  std::lock_guard<std::mutex> lock(shard.mu);
  // False when the hash is already in the set, which includes a different key with the same hash.
  return shard.keys.insert(hash).second;
}

void InFlightKeys::Release(std::string_view key) {
  const uint64_t hash = HashOf(key);
  Shard& shard = ShardFor(hash);
  std::lock_guard<std::mutex> lock(shard.mu);
  shard.keys.erase(hash);
}

// Locks the shards one at a time, so the total is not taken at a single instant.
size_t InFlightKeys::Size() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mu);
    n += shard.keys.size();
  }
  return n;
}

}  // namespace velkor::proxy::wal
