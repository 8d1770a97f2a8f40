#pragma once
// Random identifiers for names the agent makes up (agent id, object and file
// names). Stateless apart from a per-thread random buffer: any thread.
#include <string>

namespace velkor {

// A random (version 4) UUID in canonical lowercase 8-4-4-4-12 form, from the
// system CSPRNG. Aborts the process if the random source fails.
std::string NewUuidV4();

// The first 8 characters of a fresh NewUuidV4(): 8 lowercase hexadecimal
// digits, all random (a version 4 UUID's first 4 bytes carry no fixed bits).
// Draws from a per-thread buffer refilled from the CSPRNG, so hot paths do not
// pay a generator call each time.
void NewUuidV4Prefix(char out[8]);

}  // namespace velkor
