#pragma once
// Reading a batch sink's configuration: its texts, thresholds and the names of
// the objects it receives.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/value.h"

namespace velkor::proxy::batcher {

inline constexpr int64_t kDefaultBatchSizeBytes = 5 * 1048576;
inline constexpr int64_t kDefaultBatchTimeNanos = 60'000'000'000;

// "batchSize": a JSON string holding a decimal integer n >= 1, n MiB; 5 MiB
// otherwise. Values too large to count in bytes saturate.
int64_t BatchSizeBytes(const json::Object& sink);
// "batchTime": the same rule, n seconds (in nanoseconds); 60 s otherwise.
int64_t BatchTimeNanos(const json::Object& sink);

// "velkor-YYYYMMDD-HHMMSS-<suffix><ext>" at unix_nanos (UTC); ext ".json" when
// the route's parser is exactly "json", else ".txt".
std::string ObjectName(int64_t unix_nanos, std::string_view suffix, std::string_view parser);

// The template with "YYYY", then "MM", "DD", "HH" replaced from unix_nanos
// (UTC), one trailing "/" removed, then "/" and the name; the name alone when
// the template is empty.
std::string ObjectPath(std::string_view path_template, int64_t unix_nanos, std::string_view name);

}  // namespace velkor::proxy::batcher
