#pragma once
// The regular expressions written into the agent (line formats, scrub
// patterns) are compiled once, on first use. One that does not compile is a
// fault of the build, not of any input, so it ends the process with the
// pattern's error rather than leaving a parser or scrubber that matches
// nothing. Any thread; the result is immutable.
#include <re2/re2.h>

#include <memory>
#include <string_view>

namespace velkor {

std::unique_ptr<RE2> CompileBuiltInPattern(std::string_view text, const RE2::Options& options);

}  // namespace velkor
