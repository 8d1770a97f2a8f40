#pragma once
// The dead-letter store: entries the agent is about to discard (a destination
// refused them, or no usable destination is left for them) are first appended
// here, so an operator can look at them and replay them once the cause is
// mended. A directory of JSON-lines files ("dead-letters-NNNNNNNNNN.jsonl",
// see dead_letter.h), appended to in order; a file that reaches
// max_file_bytes is closed and the next one started; when all files together
// exceed max_total_bytes the oldest files are removed (logged).
//
// The agent writes; the `dead-letter` command reads, and removes what it
// replayed. Both take an exclusive lock on "<dir>/.lock" (flock) for each
// step, so an append never lands in a file the command is rewriting.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "proxy/deadletter/dead_letter.h"

namespace velkor::proxy::deadletter {

struct DeadLetterOptions {
  uint64_t max_file_bytes = 16ull << 20;
  uint64_t max_total_bytes = 256ull << 20;
};

// What one file holds, for the command.
struct StoredFile {
  std::string path;
  uint64_t bytes = 0;
  std::vector<DeadLetter> entries;
  size_t unreadable_lines = 0;  // kept as they are, never replayed
};

class DeadLetterStore {
 public:
  // Creates the directory (0750, with parents) when missing.
  static Result<std::unique_ptr<DeadLetterStore>> Open(const std::string& directory,
                                                       DeadLetterOptions options = {});
  ~DeadLetterStore();
  DeadLetterStore(const DeadLetterStore&) = delete;
  DeadLetterStore& operator=(const DeadLetterStore&) = delete;

  // Appends the entries together (one write). Safe from many threads. An
  // error means none of them is known to be kept.
  Status Write(std::span<const DeadLetter> entries);

  // Every file in order, oldest first.
  Result<std::vector<StoredFile>> ReadAll();

  // Under the lock: hands every entry that `select` accepts to `take`, and once
  // `take` succeeds removes those entries from the files (a file left empty is
  // deleted). Nothing is removed when `take` fails.
  Status Take(const std::function<bool(const DeadLetter&)>& select,
              const std::function<Status(std::vector<DeadLetter>&)>& take);

  const std::string& directory() const { return directory_; }

 private:
  DeadLetterStore(std::string directory, int lock_fd, DeadLetterOptions options);
  Result<std::vector<StoredFile>> ReadAllLocked();

  const std::string directory_;
  const int lock_fd_;
  const DeadLetterOptions options_;
  std::mutex mu_;  // flock excludes other processes; this, our own threads
};

}  // namespace velkor::proxy::deadletter
