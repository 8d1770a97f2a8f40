#pragma once
#include <string>

namespace velkor {

// A random (version 4) UUID in canonical lowercase 8-4-4-4-12 form, from the
// system CSPRNG. Aborts the process if the random source fails.
std::string NewUUIDv4();

}  // namespace velkor
