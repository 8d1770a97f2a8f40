#pragma once
// Injectable time source. Behaviour that depends on time (pass-through age,
// batch age, sweeper cut-off) reads it from a Clock so tests need not sleep.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace velkor {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since the Unix epoch.
  virtual int64_t WallNanos() const = 0;
  // Nanoseconds on a monotonic clock with an arbitrary origin.
  virtual int64_t MonoNanos() const = 0;
  // Offset of the local time zone from UTC at the given wall time, in seconds.
  virtual int32_t UtcOffsetSeconds(int64_t wall_nanos) const;

  // For waiters that sleep until a time on this clock: `on_jump` is called,
  // on the thread that moved the clock, whenever the clock jumps ahead (a
  // test's FakeClock); a waiter then recomputes its timeout. The system clock
  // moves by itself and never calls it. Returns an id for RemoveJumpListener,
  // which must be called before `on_jump` dies and waits for no call.
  virtual int AddJumpListener(std::function<void()> on_jump) const;
  virtual void RemoveJumpListener(int id) const;
};

class SystemClock : public Clock {
 public:
  int64_t WallNanos() const override;
  int64_t MonoNanos() const override;
  static const SystemClock& Instance();
};

// A clock that moves only when told to; for tests.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t wall_nanos = 1'700'000'000'000'000'000,
                     int64_t mono_nanos = 1'000'000'000)
      : wall_(wall_nanos), mono_(mono_nanos) {}
  int64_t WallNanos() const override { return wall_.load(); }
  int64_t MonoNanos() const override { return mono_.load(); }
  int32_t UtcOffsetSeconds(int64_t) const override { return 0; }
  void Advance(int64_t nanos) {
    wall_ += nanos;
    mono_ += nanos;
    NotifyJump();
  }
  void SetWall(int64_t nanos) { wall_ = nanos; }

  int AddJumpListener(std::function<void()> on_jump) const override;
  void RemoveJumpListener(int id) const override;

 private:
  void NotifyJump() const;

  std::atomic<int64_t> wall_;
  std::atomic<int64_t> mono_;
  mutable std::mutex listeners_mu_;
  mutable int next_listener_ = 1;
  mutable std::map<int, std::function<void()>> listeners_;
};

}  // namespace velkor
