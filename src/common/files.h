#pragma once
// Whole-file reads and writes, directory creation.
#include <string>
#include <sys/types.h>

#include "common/result.h"

namespace velkor {

// Reads the whole file. The error text is the system's ("open config/agent_id:
// no such file or directory" style is not imitated; strerror text is used).
Result<std::string> ReadWholeFile(const std::string& path);

// Creates the directory and its missing parents with the given mode.
Status MakeDirs(const std::string& path, mode_t mode);

// Writes data to a temporary file (mode bits `mode`) in the same directory,
// then renames it over `path`, so a crash never leaves a half-written file.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace velkor
