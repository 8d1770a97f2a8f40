#pragma once
// Whole-file reads and writes, directory creation.
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace velkor {

// Reads the whole file. The error text is the system's ("open config/agent_id:
// no such file or directory" style is not imitated; strerror text is used).
Result<std::string> ReadWholeFile(const std::string& path);

// Creates the directory and its missing parents with exactly the given mode
// (whatever the umask). When `created` is given, the directories this call
// created are appended to it, outermost first.
Status MakeDirs(const std::string& path, mode_t mode, std::vector<std::string>* created = nullptr);

// Whether a directory may hold the agent's private state: it is not a
// symbolic link, it belongs to the process's effective user, and neither its
// group nor others may write to it. The error says which does not hold.
Status CheckPrivateDirectory(const std::string& path);

// Writes data to a temporary file (mode bits `mode`) in the same directory,
// then renames it over `path`, so a crash never leaves a half-written file.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace velkor
