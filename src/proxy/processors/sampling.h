#pragma once
// The "sampling" processor: keeps a random fraction of records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/value.h"

namespace velkor::proxy::processors {

// config["sample_rate"], or nothing when it is missing or not a number (such a
// step keeps every record); that case is described in *problems (when given).
std::optional<double> CompileSampling(const json::Object& config,
                                      std::vector<std::string>* problems = nullptr);

// True (drop) when a fresh draw r in [0, 1) is >= `rate`. The generator is
// made for this one decision from `seed_nanos` (the wall clock in nanoseconds).
bool ApplySampling(double rate, int64_t seed_nanos);

// Compiles `config` and applies it: for one-off use (tests, fuzzing).
bool ApplySampling(const json::Object& config, int64_t seed_nanos);

// The draw: uniform in [0, 1), a 63-bit value times 2^-63.
double SampleDraw(int64_t seed_nanos);

}  // namespace velkor::proxy::processors
