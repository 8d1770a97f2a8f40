// Runs the heartbeat_answer fuzz target over its kept inputs as a test.
#define LLVMFuzzerTestOneInput FuzzHeartbeatAnswer
#include "../../../fuzz/heartbeat_answer.cc"
#undef LLVMFuzzerTestOneInput

#include "fuzz/fuzz_replay.h"

FUZZ_REPLAY_TEST(heartbeat_answer, FuzzHeartbeatAnswer)
