#pragma once
// One entry of the dead-letter store (or of a replay spool file) and its line
// form: one JSON object per line,
//   {"dest_type": ..., "key": ..., "payload": ..., "reason": ..., "route_id": ...,
//    "status": 400, "time": "2026-12-15T10:50:00.123456789Z"}
// A payload that is not valid UTF-8 is kept byte for byte as "payload_base64"
// instead of "payload" (JSON text cannot carry it unchanged).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::proxy::deadletter {

struct DeadLetter {
  std::string key;  // the entry's key in the write-ahead log
  std::string route_id;
  std::string dest_type;
  int status = 0;          // the destination's HTTP status; 0 when there was no answer
  std::string reason;      // why it was discarded
  int64_t time_nanos = 0;  // when it was discarded, ns since the Unix epoch
  std::string payload;
};

// Appends the line form of `letter`, "\n" included.
void AppendLine(const DeadLetter& letter, std::string* out);
// Reads one line (without its "\n"); nullopt when it is not an entry.
std::optional<DeadLetter> ParseLine(std::string_view line);

// "2026-12-15T10:50:00.123456789Z"
std::string FormatTime(int64_t wall_nanos);

}  // namespace velkor::proxy::deadletter
