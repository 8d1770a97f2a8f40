#pragma once
// Checks and shared set-up for fuzz targets: a failed check aborts with its
// text, which libFuzzer reports as a crash and the unit-test replay shows.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log.h"
#include "proxy/state/routing_table.h"

namespace fuzz_check {

inline void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

inline void RequireSameForm(const std::string& got, const std::string& want) {
  if (got == want) return;
  std::fprintf(stderr, "forms differ:\n  got  %s\n  want %s\n", got.c_str(), want.c_str());
  std::abort();
}

}  // namespace fuzz_check

#define REQUIRE(condition) ::fuzz_check::Check(condition, #condition)

namespace fuzz_check {

// A fresh directory under /tmp named after `prefix`; the agent's log lines
// are silenced first, since a target runs millions of times.
inline std::string QuietTempDir(const std::string& prefix) {
  velkor::SetLogCaptureForTesting([](std::string_view) {});
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  REQUIRE(::mkdtemp(tmpl.data()) != nullptr);
  return tmpl;
}

// A table's JSON form read back and written again. Invalid UTF-8 becomes
// U+FFFD on the first pass, so forms compare equal only after one.
inline std::string RewrittenTable(const std::string& form) {
  velkor::Result<velkor::proxy::RoutingTable> table = velkor::proxy::RoutingTableFromJson(form);
  REQUIRE(table.ok());
  return velkor::proxy::ToJson(*table);
}

}  // namespace fuzz_check
