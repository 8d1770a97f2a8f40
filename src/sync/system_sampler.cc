/*
 * Reads stat and meminfo under a configurable proc directory to give whole-system CPU and memory
 * percentages. ReadCpu sums the aggregate cpu line into busy and total ticks. CpuPercent compares
 * each new sample with the one held in previous_, which the constructor seeds, and replaces it
 * after every successful read. MemoryPercent keeps no state and parses two meminfo fields with the
 * same number reader.
 */
#include "sync/system_sampler.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/files.h"

namespace velkor::sync {
namespace {

// Parses the unsigned decimal at the front of s (after blanks), advancing s.
std::optional<uint64_t> NextNumber(std::string_view& s) {
  // Empty or blank-only input yields nullopt, and so does input whose next character is not a
  // digit.
  size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  s.remove_prefix(start);
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(ptr - s.data()));
  return v;
}

// The kB value of "Name:   123 kB" in /proc/meminfo.
std::optional<uint64_t> MemInfoField(std::string_view text, std::string_view name) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // The colon must follow the name directly, so a search for "MemTotal" does not match a line
    // whose name merely starts with it.
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      line.remove_prefix(name.size() + 1);
      return NextNumber(line);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

SystemSampler::SystemSampler(std::string proc_dir) : proc_dir_(std::move(proc_dir)) {
  previous_ = ReadCpu();
}

std::optional<SystemSampler::CpuTimes> SystemSampler::ReadCpu() const {
  Result<std::string> stat = ReadWholeFile(proc_dir_ + "/stat");
  if (!stat) return std::nullopt;
  std::string_view line(*stat);
  // Only the aggregate first line, "cpu " with a trailing space, is used, not the per-core "cpu0"
  // lines.
  if (line.substr(0, 4) != "cpu ") return std::nullopt;
  line.remove_prefix(4);
  line = line.substr(0, line.find('\n'));
  // user nice system idle iowait irq softirq steal [guest guest_nice]; guest
  // time is already part of user and nice, so it is not added again.
  uint64_t fields[8] = {};
  for (int i = 0; i < 8; ++i) {
    std::optional<uint64_t> v = NextNumber(line);
    if (!v) {
      if (i < 4) return std::nullopt;  // older kernels stop after idle
      break;
    }
    fields[i] = *v;
  }
  CpuTimes t;
  for (uint64_t f : fields) t.total += f;
  // Idle and iowait are the only ticks not counted as busy. Example: fields 100 5 50 800 20 0 5 0
  // give total 980 and busy 980 - 800 - 20 = 160.
  t.busy = t.total - fields[3] - fields[4];
  return t;
}

double SystemSampler::CpuPercent() {
  std::optional<CpuTimes> now = ReadCpu();
  // A failed read returns before previous_ is touched, so the next good read measures from the
  // last good sample.
  if (!now) return 0;
  std::optional<CpuTimes> before = previous_;
  // previous_ is replaced even when the result below is 0, so a counter that went backwards
  // becomes the new baseline.
  previous_ = now;
  if (!before || now->total <= before->total) return 0;
  double busy = now->busy >= before->busy ? static_cast<double>(now->busy - before->busy) : 0;
  // Example: busy rises from 160 to 260 while total rises from 980 to 1180, which gives 100 / 200
  // * 100 = 50 percent.
  double percent = busy / static_cast<double>(now->total - before->total) * 100.0;
  return std::clamp(percent, 0.0, 100.0);
}

double SystemSampler::MemoryPercent() const {
  Result<std::string> meminfo = ReadWholeFile(proc_dir_ + "/meminfo");
  if (!meminfo) return 0;
  std::optional<uint64_t> total = MemInfoField(*meminfo, "MemTotal");
  std::optional<uint64_t> available = MemInfoField(*meminfo, "MemAvailable");
  if (!total || !available || *total == 0) return 0;
  // If MemAvailable exceeds MemTotal, used is 0 instead of an unsigned wrap.
  uint64_t used = *total > *available ? *total - *available : 0;
  return static_cast<double>(used) / static_cast<double>(*total) * 100.0;
}

}  // namespace velkor::sync
