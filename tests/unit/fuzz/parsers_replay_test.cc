// Renames the fuzz entry point so the parsers fuzzer's corpus can be replayed as a unit test.
#define LLVMFuzzerTestOneInput FuzzParsers
#include "../../../fuzz/parsers.cc"
#undef LLVMFuzzerTestOneInput

#include "fuzz/fuzz_replay.h"

FUZZ_REPLAY_TEST(parsers, FuzzParsers)
