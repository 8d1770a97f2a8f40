/*
 * Builds write-ahead log keys as mode:route:type:time:suffix and takes them apart again. MakeKey
 * picks "http" or "batch" from the destination type and writes the time in decimal. SplitKey,
 * KeyGroup and ParseKeyTimestamp read the fields back as views into the key, without copying it.
 */
#include "proxy/wal/wal_key.h"

#include <charconv>

namespace velkor::proxy::wal {

bool IsHttpDestination(std::string_view dest_type) {
  return dest_type == "http_upstream" || dest_type == "webhook";
}

std::string MakeKey(std::string_view route_id, std::string_view dest_type, int64_t wall_nanos,
                    std::string_view suffix) {
  std::string_view mode = IsHttpDestination(dest_type) ? "http" : "batch";
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, wall_nanos);
  (void)ec;  // 24 bytes always hold an int64
  std::string_view time(digits, static_cast<size_t>(end - digits));
  std::string key;
  // The 4 covers the four ':' separators, so the appends below never reallocate.
  key.reserve(mode.size() + route_id.size() + dest_type.size() + time.size() + suffix.size() + 4);
  key.append(mode).push_back(':');
  key.append(route_id).push_back(':');
  key.append(dest_type).push_back(':');
  key.append(time).push_back(':');
  key.append(suffix);
  return key;
}

std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  SplitKey(key, parts);
  return parts;
}

void SplitKey(std::string_view key, std::vector<std::string_view>& parts) {
  parts.clear();
  size_t start = 0;
  for (;;) {
    size_t colon = key.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return;
    }
    parts.push_back(key.substr(start, colon - start));
    start = colon + 1;
  }
}

std::string_view KeyGroup(std::string_view key) {
  size_t end = 0;
  // Stops just past the third ':'; for "http:r1:webhook:123:ab" end becomes 16 and the result is
  // "http:r1:webhook:".
  for (int field = 0; field < 3; ++field) {
    size_t colon = key.find(':', end);
    if (colon == std::string_view::npos) return key;
    end = colon + 1;
  }
  return key.substr(0, end);
}

int64_t ParseKeyTimestamp(std::string_view field) {
  // An explicit plus sign is accepted like a minus sign.
  if (!field.empty() && field.front() == '+') {
    field.remove_prefix(1);
    // from_chars would read "-5" as negative, so "+-5" is refused here instead of parsing as -5.
    if (!field.empty() && field.front() == '-') return 0;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // Trailing text such as "12x" and a value outside int64 both give 0, which is also the result
  // for a field of "0".
  if (ec != std::errc() || end != field.data() + field.size()) return 0;
  return value;
}

}  // namespace velkor::proxy::wal
