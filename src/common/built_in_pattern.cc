/*
 * Compiles one built-in pattern with the given options, printing RE2's error to stderr and
 * aborting when it does not compile.
 */
#include "common/built_in_pattern.h"

#include <cstdio>
#include <cstdlib>

namespace velkor {

std::unique_ptr<RE2> CompileBuiltInPattern(std::string_view text, const RE2::Options& options) {
  auto re = std::make_unique<RE2>(text, options);
  if (!re->ok()) {
    std::fprintf(stderr, "built-in pattern does not compile: %s\n", re->error().c_str());
    std::abort();
  }
  return re;
}

}  // namespace velkor
