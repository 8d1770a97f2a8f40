#pragma once
// Text from the network shown in log lines. Agent ids, sink names and sink
// bodies are chosen by whoever sends them; a newline among them would forge a
// log line of its own, so every control byte is written as an escape.
#include <string>
#include <string_view>

namespace velkor::controlplane {

// Escapes backslash and the bytes 0x00-0x1f and 0x7f (\n, \r, \t, \xNN) and
// cuts the result after `limit` input bytes, marking the cut with "...".
std::string LogSafe(std::string_view text, size_t limit = 300);

}  // namespace velkor::controlplane
