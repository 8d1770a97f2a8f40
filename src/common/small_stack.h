#pragma once
// An explicit stack for tree walks that must not recurse (values nest 10,000
// levels deep): the first N entries live inline, so shallow walks allocate
// nothing; deeper ones spill to the heap.
#include <array>
#include <cstddef>
#include <vector>

namespace velkor {

template <typename T, size_t N>
class SmallStack {
 public:
  bool empty() const { return size_ == 0; }
  // Invalidated by push().
  T& top() { return size_ <= N ? inline_[size_ - 1] : heap_.back(); }
  void push(const T& v) {
    if (size_ < N) {
      inline_[size_] = v;
    } else {
      heap_.push_back(v);
    }
    ++size_;
  }
  void pop() {
    if (size_ > N) heap_.pop_back();
    --size_;
  }

 private:
  std::array<T, N> inline_{};
  std::vector<T> heap_;
  size_t size_ = 0;
};

}  // namespace velkor
