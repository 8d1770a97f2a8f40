#pragma once
// `velkor-agent dead-letter ...`: the operator's view of the dead-letter store.
//
//   dead-letter list                 summarises the store per route and destination
//   dead-letter replay [--route ID]  feeds the entries (of one route) back into
//                                    the write-ahead log under DLQ_DIR and removes
//                                    them from the store
//
// Replay writes into the log directly when no agent holds it; into a running
// agent's log it goes through that agent's replay spool (replay_spool.h).
// Settings come from the same environment variables as the agent's.
#include <cstdio>
#include <span>
#include <string_view>

#include "config/config.h"

namespace velkor::proxy::deadletter {

// Runs the command with the arguments after "dead-letter"; returns the exit
// status (0 done, 1 failed, 2 bad usage).
int RunDeadLetterCommand(std::span<const std::string_view> args, const config::EnvLookup& env,
                         std::FILE* out, std::FILE* err);

// The same for the process: arguments as main received them after
// "dead-letter", the process environment, stdout and stderr.
int DeadLetterMain(int argc, char** argv);

}  // namespace velkor::proxy::deadletter
