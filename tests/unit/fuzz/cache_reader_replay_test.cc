// Runs the cache_reader fuzz target over its kept inputs as a test.
#define LLVMFuzzerTestOneInput FuzzCacheReader
#include "../../../fuzz/cache_reader.cc"
#undef LLVMFuzzerTestOneInput

#include "fuzz/fuzz_replay.h"

FUZZ_REPLAY_TEST(cache_reader, FuzzCacheReader)
