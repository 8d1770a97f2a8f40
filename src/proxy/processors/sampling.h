#pragma once
// The "sampling" processor: keeps a random fraction of records.
#include <cstdint>

#include "common/value.h"

namespace velkor::proxy::processors {

// True (drop) when a fresh draw r in [0, 1) is >= config["sample_rate"]. The
// generator is made for this one decision from `seed_nanos` (the wall clock in
// nanoseconds). A missing or non-number rate keeps the record.
bool applySampling(const json::Object& config, int64_t seed_nanos);

// The draw: uniform in [0, 1), a 63-bit value times 2^-63.
double sampleDraw(int64_t seed_nanos);

}  // namespace velkor::proxy::processors
