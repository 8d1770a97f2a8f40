#pragma once
// The bounded queue that feeds the HTTP workers, together with the claims on
// the keys it holds or the workers are sending (see InFlightKeys). Producers
// never wait: an item offered to a full queue is dropped (its entry stays in
// the store, where the sweeper finds it again).
//
// The queue is bounded in payload bytes too: an item whose payload would take
// the queued bytes beyond the budget is queued by key alone, and the worker
// that takes it reads the payload back from the store. So a slow destination
// or a large backlog costs a few hundred bytes per waiting entry, while
// delivery never waits for a sweeper pass.
//
// The consumers are event loops: they take items without blocking and, when
// they run out, wait on their own wake-up descriptor together with their
// sockets. A producer pays for a wake-up (one eventfd write) only while some
// loop announced that it waits for items, and wakes one such loop per item,
// so busy loops are never signalled and an item never wakes them all.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_queue.h"
#include "proxy/wal/inflight_keys.h"
#include "proxy/wal/wal_item.h"

namespace velkor::proxy::wal {

class DeliveryQueue {
 public:
  DeliveryQueue(size_t capacity, size_t byte_budget);
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Claims key before its item is offered; false when it is queued or in flight.
  bool Claim(std::string_view key) { return claims_.Claim(key); }
  // Offers an item whose key the caller claimed, by key alone when its
  // payload does not fit the byte budget. On a full queue the item is dropped
  // and the claim released.
  bool Offer(WALItem&& item);
  // The same for a payload the queue copies only when it keeps it.
  bool Offer(std::string key, std::string_view route_id, std::string_view dest_type,
             std::string_view payload);
  // The next item, or nullopt at once when there is none. An item with
  // payload_in_log set must be read back by the taker.
  std::optional<WALItem> TryTake();
  // Ends the claim a worker held while it handled the item.
  void Release(std::string_view key) { claims_.Release(key); }

  // A consumer's wake-up: its descriptor becomes readable when an item
  // arrives while it waits. Descriptors stay open until the queue ends.
  struct Consumer {
    int id = -1;
    int wake_fd = -1;
  };
  Consumer AddConsumer();
  // The consumer is about to wait on its wake_fd: true unless an item is
  // already there (then it should not wait). Either way, call DoneWaiting
  // afterwards.
  bool PrepareToWait(const Consumer& consumer);
  // Ends a wait; `woken` when its wake_fd was readable (the wake-up is consumed).
  void DoneWaiting(const Consumer& consumer, bool woken);
  // Called by a consumer that cannot take more items for now: wakes a waiting
  // one if items are left.
  void PassOn();

  size_t Size() const { return items_.Size(); }
  // Payload bytes the queued items hold.
  size_t QueuedBytes() const { return bytes_.load(std::memory_order_relaxed); }
  size_t byte_budget() const { return byte_budget_; }
  size_t Claimed() const { return claims_.Size(); }

 private:
  // Wakes the consumer that announced its wait last, if any.
  void WakeOne();
  // Counts n more queued bytes when they fit the budget.
  bool TakeBudget(size_t n);
  bool Push(WALItem& item);

  BoundedQueue<WALItem> items_;
  InFlightKeys claims_;
  const size_t byte_budget_;
  std::atomic<size_t> bytes_{0};
  std::atomic<int> consumers_waiting_{0};  // waiting_.size(), read without the lock
  std::mutex mu_;
  std::vector<int> wake_fds_;  // by consumer id; guarded by mu_
  std::vector<int> waiting_;   // consumer ids; guarded by mu_
};

}  // namespace velkor::proxy::wal
