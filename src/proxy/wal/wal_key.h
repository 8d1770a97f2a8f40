#pragma once
// Entry keys of the write-ahead log: "%s:%s:%s:%d:%s" = mode, route id,
// destination type, write time in ns since the Unix epoch, 8 hex digits.
// Bytewise key order makes each mode one contiguous range ("batch:", "http:")
// and keeps a route's entries of one type together, oldest first.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::proxy::wal {

inline constexpr std::string_view kHttpPrefix = "http:";
inline constexpr std::string_view kBatchPrefix = "batch:";

// True for the destination types delivered one by one over HTTP (exact match).
bool IsHttpDestination(std::string_view dest_type);

std::string MakeKey(std::string_view route_id, std::string_view dest_type, int64_t wall_nanos,
                    std::string_view suffix);

// Splits at every ':' (empty parts kept). The views point into key.
std::vector<std::string_view> SplitKey(std::string_view key);
// The same into `parts`, reusing its capacity (for walks over many keys).
void SplitKey(std::string_view key, std::vector<std::string_view>& parts);

// The key's group: its mode, route id and destination type with their three
// ':' ("http:r1:webhook:"), under which the group's entries sort by time; the
// whole key when it has fewer fields.
std::string_view KeyGroup(std::string_view key);

// The key's timestamp field read as a signed decimal; 0 when it does not parse.
int64_t ParseKeyTimestamp(std::string_view field);

}  // namespace velkor::proxy::wal
