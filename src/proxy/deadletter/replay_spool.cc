#include "proxy/deadletter/replay_spool.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/clock.h"
#include "common/files.h"
#include "common/log.h"
#include "common/uuid.h"

namespace velkor::proxy::deadletter {
namespace {

constexpr std::string_view kSpoolPrefix = "replay-";
constexpr std::string_view kSpoolSuffix = ".jsonl";

std::vector<std::string> SpoolFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Temporary files of a write in progress start with ".".
    if (name.starts_with(kSpoolPrefix) && name.ends_with(kSpoolSuffix)) names.emplace_back(name);
  }
  ::closedir(d);
  // Names carry the write time at a fixed width: name order is time order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string SpoolDirectory(const std::string& dlq_dir) {
  return (std::filesystem::path(dlq_dir) / "velkor_replay").lexically_normal().string();
}

Status WriteSpoolFile(const std::string& spool_dir, std::span<const DeadLetter> entries) {
  if (Status error = MakeDirs(spool_dir, 0750); !error.ok()) return error;
  if (Status distrust = CheckPrivateDirectory(spool_dir); !distrust.ok()) return distrust;
  std::string lines;
  for (const DeadLetter& letter : entries) AppendLine(letter, &lines);
  char name[64];
  std::snprintf(name, sizeof name, "replay-%020lld-%s.jsonl",
                static_cast<long long>(SystemClock::Instance().WallNanos()),
                NewUuidV4().substr(0, 8).c_str());
  return WriteFileAtomic(spool_dir + "/" + name, lines, 0640);
}

ReplayIntake::ReplayIntake(std::string spool_dir, PayloadStore& store,
                           std::chrono::milliseconds period)
    : spool_dir_(std::move(spool_dir)),
      store_(store),
      // A pick-up at start, then every period; ticks a long pick-up overran
      // are dropped.
      task_({.name = "dl-replay", .first_delay = {}, .period = period, .stack_bytes = 0},
            [this](PeriodicTask::Run) { (void)PickUpOnce(); }) {}

void ReplayIntake::Start() { task_.Start(); }

size_t ReplayIntake::PickUpOnce() {
  size_t stored = 0;
  struct stat st {};
  if (::lstat(spool_dir_.c_str(), &st) != 0) return stored;  // nothing was ever spooled
  // Whatever lies here is stored and delivered with the routes' credentials:
  // only a directory that is ours alone is read (DLQ_DIR may sit under /tmp).
  if (Status distrust = CheckPrivateDirectory(spool_dir_); !distrust.ok()) {
    if (!distrust_logged_) {
      Logf("[DeadLetter] Not reading replay files: %s", distrust.message().c_str());
      distrust_logged_ = true;
    }
    return stored;
  }
  distrust_logged_ = false;
  for (const std::string& name : SpoolFiles(spool_dir_)) {
    const std::string path = spool_dir_ + "/" + name;
    Result<std::string> content = ReadWholeFile(path);
    if (!content.ok()) continue;
    std::string_view rest = content.value();
    size_t in_file = 0;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      std::optional<DeadLetter> letter = ParseLine(line);
      if (letter &&
          store_.Enqueue(letter->route_id, letter->dest_type, letter->payload) != Enqueued::kKept) {
        // Keep what is left for the next pick-up; those stored stay stored.
        if (Status error = WriteFileAtomic(path, rest, 0640); !error.ok()) {
          Logf("[DeadLetter] Failed to rewrite replay file %s: %s", path.c_str(),
               error.message().c_str());
        }
        if (in_file > 0) {
          Logf(
              "[DeadLetter] Replayed %zu entries from %s; the rest waits until the log takes "
              "writes again",
              in_file, path.c_str());
        }
        return stored;
      }
      if (letter) {
        ++stored;
        ++in_file;
      } else if (!line.empty()) {
        Logf("[DeadLetter] Skipped an unreadable line in replay file %s", path.c_str());
      }
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    ::unlink(path.c_str());
    Logf("[DeadLetter] Replayed %zu entries from %s", in_file, path.c_str());
  }
  return stored;
}

}  // namespace velkor::proxy::deadletter
