#include "proxy/wal/delivery_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace velkor::proxy::wal {

DeliveryQueue::DeliveryQueue(size_t capacity) : items_(capacity) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    std::perror("eventfd");
    std::abort();
  }
}

DeliveryQueue::~DeliveryQueue() { ::close(wake_fd_); }

bool DeliveryQueue::Offer(WALItem&& item) {
  if (!items_.TryMoveIn(item)) {
    claims_.Release(item.Key);
    return false;
  }
  // Ordered after the push: a consumer that announced its wait before the push
  // is woken; one that announces it later sees the item itself.
  if (consumers_waiting_.load() > 0) Wake();
  return true;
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
