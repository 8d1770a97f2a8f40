#pragma once
// Keys of "http" entries that sit in the delivery queue or are being sent.
// Whoever offers an entry first claims its key here, and the claim is released
// when the worker is done with it, so an entry is never queued or in flight
// twice at once and its deletion reduces the buffer gauge once.
//
// Sharded by key hash so that request threads and workers rarely meet on one
// mutex; each claim and release is one short critical section. The sets hold
// 64-bit hashes of the keys, not copies: two keys that share a hash (about one
// chance in 2^64 per pair) only make the later one wait in the store for a
// sweeper pass, the same as an offer to a full queue.
#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace velkor::proxy::wal {

class InFlightKeys {
 public:
  // Claims key; false when it is already claimed.
  bool Claim(std::string_view key);
  void Release(std::string_view key);
  size_t Size() const;

 private:
  struct Identity {
    size_t operator()(uint64_t hash) const { return static_cast<size_t>(hash); }
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_set<uint64_t, Identity> keys;
  };
  static constexpr size_t kShards = 16;
  static uint64_t HashOf(std::string_view key) { return std::hash<std::string_view>()(key); }
  // The low bits pick the bucket inside a set; the shard comes from the high ones.
  Shard& ShardFor(uint64_t hash) { return shards_[(hash >> 56) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace velkor::proxy::wal
