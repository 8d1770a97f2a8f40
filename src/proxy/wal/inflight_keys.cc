#include "proxy/wal/inflight_keys.h"

namespace velkor::proxy::wal {

InFlightKeys::Shard& InFlightKeys::ShardFor(std::string_view key) {
  // The low bits pick the bucket inside the set; take the shard from the high ones.
  return shards_[(Hash()(key) >> 56) % kShards];
}

bool InFlightKeys::Claim(std::string_view key) {
  Shard& shard = ShardFor(key);
  std::lock_guard<std::mutex> lock(shard.mu);
  if (shard.keys.find(key) != shard.keys.end()) return false;
  shard.keys.emplace(key);
  return true;
}

void InFlightKeys::Release(std::string_view key) {
  Shard& shard = ShardFor(key);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.keys.find(key);
  if (it != shard.keys.end()) shard.keys.erase(it);
}

size_t InFlightKeys::Size() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mu);
    n += shard.keys.size();
  }
  return n;
}

}  // namespace velkor::proxy::wal
