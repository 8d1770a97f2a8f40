#pragma once
// Checks for fuzz targets: a failed check aborts, which libFuzzer reports as a crash.
#include <cstdio>
#include <cstdlib>
#include <string>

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
