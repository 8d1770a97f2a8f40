/*
 * Keeps dead letters as JSON lines in numbered files in one directory, appending to the newest
 * file, starting the next once the newest reaches max_file_bytes, and deleting the oldest files
 * while the total exceeds max_total_bytes. Every public operation takes the in-process mutex and
 * then an exclusive flock on the ".lock" file, which stays open from Open until destruction, so
 * threads and processes see one operation at a time. ListFiles supplies the numeric file order
 * that Write, ReadAll and Take all rely on. Take passes the selected entries to a callback, and
 * only after it succeeds rewrites each changed file atomically with its remaining raw lines, or
 * deletes it.
 */
#include "proxy/deadletter/dead_letter_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/log.h"

namespace velkor::proxy::deadletter {
namespace {

constexpr std::string_view kPrefix = "dead-letters-";
constexpr std::string_view kSuffix = ".jsonl";

// Reads errno, so it must be built before any further call can change it, as AppendToFile does
// before ftruncate and close.
Error SystemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Holds the cross-process lock for a scope.
class FileLock {
 public:
  // Blocks until any other holder unlocks, and retries when a signal interrupts the wait.
  explicit FileLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Only unlocks; the descriptor belongs to the store and stays open.
  ~FileLock() { ::flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

struct FileName {
  uint64_t sequence;
  std::string path;
};

// The store's files, oldest (lowest sequence) first.
std::vector<FileName> ListFiles(const std::string& directory) {
  std::vector<FileName> files;
  DIR* d = ::opendir(directory.c_str());
  if (!d) return files;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Only names of the form prefix, digits, suffix count; ".lock" and other files are ignored.
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    std::string_view digits = name.substr(kPrefix.size());
    digits.remove_suffix(kSuffix.size());
    // At most 18 digits, so the value stays below 10^18 and fits in uint64_t without overflow.
    if (digits.empty() || digits.size() > 18) continue;
    uint64_t sequence = 0;
    bool ok = true;
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      sequence = sequence * 10 + static_cast<uint64_t>(c - '0');
    }
    // "dead-letters-0000000042.jsonl" gives sequence 42; the sort below is numeric, so a name
    // wider than ten digits still sorts after narrower ones.
    if (ok) files.push_back({sequence, directory + "/" + std::string(name)});
  }
  ::closedir(d);
  std::sort(files.begin(), files.end(),
            [](const FileName& a, const FileName& b) { return a.sequence < b.sequence; });
  return files;
}

std::string PathFor(const std::string& directory, uint64_t sequence) {
  char name[48];
  // Pads to ten digits: sequence 7 gives "dead-letters-0000000007.jsonl", which ListFiles parses
  // back to 7.
  std::snprintf(name, sizeof name, "dead-letters-%010llu.jsonl",
                static_cast<unsigned long long>(sequence));
  return directory + "/" + name;
}

uint64_t FileBytes(const std::string& path) {
  struct stat st {};
  // Returns 0 when stat fails, for example for a file not yet created.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

Status AppendToFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return SystemError("open " + path);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error error = SystemError("write " + path);
      // A partial line would not parse; cut back to what was there.
      if (done > 0) (void)::ftruncate(fd, static_cast<off_t>(FileBytes(path) - done));
      ::close(fd);
      return error;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return SystemError("close " + path);
  return Status::Ok();
}

// Calls fn with each non-empty line of text, without its line end.
template <class Fn>
void ForEachLine(std::string_view text, Fn fn) {
  // A last line without '\n' is still passed, and empty lines are skipped: "a\n\nb" calls fn with
  // "a" and "b".
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty()) fn(line);
  }
}

}  // namespace

DeadLetterStore::DeadLetterStore(std::string directory, int lock_fd, DeadLetterOptions options)
    : directory_(std::move(directory)), lock_fd_(lock_fd), options_(options) {}

// Closing the descriptor also drops any flock still held on it.
DeadLetterStore::~DeadLetterStore() { ::close(lock_fd_); }

Result<std::unique_ptr<DeadLetterStore>> DeadLetterStore::Open(const std::string& directory,
                                                               DeadLetterOptions options) {
  // Open creates the directory and the lock file but takes no lock; each operation takes it.
  if (Status error = MakeDirs(directory, 0750); !error.ok()) {
    return Error("create dead-letter directory " + directory + ": " + error.message());
  }
  std::string lock_path = directory + "/.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return SystemError("open " + lock_path);
  return std::unique_ptr<DeadLetterStore>(new DeadLetterStore(directory, fd, options));
}

Status DeadLetterStore::Write(std::span<const DeadLetter> entries) {
  // An empty batch touches neither the locks nor the disk.
  if (entries.empty()) return Status::Ok();
  std::string lines;
  // Lines are serialised before the locks are taken, so the locks cover only the file I/O.
  for (const DeadLetter& letter : entries) AppendLine(letter, &lines);

  std::lock_guard<std::mutex> guard(mu_);
  FileLock lock(lock_fd_);
  std::vector<FileName> files = ListFiles(directory_);
  // An empty directory starts at 1. A newest file still under max_file_bytes is appended to;
  // otherwise the next number is used. The check comes before the append, so a file can end up
  // past the limit.
  uint64_t sequence = files.empty() ? 1 : files.back().sequence;
  if (!files.empty() && FileBytes(files.back().path) >= options_.max_file_bytes) ++sequence;
  std::string path = PathFor(directory_, sequence);
  if (Status error = AppendToFile(path, lines); !error.ok()) return error;

  // Over the cap: the oldest files go, never the one just written.
  files = ListFiles(directory_);
  uint64_t total = 0;
  for (const FileName& f : files) total += FileBytes(f.path);
  // The bound i + 1 < size spares the newest file. With files of 100, 100 and 100 bytes and a cap
  // of 150, the first is removed (total 200), then the second (total 100), and the loop stops.
  for (size_t i = 0; i + 1 < files.size() && total > options_.max_total_bytes; ++i) {
    uint64_t bytes = FileBytes(files[i].path);
    // When unlink fails, the total is left unchanged and the next file is tried.
    if (::unlink(files[i].path.c_str()) == 0) {
      total -= bytes;
      Logf("[DeadLetter] Store over its cap of %llu bytes; removed its oldest file %s",
           static_cast<unsigned long long>(options_.max_total_bytes), files[i].path.c_str());
    }
  }
  return Status::Ok();
}

Result<std::vector<StoredFile>> DeadLetterStore::ReadAll() {
  std::lock_guard<std::mutex> guard(mu_);
  FileLock lock(lock_fd_);
  return ReadAllLocked();
}

Result<std::vector<StoredFile>> DeadLetterStore::ReadAllLocked() {
  std::vector<StoredFile> out;
  for (const FileName& f : ListFiles(directory_)) {
    Result<std::string> content = ReadWholeFile(f.path);
    // One file that cannot be read fails the whole read.
    if (!content.ok()) return Error("read " + f.path + ": " + content.error().message);
    StoredFile file;
    file.path = f.path;
    file.bytes = content->size();
    ForEachLine(content.value(), [&file](std::string_view line) {
      if (std::optional<DeadLetter> letter = ParseLine(line)) {
        file.entries.push_back(std::move(*letter));
      } else {
        ++file.unreadable_lines;
      }
    });
    out.push_back(std::move(file));
  }
  return out;
}

Status DeadLetterStore::Take(const std::function<bool(const DeadLetter&)>& select,
                             const std::function<Status(std::vector<DeadLetter>&)>& take) {
  std::lock_guard<std::mutex> guard(mu_);
  FileLock lock(lock_fd_);
  // Raw lines are kept per file so that what stays is rewritten unchanged.
  struct Pending {
    std::string path;
    std::string kept;
    bool changed = false;
  };
  std::vector<Pending> pending;
  std::vector<DeadLetter> taken;
  for (const FileName& f : ListFiles(directory_)) {
    Result<std::string> content = ReadWholeFile(f.path);
    if (!content.ok()) return Error("read " + f.path + ": " + content.error().message);
    Pending p{f.path, {}, false};
    ForEachLine(content.value(), [&](std::string_view line) {
      std::optional<DeadLetter> letter = ParseLine(line);
      // Lines that do not parse are always kept and never reach select.
      if (letter && select(*letter)) {
        taken.push_back(std::move(*letter));
        p.changed = true;
      } else {
        // Kept lines are rewritten with '\n', so a final line lacking one gains it; empty lines
        // are dropped by ForEachLine.
        p.kept.append(line).push_back('\n');
      }
    });
    pending.push_back(std::move(p));
  }
  // When nothing is selected, take is not called and no file is touched.
  if (taken.empty()) return Status::Ok();
  // take runs under both locks, so no Write can append in between; on failure every file is left
  // as it was.
  if (Status error = take(taken); !error.ok()) return error;
  for (const Pending& p : pending) {
    if (!p.changed) continue;
    // A file whose lines were all taken is deleted; any other changed file is replaced atomically.
    if (p.kept.empty()) {
      if (::unlink(p.path.c_str()) != 0) return SystemError("remove " + p.path);
    } else if (Status error = WriteFileAtomic(p.path, p.kept, 0640); !error.ok()) {
      return error;
    }
  }
  return Status::Ok();
}

}  // namespace velkor::proxy::deadletter
