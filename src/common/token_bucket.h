#pragma once
// Token-bucket rate limiter: refills at `rate` tokens per second up to
// `capacity`, starts full. Allow() takes one token if one is there, never waits.
// Internally synchronised: all requests of a route draw from one bucket.
#include <algorithm>
#include <chrono>
#include <mutex>

namespace velkor {

class TokenBucket {
 public:
  TokenBucket(double rate, double capacity)
      : rate_(rate), capacity_(capacity), tokens_(capacity), last_(Now()) {}

  bool Allow() {
    std::lock_guard<std::mutex> lock(mu_);
    double now = Now();
    tokens_ = std::min(capacity_, tokens_ + (now - last_) * rate_);
    last_ = now;
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

  double rate() const { return rate_; }
  double capacity() const { return capacity_; }

  // Bucket for a route's requests-per-second setting: capacity max(10, rate/10).
  static long CapacityFor(long rate_per_sec) { return std::max(10L, rate_per_sec / 10); }

 private:
  static double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::mutex mu_;
  const double rate_;
  const double capacity_;
  double tokens_;
  double last_;
};

}  // namespace velkor
