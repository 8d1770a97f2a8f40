#pragma once
// Token-bucket rate limiter: refills at `rate` tokens per second up to
// `capacity`, starts full. Allow() takes one token if one is there, never waits.
// Internally synchronised: all requests of a route draw from one bucket.
#include <algorithm>
#include <cstdint>
#include <mutex>

#include "common/clock.h"

namespace velkor {

class TokenBucket {
 public:
  // The clock must outlive the bucket; tests pass a FakeClock.
  TokenBucket(double rate, double capacity, const Clock& clock = SystemClock::Instance())
      : clock_(clock),
        rate_(rate),
        capacity_(capacity),
        tokens_(capacity),
        last_(clock.MonoNanos()) {}

  bool Allow() {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t now = clock_.MonoNanos();
    if (now > last_) {
      tokens_ = std::min(capacity_, tokens_ + static_cast<double>(now - last_) * 1e-9 * rate_);
      last_ = now;
    }
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

  double rate() const { return rate_; }
  double capacity() const { return capacity_; }

  // Bucket for a route's requests-per-second setting: capacity max(10, rate/10).
  static double CapacityFor(int64_t rate_per_sec) {
    return static_cast<double>(std::max<int64_t>(10, rate_per_sec / 10));
  }

 private:
  const Clock& clock_;
  std::mutex mu_;
  const double rate_;
  const double capacity_;
  double tokens_;
  int64_t last_;
};

}  // namespace velkor
