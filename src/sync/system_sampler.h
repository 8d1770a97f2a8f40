#pragma once
// Whole-system CPU and memory load from /proc, for the heartbeat.
// Not thread-safe: the heartbeat thread is its only user.
#include <cstdint>
#include <optional>
#include <string>

namespace velkor::sync {

class SystemSampler {
 public:
  // Takes the first CPU sample now, so the first reading covers the span
  // since construction (start-up). `proc_dir` is replaceable for tests.
  explicit SystemSampler(std::string proc_dir = "/proc");

  // Busy share of all CPU time since the previous call (or construction), in
  // percent, 0 to 100. Never waits. 0 when /proc cannot be read or no time
  // has passed.
  double CpuPercent();

  // Physical memory in use (MemTotal - MemAvailable) as a percentage of
  // MemTotal. 0 when /proc/meminfo cannot be read.
  double MemoryPercent() const;

 private:
  struct CpuTimes {
    uint64_t busy = 0;
    uint64_t total = 0;
  };
  std::optional<CpuTimes> ReadCpu() const;

  std::string proc_dir_;
  std::optional<CpuTimes> previous_;
};

}  // namespace velkor::sync
