#pragma once
// Bounded FIFO that never waits: an item offered to a full queue is dropped,
// and a take from an empty one returns nothing. Internally synchronised.
#include <deque>
#include <mutex>
#include <optional>

namespace velkor {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Non-blocking offer; false when the queue is full and the item was dropped.
  bool TryPush(T item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    return true;
  }

  // Like TryPush, but moves from item only when it was accepted, so a caller
  // can still use a dropped item.
  bool TryMoveIn(T& item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    return true;
  }

  // The next item without waiting; nullopt when the queue is empty.
  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
};

}  // namespace velkor
