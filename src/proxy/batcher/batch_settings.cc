/*
 * Turns a batch sink's JSON settings into size and time thresholds, and builds the UTC-stamped
 * object name and storage path for each upload. Both thresholds go through PositiveSetting, and
 * both the name and the path take their calendar fields from UtcTime.
 */
#include "proxy/batcher/batch_settings.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include "proxy/wal/sink_choice.h"
#include "proxy/wal/wal_key.h"

namespace velkor::proxy::batcher {
namespace {

int64_t PositiveSetting(const json::Object& sink, std::string_view key, int64_t unit,
                        int64_t fallback) {
  // Same decimal rule as key timestamps; text that does not parse reads as 0,
  // below the minimum of 1.
  int64_t n = wal::ParseKeyTimestamp(sink.StringOrEmpty(key));
  if (n < 1) return fallback;
  // Saturates instead of overflowing: for batchSize, any n above 8796093022207 (INT64_MAX /
  // 1048576) gives INT64_MAX.
  if (n > std::numeric_limits<int64_t>::max() / unit) return std::numeric_limits<int64_t>::max();
  return n * unit;
}

std::tm UtcTime(int64_t unix_nanos) {
  // Floor division keeps times before 1970 on the right second.
  int64_t seconds = unix_nanos / 1'000'000'000;
  // C++ division truncates toward zero, so -1 ns would give second 0; the decrement makes it -1,
  // one second before 1970.
  if (unix_nanos % 1'000'000'000 < 0) --seconds;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return utc;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is never scanned again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string TwoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

}  // namespace

int64_t BatchSizeBytes(const json::Object& sink) {
  return PositiveSetting(sink, "batchSize", 1048576, kDefaultBatchSizeBytes);
}

int64_t BatchTimeNanos(const json::Object& sink) {
  return PositiveSetting(sink, "batchTime", 1'000'000'000, kDefaultBatchTimeNanos);
}

std::string ObjectName(int64_t unix_nanos, std::string_view suffix, std::string_view parser) {
  std::tm t = UtcTime(unix_nanos);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string name = "velkor-";
  name += stamp;
  name += '-';
  name += suffix;
  name += parser == "json" ? ".json" : ".txt";
  return name;
}

std::string ObjectPath(std::string_view path_template, int64_t unix_nanos, std::string_view name) {
  if (path_template.empty()) return std::string(name);
  std::tm t = UtcTime(unix_nanos);
  char year[16];
  std::snprintf(year, sizeof year, "%04d", t.tm_year + 1900);
  std::string path(path_template);
  // The inserted values are digits only, so a later pattern can never match inside them; month 3,
  // for example, becomes "03" through TwoDigits.
  ReplaceAll(path, "YYYY", year);
  ReplaceAll(path, "MM", TwoDigits(t.tm_mon + 1));
  ReplaceAll(path, "DD", TwoDigits(t.tm_mday));
  ReplaceAll(path, "HH", TwoDigits(t.tm_hour));
  // Only one slash is removed: "logs/" and "logs" both give "logs/<name>", while "logs//" gives
  // "logs//<name>".
  if (!path.empty() && path.back() == '/') path.pop_back();
  path += '/';
  path += name;
  return path;
}

}  // namespace velkor::proxy::batcher
