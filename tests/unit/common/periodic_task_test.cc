// PeriodicTask driven by a FakeClock: the tests wait for the task to be idle
// at an exact time (WaitingUntil) and move the clock; nothing sleeps.
#include "common/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "../support/http_sink.h"

namespace velkor {
namespace {

constexpr int64_t kSec = 1'000'000'000;
using std::chrono::seconds;

TEST(NextTickAfterTest, FirstGridTickAfterNow) {
  struct Case {
    int64_t now;
    int64_t want;
  } cases[] = {
      {0, 10},   // before the origin: the origin
      {10, 25},  // on a tick: that tick is past
      {24, 25},  // within a period
      {25, 40},  //
      {71, 85},  // several periods later: the ones between are skipped
  };
  for (const Case& c : cases) EXPECT_EQ(NextTickAfter(10, 15, c.now), c.want) << c.now;
}

// Records the clock time and kind of every run; a run may move the clock
// (how long it "takes").
class Recorder {
 public:
  explicit Recorder(FakeClock& clock) : clock_(clock) {}
  std::function<void(PeriodicTask::Run)> Fn() {
    return [this](PeriodicTask::Run run) {
      std::lock_guard<std::mutex> lock(mu_);
      runs_.push_back({clock_.MonoNanos(), run});
      if (!durations_.empty()) {
        int64_t d = durations_.front();
        durations_.erase(durations_.begin());
        clock_.Advance(d);
      }
    };
  }
  void NextRunsTake(std::vector<int64_t> durations) {
    std::lock_guard<std::mutex> lock(mu_);
    durations_ = std::move(durations);
  }
  std::vector<std::pair<int64_t, PeriodicTask::Run>> runs() {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }

 private:
  FakeClock& clock_;
  std::mutex mu_;
  std::vector<std::pair<int64_t, PeriodicTask::Run>> runs_;
  std::vector<int64_t> durations_;
};

class PeriodicTaskTest : public ::testing::Test {
 protected:
  // Times relative to the clock at the start of the test.
  int64_t T(int64_t seconds) const { return t0_ + seconds * kSec; }
  bool IdleUntil(PeriodicTask& task, int64_t until) {
    return testing::WaitUntil([&] { return task.WaitingUntil() == until; });
  }

  FakeClock clock_;
  const int64_t t0_ = clock_.MonoNanos();
  Recorder recorder_{clock_};
  using Run = PeriodicTask::Run;
};

TEST_F(PeriodicTaskTest, TicksKeepToTheGridAndOverrunTicksAreDropped) {
  PeriodicTask task({.name = "test", .first_delay = seconds(5), .period = seconds(10)},
                    recorder_.Fn(), clock_);
  task.Start();
  ASSERT_TRUE(IdleUntil(task, T(5)));
  // The first run takes 2 s: the next tick stays at 15, not 17.
  recorder_.NextRunsTake({2 * kSec, 23 * kSec});
  clock_.Advance(5 * kSec);
  ASSERT_TRUE(IdleUntil(task, T(15)));
  // The run at 15 takes until 38: the ticks at 25 and 35 are dropped.
  clock_.Advance(8 * kSec);
  ASSERT_TRUE(IdleUntil(task, T(45)));
  clock_.Advance(7 * kSec);  // 45
  ASSERT_TRUE(IdleUntil(task, T(55)));
  auto runs = recorder_.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].first, T(5));
  EXPECT_EQ(runs[1].first, T(15));
  EXPECT_EQ(runs[2].first, T(45));
  for (const auto& run : runs) EXPECT_EQ(run.second, Run::kTick);
}

TEST_F(PeriodicTaskTest, RunEndingOnATickHasOverrunIt) {
  PeriodicTask task({.period = seconds(10)}, recorder_.Fn(), clock_);
  recorder_.NextRunsTake({10 * kSec});
  task.Start();  // first tick at once
  ASSERT_TRUE(IdleUntil(task, T(20)));
  EXPECT_EQ(recorder_.runs().size(), 1u);
}

TEST_F(PeriodicTaskTest, WokenRunsLeaveTheGridAlone) {
  PeriodicTask task({.first_delay = seconds(10), .period = seconds(10)}, recorder_.Fn(), clock_);
  task.Start();
  ASSERT_TRUE(IdleUntil(task, T(10)));
  task.WakeAfter(seconds(4));
  ASSERT_TRUE(IdleUntil(task, T(4)));
  task.WakeAfter(seconds(6));  // replaces the request for 4
  ASSERT_TRUE(IdleUntil(task, T(6)));
  clock_.Advance(6 * kSec);
  ASSERT_TRUE(IdleUntil(task, T(10)));
  // The woken run overruns the tick at 10, which then runs right after it.
  recorder_.NextRunsTake({5 * kSec});
  task.Wake();
  ASSERT_TRUE(IdleUntil(task, T(20)));
  auto runs = recorder_.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], std::make_pair(T(6), Run::kWoken));
  EXPECT_EQ(runs[1], std::make_pair(T(6), Run::kWoken));
  EXPECT_EQ(runs[2], std::make_pair(T(11), Run::kTick));
}

TEST_F(PeriodicTaskTest, WakeCallsDuringARunCountOnce) {
  PeriodicTask* self = nullptr;
  std::atomic<int> runs{0};
  PeriodicTask task(
      {.period = seconds(10)},
      [&](Run) {
        if (runs++ == 0) {
          self->Wake();
          self->Wake();
        }
      },
      clock_);
  self = &task;
  task.Start();
  ASSERT_TRUE(IdleUntil(task, T(10)));
  EXPECT_EQ(runs, 2);
}

TEST_F(PeriodicTaskTest, StopEndsWaitingAndLaterRuns) {
  PeriodicTask task({.period = seconds(10)}, recorder_.Fn(), clock_);
  task.Stop();  // before Start: nothing, and Start then does nothing
  task.Start();
  EXPECT_FALSE(task.WaitingUntil().has_value());
  EXPECT_TRUE(recorder_.runs().empty());

  PeriodicTask running({.period = seconds(10)}, recorder_.Fn(), clock_);
  running.Start();
  ASSERT_TRUE(IdleUntil(running, T(10)));
  running.Stop();
  running.Stop();
  clock_.Advance(30 * kSec);
  running.Wake();
  EXPECT_EQ(recorder_.runs().size(), 1u);
}

TEST_F(PeriodicTaskTest, StopWaitsForTheRunInProgress) {
  std::atomic<bool> in_run{false}, release{false}, finished{false};
  PeriodicTask task(
      {.period = seconds(10)},
      [&](Run) {
        in_run = true;
        while (!release) std::this_thread::yield();
        finished = true;
      },
      clock_);
  task.Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return in_run.load(); }));
  std::thread releaser([&] {
    // Lets the run end only once Stop is under way: a window in which a Stop
    // that does not wait would return; nothing signals that Stop is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  task.Stop();
  EXPECT_TRUE(finished);
  releaser.join();
}

TEST(PeriodicTaskSystemClockTest, RunsOnRealTime) {
  std::atomic<int> runs{0};
  PeriodicTask task({.name = "test-real", .period = std::chrono::milliseconds(5)},
                    [&](PeriodicTask::Run) { ++runs; });
  task.Start();
  EXPECT_TRUE(testing::WaitUntil([&] { return runs >= 3; }));
  task.Stop();
}

}  // namespace
}  // namespace velkor
