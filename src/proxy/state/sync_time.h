#pragma once
// SyncTime: when the routing table was last synchronised, as a wall-clock
// instant with its zone offset, written and read in RFC 3339 form (the cache
// and the heartbeat carry it). A plain value; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"

namespace velkor::proxy {

// When the table was synchronised. Zero means never. A time taken in this
// process also carries a monotonic reading, which age checks prefer.
struct SyncTime {
  bool is_zero = true;
  int64_t unix_nanos = 0;
  int32_t utc_offset_seconds = 0;
  std::optional<int64_t> mono_nanos;

  static SyncTime Now(const Clock& clock);
  // RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the
  // zone offset ("Z" for UTC); the zero time is "0001-01-01T00:00:00Z".
  std::string ToRfc3339() const;
  static Result<SyncTime> ParseRfc3339(std::string_view text);
};

}  // namespace velkor::proxy
