#pragma once
// Line parsers: turn one message text into a record of string fields.
//
// Each parser takes the whole message (which may hold line breaks) and returns
// a new object whose values are all strings, or an Error with a fixed text and
// nothing else. They keep no state and never log; the compiled patterns are
// immutable and shared by every thread.
#include <string_view>

#include "common/result.h"
#include "common/value.h"

namespace velkor::proxy {

// What a route's parser name selects. Names compare in lowercase with blanks
// turned into "_"; any other name, the empty one included, means no parsing.
enum class ParserKind {
  kNone,
  kRaw,
  kJson,
  kLogfmt,
  kApacheAccess,
  kApacheError,
  kSyslog,
  kNginxAccess
};
ParserKind NormalizeParser(std::string_view name);

// key=value pairs. Never fails (an empty text gives an empty object). A token
// that starts with "=" has no key: it is dropped at the next separator, its
// value text included, so it never leaks into the value of the next pair.
Result<json::Object> ParseLogFmt(std::string_view line);

// Common / combined access log: 9 fields. "invalid apache access log".
Result<json::Object> ParseApacheAccess(std::string_view line);

// Error log with a [client ...] part: 4 fields. "invalid apache error log".
Result<json::Object> ParseApacheError(std::string_view line);

// BSD syslog with priority: 5 fields, or 6 with "pid". "invalid syslog format".
Result<json::Object> ParseSyslog(std::string_view line);

// nginx combined access log: 8 fields, or 9 with "forwarded_for".
// "invalid nginx access log".
Result<json::Object> ParseNginxAccess(std::string_view line);

// Compiles the line patterns now rather than on first use; call once at
// start-up, before requests are served. Aborts if a pattern fails to compile.
void CompileLinePatterns();

}  // namespace velkor::proxy
