#pragma once
// The process-wide logger: one line per message on stderr, prefixed with the
// local time as "YYYY/MM/DD HH:MM:SS ". No levels. Thread-safe; each message is
// written with a single write(2) so lines of concurrent threads never interleave.
#include <functional>
#include <string_view>

namespace velkor {

// printf-style formatting of one message.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(std::string_view message);

// Tests may capture messages (the text without the time prefix). Pass nullptr to
// restore stderr. Not for production use.
void SetLogCaptureForTesting(std::function<void(std::string_view)> capture);

}  // namespace velkor
