#pragma once
// A bounded list of texts in arrival order, newest last: the oldest entries go
// once either the count or the byte budget is exceeded (the newest entry always
// stays, whatever its size). Each entry carries a sequence number from the
// caller, so a reader can ask for what arrived after the last one it saw. Not
// thread-safe: the control plane calls it under its own lock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace velkor::controlplane {

struct FeedEntry {
  uint64_t seq = 0;
  int64_t at_ms = 0;
  std::string text;
};

class Feed {
 public:
  Feed(size_t max_entries, size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

  void Add(uint64_t seq, int64_t at_ms, std::string text) {
    bytes_ += text.size();
    entries_.push_back(FeedEntry{seq, at_ms, std::move(text)});
    while (entries_.size() > 1 && (entries_.size() > max_entries_ || bytes_ > max_bytes_)) {
      bytes_ -= entries_.front().text.size();
      entries_.pop_front();
    }
  }
  const std::deque<FeedEntry>& entries() const { return entries_; }
  uint64_t last_seq() const { return entries_.empty() ? 0 : entries_.back().seq; }
  size_t bytes() const { return bytes_; }

 private:
  size_t max_entries_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  std::deque<FeedEntry> entries_;
};

}  // namespace velkor::controlplane
