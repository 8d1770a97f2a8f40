#include "proxy/wal/delivery_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace velkor::proxy::wal {

DeliveryQueue::DeliveryQueue(size_t capacity, size_t byte_budget)
    : items_(capacity), byte_budget_(byte_budget) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    std::perror("eventfd");
    std::abort();
  }
}

DeliveryQueue::~DeliveryQueue() { ::close(wake_fd_); }

bool DeliveryQueue::TakeBudget(size_t n) {
  size_t current = bytes_.load(std::memory_order_relaxed);
  do {
    if (n > byte_budget_ || current > byte_budget_ - n) return false;
  } while (!bytes_.compare_exchange_weak(current, current + n, std::memory_order_relaxed));
  return true;
}

bool DeliveryQueue::Offer(WALItem&& item) {
  if (!item.payload_in_log && !TakeBudget(item.payload.size())) {
    item.payload_in_log = true;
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
    if (!item.payload_in_log) bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    claims_.Release(item.key);
    return false;
  }
  // Ordered after the push: a consumer that announced its wait before the push
  // is woken; one that announces it later sees the item itself.
  if (consumers_waiting_.load() > 0) Wake();
  return true;
}

std::optional<WALItem> DeliveryQueue::TryTake() {
  std::optional<WALItem> item = items_.TryPop();
  if (item && !item->payload_in_log) {
    bytes_.fetch_sub(item->payload.size(), std::memory_order_relaxed);
  }
  return item;
}

bool DeliveryQueue::PrepareToWait() {
  consumers_waiting_.fetch_add(1);
  return items_.Size() == 0;
}

void DeliveryQueue::PassOn() {
  if (consumers_waiting_.load() > 0 && items_.Size() > 0) Wake();
}

void DeliveryQueue::DoneWaiting(bool woken) {
  consumers_waiting_.fetch_sub(1);
  if (!woken) return;
  eventfd_t ignored;
  (void)::eventfd_read(wake_fd_, &ignored);
}

void DeliveryQueue::Wake() { (void)::eventfd_write(wake_fd_, 1); }

}  // namespace velkor::proxy::wal
