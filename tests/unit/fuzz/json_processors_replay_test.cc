// Runs the json_processors fuzz target over its kept inputs as a test.
#define LLVMFuzzerTestOneInput FuzzJsonProcessors
#include "../../../fuzz/json_processors.cc"
#undef LLVMFuzzerTestOneInput

#include "fuzz/fuzz_replay.h"

FUZZ_REPLAY_TEST(json_processors, FuzzJsonProcessors)
