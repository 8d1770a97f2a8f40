#pragma once
// Keys of "http" entries that sit in the delivery queue or are being sent.
// Whoever offers an entry first claims its key here, and the claim is released
// when the worker is done with it, so an entry is never queued or in flight
// twice at once and its deletion reduces the buffer gauge once.
//
// Sharded by key hash so that request threads and workers rarely meet on one
// mutex; each claim and release is one short critical section.
#include <array>
#include <mutex>
#include <string>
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
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_set<std::string, Hash, std::equal_to<>> keys;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardFor(std::string_view key);

  std::array<Shard, kShards> shards_;
};

}  // namespace velkor::proxy::wal
