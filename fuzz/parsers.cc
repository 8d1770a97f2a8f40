// Every line parser on arbitrary bytes: no crash, and every result has the
// promised shape (string values, the fixed keys, the exact error texts).
#include "proxy/engine/parsers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_check.h"

namespace {

using velkor::Result;
using velkor::json::Object;

// A failed parse must carry exactly `error` as its message. A parse that succeeds must yield
// between min_fields and max_fields entries, each a string. Equal bounds demand a fixed count,
// such as 9 for apache access lines.
void CheckPattern(const Result<Object>& got, const char* error, size_t min_fields,
                  size_t max_fields) {
  if (!got.ok()) {
    REQUIRE(got.error().message == error);
    return;
  }
  REQUIRE(got->size() >= min_fields && got->size() <= max_fields);
  for (const auto& [key, value] : got.value()) REQUIRE(value.IsString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const Result<Object> logfmt = velkor::proxy::ParseLogFmt(line);
  // logfmt is never allowed to reject input, whatever the bytes. Every key it yields must be
  // non-empty.
  REQUIRE(logfmt.ok());
  for (const auto& [key, value] : logfmt.value()) REQUIRE(!key.empty() && value.IsString());

  CheckPattern(velkor::proxy::ParseApacheAccess(line), "invalid apache access log", 9, 9);
  CheckPattern(velkor::proxy::ParseApacheError(line), "invalid apache error log", 4, 4);

  const Result<Object> syslog = velkor::proxy::ParseSyslog(line);
  // The 5..6 range lets syslog results differ by one field. A pid entry, when present, must hold
  // text.
  CheckPattern(syslog, "invalid syslog format", 5, 6);
  if (syslog.ok() && syslog->Find("pid") != nullptr)
    REQUIRE(!syslog->Find("pid")->AsString().empty());

  const Result<Object> nginx = velkor::proxy::ParseNginxAccess(line);
  // nginx results may have 8 or 9 fields. A forwarded_for entry, when present, must not be empty.
  CheckPattern(nginx, "invalid nginx access log", 8, 9);
  if (nginx.ok() && nginx->Find("forwarded_for") != nullptr) {
    REQUIRE(!nginx->Find("forwarded_for")->AsString().empty());
  }
  return 0;
}
