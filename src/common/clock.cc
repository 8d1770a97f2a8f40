/*
 * Supplies the clock defaults, the fake clock's jump listeners and the system clock's readings.
 * The base clock takes its zone offset from localtime_r and registers no listeners. FakeClock
 * keeps listeners in an id-keyed map under a mutex and calls every one on each Advance.
 * SystemClock reads CLOCK_REALTIME and CLOCK_MONOTONIC.
 */
#include "common/clock.h"

#include <ctime>

namespace velkor {

int32_t Clock::UtcOffsetSeconds(int64_t wall_nanos) const {
  std::time_t secs = static_cast<std::time_t>(wall_nanos / 1'000'000'000);
  std::tm local{};
  localtime_r(&secs, &local);
  // tm_gmtoff is in seconds east of UTC, so a zone one hour ahead gives 3600.
  return static_cast<int32_t>(local.tm_gmtoff);
}

// The base clock is never moved on request, so it stores nothing and hands out id 0.
int Clock::AddJumpListener(std::function<void()>) const { return 0; }
void Clock::RemoveJumpListener(int) const {}

int FakeClock::AddJumpListener(std::function<void()> on_jump) const {
  std::lock_guard<std::mutex> lock(listeners_mu_);
  // Ids start at 1 and only rise, so a removed id is never handed out again.
  int id = next_listener_++;
  listeners_.emplace(id, std::move(on_jump));
  return id;
}

void FakeClock::RemoveJumpListener(int id) const {
  std::lock_guard<std::mutex> lock(listeners_mu_);
  listeners_.erase(id);
}

void FakeClock::NotifyJump() const {
  // Held during the calls, so that a removed listener is never called after
  // RemoveJumpListener returns.
  std::lock_guard<std::mutex> lock(listeners_mu_);
  for (const auto& [id, on_jump] : listeners_) on_jump();
}

int64_t SystemClock::WallNanos() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t SystemClock::MonoNanos() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

const SystemClock& SystemClock::Instance() {
  static const SystemClock clock;
  return clock;
}

}  // namespace velkor
