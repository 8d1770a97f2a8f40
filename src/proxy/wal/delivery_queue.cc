/*
 * Producers offer items with their payloads, and consumers that are event loops take them and
 * sleep on their own eventfds. Offer charges each kept payload against the byte budget with a
 * compare-and-swap loop, and falls back to a key-only item when the payload does not fit. TryTake
 * gives those bytes back. Before sleeping, a consumer lists itself (PrepareToWait) and must later
 * unlist itself (DoneWaiting). A producer that finds anyone listed pops the most recent one and
 * writes to its eventfd.
 */
#include "proxy/wal/delivery_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velkor::proxy::wal {

DeliveryQueue::DeliveryQueue(size_t capacity, size_t byte_budget)
    : items_(capacity), byte_budget_(byte_budget) {}

DeliveryQueue::~DeliveryQueue() {
  for (int fd : wake_fds_) ::close(fd);
}

DeliveryQueue::Consumer DeliveryQueue::AddConsumer() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    std::perror("eventfd");
    // A loop without a wake-up descriptor could never be woken, so the process stops here.
    std::abort();
  }
  std::lock_guard<std::mutex> lock(mu_);
  wake_fds_.push_back(fd);
  return {static_cast<int>(wake_fds_.size()) - 1, fd};
}

bool DeliveryQueue::TakeBudget(size_t n) {
  size_t current = bytes_.load(std::memory_order_relaxed);
  do {
    // Comparing against byte_budget_ - n avoids overflow in current + n. With a budget of 1000,
    // current 900 and n 200, 900 > 800, so the payload is refused.
    if (n > byte_budget_ || current > byte_budget_ - n) return false;
  } while (!bytes_.compare_exchange_weak(current, current + n, std::memory_order_relaxed));
  return true;
}

bool DeliveryQueue::Offer(WALItem&& item) {
  if (!item.payload_in_log && !TakeBudget(item.payload.size())) {
    item.payload_in_log = true;
    // Swapping with an empty string also frees the payload's memory, which clear() would keep.
    std::string().swap(item.payload);
  }
  return Push(item);
}

bool DeliveryQueue::Offer(std::string key, std::string_view route_id, std::string_view dest_type,
                          std::string_view payload) {
  WALItem item{std::move(key), std::string(route_id), std::string(dest_type), std::string()};
  if (TakeBudget(payload.size())) {
    item.payload.assign(payload);
  } else {
    item.payload_in_log = true;
  }
  return Push(item);
}

bool DeliveryQueue::Push(WALItem& item) {
  const size_t bytes = item.payload.size();
  if (!items_.TryMoveIn(item)) {
    // Bytes are handed back only if Offer counted them, which it did only for payloads it kept.
    if (!item.payload_in_log) bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    claims_.Release(item.key);
    return false;
  }
  // Ordered after the push: a consumer that announced its wait before the push
  // is woken; one that announces it later sees the item itself.
  if (consumers_waiting_.load() > 0) WakeOne();
  return true;
}

std::optional<WALItem> DeliveryQueue::TryTake() {
  std::optional<WALItem> item = items_.TryPop();
  if (item && !item->payload_in_log) {
    bytes_.fetch_sub(item->payload.size(), std::memory_order_relaxed);
  }
  return item;
}

bool DeliveryQueue::PrepareToWait(const Consumer& consumer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiting_.push_back(consumer.id);
    consumers_waiting_.store(static_cast<int>(waiting_.size()));
  }
  // Checked after listing: a later push sees the listing and wakes this consumer, and an earlier
  // push shows up in Size.
  return items_.Size() == 0;
}

void DeliveryQueue::PassOn() {
  if (consumers_waiting_.load() > 0 && items_.Size() > 0) WakeOne();
}

void DeliveryQueue::DoneWaiting(const Consumer& consumer, bool woken) {
  {
    // Still listed unless a producer woke it.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(waiting_.begin(), waiting_.end(), consumer.id);
    // WakeOne may already have removed it.
    if (it != waiting_.end()) waiting_.erase(it);
    consumers_waiting_.store(static_cast<int>(waiting_.size()));
  }
  if (!woken) return;
  eventfd_t ignored;
  (void)::eventfd_read(consumer.wake_fd, &ignored);
}

void DeliveryQueue::WakeOne() {
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (waiting_.empty()) return;
    // Most recent waiter first.
    fd = wake_fds_[static_cast<size_t>(waiting_.back())];
    waiting_.pop_back();
    consumers_waiting_.store(static_cast<int>(waiting_.size()));
  }
  (void)::eventfd_write(fd, 1);
}

}  // namespace velkor::proxy::wal
