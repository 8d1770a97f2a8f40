/*
 * Runs fn_ on a pthread of its own. Start fixes the grid origin and launches Main, which names the
 * thread and enters Loop. Loop sleeps on wake_ until a tick, a Wake flag or a WakeAfter time falls
 * due, then calls fn_ with mu_ released. The public methods change the shared fields under mu_ and
 * then notify wake_, so the sleeping loop looks again. Stop sets stopping_ and joins the thread.
 */
#include "common/periodic_task.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velkor {

// Example: origin 100, period 10, now 125 gives 100 + (2 + 1) * 10 = 130, and now 130 gives 140,
// so a run ending exactly on a tick skips it. Before the origin, the origin itself is next.
int64_t NextTickAfter(int64_t origin, int64_t period, int64_t now) {
  if (now < origin) return origin;
  return origin + ((now - origin) / period + 1) * period;
}

PeriodicTask::PeriodicTask(Options options, std::function<void(Run)> fn, const Clock& clock)
    : options_(std::move(options)), fn_(std::move(fn)), clock_(clock) {
  // A jumping clock wakes the waiting thread so that it looks at the new time.
  jump_listener_ = clock_.AddJumpListener([this] {
    // Holding mu_ while notifying means the loop is either before its clock read or already
    // waiting, so the wake-up cannot fall between the two.
    std::lock_guard<std::mutex> lock(mu_);
    wake_.notify_all();
  });
}

PeriodicTask::~PeriodicTask() {
  Stop();
  clock_.RemoveJumpListener(jump_listener_);
}

void PeriodicTask::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  origin_ = clock_.MonoNanos() + options_.first_delay.count();
  next_tick_ = origin_;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options_.stack_bytes > 0) pthread_attr_setstacksize(&attr, options_.stack_bytes);
  int rc = pthread_create(&thread_, &attr, &PeriodicTask::Main, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("cannot start thread\n", stderr);
    std::abort();
  }
}

void PeriodicTask::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set even when the task never started, so a later Start returns at once.
    stopping_ = true;
    if (!started_ || joined_) return;
    // Only the first caller joins; later calls return above.
    joined_ = true;
  }
  wake_.notify_all();
  pthread_join(thread_, nullptr);
}

void PeriodicTask::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    wake_now_ = true;
  }
  wake_.notify_all();
}

void PeriodicTask::WakeAfter(std::chrono::nanoseconds delay) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    wake_at_ = clock_.MonoNanos() + delay.count();
  }
  wake_.notify_all();
}

std::optional<int64_t> PeriodicTask::WaitingUntil() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_until_;
}

void* PeriodicTask::Main(void* self) {
  auto* task = static_cast<PeriodicTask*>(self);
  if (!task->options_.name.empty()) {
    // pthread names hold at most 15 characters plus the terminator, so longer names are cut.
    pthread_setname_np(pthread_self(), task->options_.name.substr(0, 15).c_str());
  }
  task->Loop();
  return nullptr;
}

void PeriodicTask::Loop() {
  // Bounds one wait, so that far-off deadlines need no overflow care.
  constexpr int64_t kLongestWait = 3600LL * 1'000'000'000;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const int64_t now = clock_.MonoNanos();
    std::optional<Run> run;
    if (now >= next_tick_) {
      run = Run::kTick;
    } else if (wake_now_) {
      wake_now_ = false;
      run = Run::kWoken;
    } else if (now >= wake_at_) {
      wake_at_ = kNever;
      run = Run::kWoken;
    }
    if (!run) {
      const int64_t until = std::min(next_tick_, wake_at_);
      waiting_until_ = until;
      // A notify or a spurious return just loops back to re-read the clock and decide again.
      wake_.wait_for(lock, std::chrono::nanoseconds(std::min(until - now, kLongestWait)));
      waiting_until_.reset();
      continue;
    }
    // Released around fn_ so that Wake, WakeAfter, WaitingUntil and Stop do not block behind a
    // run.
    lock.unlock();
    fn_(*run);
    lock.lock();
    if (*run == Run::kTick) {
      // Measured after fn_ returns, so any ticks the run overran are dropped. Woken runs leave
      // next_tick_ as it is.
      next_tick_ = NextTickAfter(origin_, options_.period.count(), clock_.MonoNanos());
    }
  }
}

}  // namespace velkor
