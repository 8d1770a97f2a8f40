/*
 * Converts SyncTime values to and from RFC 3339 text and stamps the current instant from a Clock.
 * Formatting splits unix_nanos into whole seconds and a nonnegative fraction, shifts the seconds
 * by the stored offset into local wall time, and lets std::chrono turn the day count into a civil
 * date. Parsing checks the fixed-width fields, reads an optional fraction and a zone, then
 * converts back to UTC nanoseconds with overflow checks.
 */
#include "proxy/state/sync_time.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace velkor::proxy {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// 0001-01-01T00:00:00Z, the instant that means "never".
constexpr int64_t kZeroTimeUnixSeconds = -62'135'596'800;

// Rounds toward negative infinity, unlike /: FloorDiv(-1, kNanosPerSecond) is -1, so -1 ns formats
// as 1969-12-31T23:59:59.999999999Z rather than with a negative fraction.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly n decimal digits at text[at..].
bool Digits(std::string_view text, size_t at, size_t n, int* out) {
  if (at + n > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}

Error BadTime(std::string_view text) {
  return Error("cannot parse \"" + std::string(text) + "\" as an RFC 3339 time");
}

}  // namespace

SyncTime SyncTime::Now(const Clock& clock) {
  SyncTime t;
  t.is_zero = false;
  t.unix_nanos = clock.WallNanos();
  t.utc_offset_seconds = clock.UtcOffsetSeconds(t.unix_nanos);
  // Only times taken here carry a monotonic reading; parsed times leave mono_nanos empty.
  t.mono_nanos = clock.MonoNanos();
  return t;
}

std::string SyncTime::ToRfc3339() const {
  if (is_zero) return "0001-01-01T00:00:00Z";
  int64_t seconds = FloorDiv(unix_nanos, kNanosPerSecond);
  int64_t nanos = unix_nanos - seconds * kNanosPerSecond;
  int64_t local = seconds + utc_offset_seconds;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t of_day = local - days * kSecondsPerDay;
  std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(date.year()),
                        unsigned(date.month()), unsigned(date.day()), int(of_day / 3600),
                        int(of_day / 60 % 60), int(of_day % 60));
  std::string out(buf, n);
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", int(nanos));
    std::string_view fraction(buf);
    // Drops trailing zeros: 500000000 ns prints ".500000000" and keeps ".5"; since nanos is
    // nonzero, at least one digit always stays.
    out.append(fraction.substr(0, fraction.find_last_not_of('0') + 1));
  }
  // Offsets are written to the minute and any leftover seconds are lost; a parsed "+00:00" comes
  // back out as "Z".
  int offset_minutes = utc_offset_seconds / 60;
  if (utc_offset_seconds == 0) {
    out.push_back('Z');
  } else {
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+',
                  std::abs(offset_minutes) / 60, std::abs(offset_minutes) % 60);
    out.append(buf);
  }
  return out;
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM). Digits of the fraction past
// the ninth are ignored. Instants outside what int64 nanoseconds hold (about
// 1678 to 2262) are refused, except the zero time.
Result<SyncTime> SyncTime::ParseRfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The size check runs after the year's digits and covers the 19 fixed characters plus one more,
  // so text[19] below is in range.
  if (!Digits(text, 0, 4, &year) || text.size() < 20 || text[4] != '-' ||
      !Digits(text, 5, 2, &month) || text[7] != '-' || !Digits(text, 8, 2, &day) ||
      text[10] != 'T' || !Digits(text, 11, 2, &hour) || text[13] != ':' ||
      !Digits(text, 14, 2, &minute) || text[16] != ':' || !Digits(text, 17, 2, &second)) {
    return BadTime(text);
  }
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day)};
  // date.ok() rejects days the month lacks, such as 2023-02-29; a leap second written as 60 is
  // refused.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return BadTime(text);

  size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = kNanosPerSecond;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Each digit steps scale down by ten, so "123" adds 100000000 + 20000000 + 3000000 =
      // 123000000 ns; from the tenth digit on, digits are consumed but add nothing.
      if (scale > 1) {
        scale /= 10;
        nanos += (text[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return BadTime(text);
  }

  int offset_seconds = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    // The pos + 3 test keeps text[pos + 3] in range; Digits checks its own bounds for the hour and
    // minute.
    if (!Digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return BadTime(text);
    }
    offset_seconds = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return BadTime(text);
  }
  if (pos != text.size()) return BadTime(text);

  int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  int64_t unix_seconds =
      days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds;
  SyncTime t;
  // The zero instant is recognised after conversion, so any spelling of it, such as
  // 0001-01-01T01:00:00+01:00, gives the zero value, which the int64 nanosecond range below would
  // otherwise refuse.
  if (unix_seconds == kZeroTimeUnixSeconds && nanos == 0) return t;
  int64_t unix_nanos;
  if (__builtin_mul_overflow(unix_seconds, kNanosPerSecond, &unix_nanos) ||
      __builtin_add_overflow(unix_nanos, nanos, &unix_nanos)) {
    return Error("time \"" + std::string(text) + "\" is out of range");
  }
  t.is_zero = false;
  t.unix_nanos = unix_nanos;
  t.utc_offset_seconds = offset_seconds;
  return t;
}

}  // namespace velkor::proxy
