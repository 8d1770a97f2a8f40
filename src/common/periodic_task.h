#pragma once
// Periodic work on a thread of its own: the one timer mechanism of the agent.
//
// Ticks lie on a fixed grid: Start() + first_delay + k * period. The rule for
// missed ticks: a run that lasts past one or more ticks is followed by the
// next tick on the grid after it ends; the ticks it overran are dropped, never
// made up and never run back to back. A run that ends exactly on a tick has
// overrun it.
//
// Besides the ticks, a task can be woken for one extra run (Wake, WakeAfter):
// those runs leave the grid alone, and a tick that fell due during one runs
// right after it. Runs never overlap: fn is called on the task's thread only.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/thread.h"

namespace velkor {

// The first tick on the grid origin + k * period (k >= 0) that lies after now.
int64_t NextTickAfter(int64_t origin, int64_t period, int64_t now);

class PeriodicTask {
 public:
  enum class Run {
    kTick,   // a tick of the grid
    kWoken,  // asked for by Wake or WakeAfter
  };

  struct Options {
    std::string name = {};                    // the thread's name, at most 15 characters
    std::chrono::nanoseconds first_delay{0};  // from Start() to the first tick
    std::chrono::nanoseconds period{std::chrono::seconds(1)};
    size_t stack_bytes = kDeepStackBytes;  // 0: the system's default
  };

  // Nothing runs before Start(). `clock` (its MonoNanos) places the ticks and
  // must outlive the task; a FakeClock moves the task only when advanced.
  PeriodicTask(Options options, std::function<void(Run)> fn,
               const Clock& clock = SystemClock::Instance());
  // Stops the task.
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the thread; the grid's origin is now. Later calls, and calls after
  // Stop(), do nothing. Aborts if no thread can be created.
  void Start();

  // Waits for a run in progress to end; no run starts after it returns. Any
  // thread but the task's own may call it, any number of times.
  void Stop();

  // Asks for one extra run as soon as the task is free; calls before it runs
  // count once. A tick that is due at the same time runs first.
  void Wake();
  // Asks for one extra run `delay` from now, replacing an earlier such request
  // that has not run yet. Independent of Wake().
  void WakeAfter(std::chrono::nanoseconds delay);

  // While the thread waits between runs: the clock time it waits for. For
  // tests, which wait for the task to be idle instead of sleeping.
  std::optional<int64_t> WaitingUntil() const;

 private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  static void* Main(void* self);
  void Loop();

  const Options options_;
  const std::function<void(Run)> fn_;
  const Clock& clock_;
  int jump_listener_ = 0;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool started_ = false;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  bool joined_ = false;    // guarded by mu_
  bool wake_now_ = false;  // guarded by mu_
  int64_t wake_at_ = kNever;
  int64_t origin_ = 0;
  int64_t next_tick_ = kNever;
  std::optional<int64_t> waiting_until_;
  pthread_t thread_{};
};

}  // namespace velkor
