#pragma once
// The bounded queue that feeds the HTTP workers, together with the claims on
// the keys it holds or the workers are sending (see InFlightKeys). Producers
// never wait: an item offered to a full queue is dropped (its entry stays in
// the store, where the sweeper finds it again).
#include <optional>
#include <string_view>

#include "common/bounded_queue.h"
#include "proxy/wal/inflight_keys.h"
#include "proxy/wal/wal_item.h"

namespace velkor::proxy::wal {

class DeliveryQueue {
 public:
  explicit DeliveryQueue(size_t capacity) : items_(capacity) {}

  // Claims key before its item is offered; false when it is queued or in flight.
  bool Claim(std::string_view key) { return claims_.Claim(key); }
  // Offers an item whose key the caller claimed. On a full queue the item is
  // dropped and the claim released.
  bool Offer(WALItem&& item) {
    if (items_.TryMoveIn(item)) return true;
    claims_.Release(item.Key);
    return false;
  }
  // Blocks for the next item; nullopt once the queue is closed.
  std::optional<WALItem> Take() { return items_.PopOrClosed(); }
  // Ends the claim a worker held while it handled the item.
  void Release(std::string_view key) { claims_.Release(key); }
  void Close() { items_.Close(); }

  size_t Size() const { return items_.Size(); }
  size_t Claimed() const { return claims_.Size(); }

 private:
  BoundedQueue<WALItem> items_;
  InFlightKeys claims_;
};

}  // namespace velkor::proxy::wal
