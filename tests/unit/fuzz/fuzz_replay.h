#pragma once
// Replays a fuzz target's seed corpus and kept crash inputs (fuzz/seeds/<target>,
// fuzz/regressions/<target>) in the unit tests, so every fixed crash stays fixed
// without a clang build. A replay TU includes the target's source with
// LLVMFuzzerTestOneInput renamed, then instantiates FUZZ_REPLAY_TEST.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"

namespace velkor::fuzz_replay {

using FuzzEntry = int (*)(const uint8_t* data, size_t size);

// Absolute, so the binary finds the inputs from any working directory
// (__FILE__ is relative to the build directory).
inline std::filesystem::path RepoRoot() { return VELKOR_SOURCE_DIR; }

// Every input file kept for `target`, in a stable order.
inline std::vector<std::filesystem::path> Inputs(const std::string& target) {
  std::vector<std::filesystem::path> files;
  for (const char* kind : {"seeds", "regressions"}) {
    std::filesystem::path dir = RepoRoot() / "fuzz" / kind / target;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline void Replay(const std::string& target, FuzzEntry entry) {
  std::vector<std::filesystem::path> files = Inputs(target);
  ASSERT_FALSE(files.empty()) << "no inputs kept for " << target;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    Result<std::string> data = ReadWholeFile(file.string());
    ASSERT_TRUE(data.ok());
    // A failed check inside the target aborts the test binary with its message.
    entry(reinterpret_cast<const uint8_t*>(data->data()), data->size());
  }
  SetLogCaptureForTesting(nullptr);
}

}  // namespace velkor::fuzz_replay

#define FUZZ_REPLAY_TEST(target, entry) \
  TEST(FuzzReplay, target) { ::velkor::fuzz_replay::Replay(#target, entry); }
