/*
 * Parses the arguments after "dead-letter", loads the delivery settings from the environment,
 * opens the dead-letter store and then either summarises it or moves its entries back into the
 * write-ahead log. List reads every store file and groups the entries by route and destination.
 * Replay passes the selected entries through the store's Take, either to the replay spool when
 * another process holds the log's LOCK file or straight into the log otherwise. Take removes
 * entries only after that hand-over succeeded, so a failed replay keeps them in the store. The
 * exit status is 0 on success, 1 on failure and 2 on bad usage.
 */
#include "proxy/deadletter/dead_letter_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/clock.h"
#include "common/files.h"
#include "common/uuid.h"
#include "proxy/deadletter/dead_letter_store.h"
#include "proxy/deadletter/replay_spool.h"
#include "proxy/wal/store.h"
#include "proxy/wal/wal_key.h"

namespace velkor::proxy::deadletter {
namespace {

constexpr const char kUsage[] =
    "usage: velkor-agent dead-letter list\n"
    "       velkor-agent dead-letter replay [--route ID]\n";

// A missing path and a path that is not a directory both give false.
bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when another process holds the store's lock: an agent is running on it.
bool StoreIsHeld(const std::string& wal_path) {
  // The file is opened without O_CREAT, so a log that was never created counts as not held; the
  // F_GETLK probe only asks about a conflicting lock and takes none itself.
  int fd = ::open((wal_path + "/LOCK").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // Any fcntl failure also counts as not held, and the replay then writes into the log directly.
  bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// Each entry gets a fresh key built from its route, destination, the current wall time and a
// random eight-character suffix, so entries read at the same clock value still get distinct keys.
Status WriteIntoStore(const std::string& wal_path, std::span<const DeadLetter> entries) {
  if (Status error = MakeDirs(wal_path, 0750); !error.ok()) return error;
  // The same trust the agent asks of its log directory before LevelDB opens it.
  if (Status distrust = CheckPrivateDirectory(wal_path); !distrust.ok()) return distrust;
  Result<std::unique_ptr<wal::Store>> store = wal::Store::Open(wal_path);
  if (!store.ok()) return Error("open " + wal_path + ": " + store.error().message);
  for (const DeadLetter& letter : entries) {
    char suffix[8];
    NewUuidV4Prefix(suffix);
    // The suffix array has no terminator; the string_view is given its length of 8 explicitly.
    std::string key =
        wal::MakeKey(letter.route_id, letter.dest_type, SystemClock::Instance().WallNanos(),
                     std::string_view(suffix, sizeof suffix));
    if (Status error = store.value()->Put(key, letter.payload); !error.ok()) return error;
  }
  store.value()->Close();
  return Status::Ok();
}

int List(DeadLetterStore& store, std::FILE* out, std::FILE* err) {
  Result<std::vector<StoredFile>> files = store.ReadAll();
  if (!files.ok()) {
    std::fprintf(err, "dead-letter: %s\n", files.error().message.c_str());
    return 1;
  }
  struct Summary {
    size_t entries = 0;
    uint64_t payload_bytes = 0;
    int64_t oldest = 0, newest = 0;
    std::map<int, size_t> statuses;
  };
  // Keyed by (route_id, dest_type); std::map prints the rows sorted by route, then destination.
  std::map<std::pair<std::string, std::string>, Summary> by_sink;
  size_t entries = 0, unreadable = 0;
  uint64_t bytes = 0;
  for (const StoredFile& file : files.value()) {
    bytes += file.bytes;
    unreadable += file.unreadable_lines;
    for (const DeadLetter& letter : file.entries) {
      Summary& s = by_sink[{letter.route_id, letter.dest_type}];
      // The first entry of a sink sets both bounds, because Summary starts at 0; entries at times
      // 50, 20 and 80 give oldest 20 and newest 80.
      if (s.entries == 0 || letter.time_nanos < s.oldest) s.oldest = letter.time_nanos;
      if (s.entries == 0 || letter.time_nanos > s.newest) s.newest = letter.time_nanos;
      ++s.entries;
      s.payload_bytes += letter.payload.size();
      // Printed later as "code:count" pairs in ascending code order, e.g. "500:3,503:1".
      ++s.statuses[letter.status];
      ++entries;
    }
  }
  std::fprintf(out, "Dead-letter store %s: %zu entries in %zu files (%llu bytes)\n",
               store.directory().c_str(), entries, files->size(),
               static_cast<unsigned long long>(bytes));
  if (unreadable > 0) std::fprintf(out, "%zu unreadable lines are kept as they are\n", unreadable);
  // With no readable entries, only the headline and the unreadable-line note are printed, without
  // the table.
  if (by_sink.empty()) return 0;
  std::fprintf(out, "ROUTE\tDESTINATION\tENTRIES\tPAYLOAD_BYTES\tSTATUSES\tOLDEST\tNEWEST\n");
  for (const auto& [sink, s] : by_sink) {
    std::string statuses;
    for (const auto& [status, count] : s.statuses) {
      if (!statuses.empty()) statuses += ",";
      statuses += std::to_string(status) + ":" + std::to_string(count);
    }
    std::fprintf(out, "%s\t%s\t%zu\t%llu\t%s\t%s\t%s\n", sink.first.c_str(), sink.second.c_str(),
                 s.entries, static_cast<unsigned long long>(s.payload_bytes), statuses.c_str(),
                 FormatTime(s.oldest).c_str(), FormatTime(s.newest).c_str());
  }
  return 0;
}

int Replay(DeadLetterStore& store, const std::optional<std::string>& route,
           const config::DeliverySettings& settings, std::FILE* out, std::FILE* err) {
  // With dlq_dir "/var/dlq/", this yields "/var/dlq/velkor_wal".
  const std::string wal_path =
      (std::filesystem::path(settings.dlq_dir) / "velkor_wal").lexically_normal().string();
  // Checked once, before Take, so the whole batch goes to a single destination.
  const bool running = StoreIsHeld(wal_path);
  const std::string spool = SpoolDirectory(settings.dlq_dir);
  size_t replayed = 0;
  // Without a route every entry is selected, otherwise only exact route_id matches. Take skips the
  // callback when nothing is selected, so replayed then stays 0.
  Status done = store.Take(
      [&](const DeadLetter& letter) { return !route || letter.route_id == *route; },
      [&](std::vector<DeadLetter>& entries) {
        replayed = entries.size();
        return running ? WriteSpoolFile(spool, entries) : WriteIntoStore(wal_path, entries);
      });
  if (!done.ok()) {
    std::fprintf(err, "dead-letter: replay failed, nothing was removed: %s\n",
                 done.message().c_str());
    return 1;
  }
  if (replayed == 0) {
    std::fprintf(out, "No dead letters%s%s to replay\n", route ? " of route " : "",
                 route ? route->c_str() : "");
  } else if (running) {
    std::fprintf(out,
                 "Handed %zu entries to the running agent through %s; it stores them within "
                 "seconds\n",
                 replayed, spool.c_str());
  } else {
    std::fprintf(out, "Replayed %zu entries into the write-ahead log at %s\n", replayed,
                 wal_path.c_str());
  }
  return 0;
}

}  // namespace

int RunDeadLetterCommand(std::span<const std::string_view> args, const config::EnvLookup& env,
                         std::FILE* out, std::FILE* err) {
  // list takes no further arguments; replay accepts one route, as "--route ID" or "--route=ID". A
  // second route, a trailing "--route" without a value, or any other argument prints the usage and
  // returns 2.
  if (args.empty() || (args[0] != "list" && args[0] != "replay")) {
    std::fputs(kUsage, err);
    return 2;
  }
  std::optional<std::string> route;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[0] == "replay" && args[i] == "--route" && i + 1 < args.size() && !route) {
      route.emplace(args[++i]);
    } else if (args[0] == "replay" && args[i].starts_with("--route=") && !route) {
      // Drops the eight characters of "--route="; "--route=" alone yields an empty route, which
      // selects only entries whose route_id is empty.
      route.emplace(args[i].substr(8));
    } else {
      std::fputs(kUsage, err);
      return 2;
    }
  }
  const config::DeliverySettings settings = config::LoadDeliverySettings(env);
  if (settings.dead_letter_dir.empty()) {
    std::fputs("dead-letter: VELKOR_DEAD_LETTER_DIR is not set\n", err);
    return 1;
  }
  // An absent directory is reported as empty and is not created, which DeadLetterStore::Open would
  // otherwise do.
  if (!DirectoryExists(settings.dead_letter_dir)) {
    std::fprintf(out, "Dead-letter store %s: 0 entries (the directory does not exist)\n",
                 settings.dead_letter_dir.c_str());
    return 0;
  }
  Result<std::unique_ptr<DeadLetterStore>> store = DeadLetterStore::Open(settings.dead_letter_dir);
  if (!store.ok()) {
    std::fprintf(err, "dead-letter: %s\n", store.error().message.c_str());
    return 1;
  }
  if (args[0] == "list") return List(*store.value(), out, err);
  return Replay(*store.value(), route, settings, out, err);
}

int DeadLetterMain(int argc, char** argv) {
  // The arguments are taken as main received them after "dead-letter"; each view points into argv.
  std::vector<std::string_view> args(argv, argv + argc);
  return RunDeadLetterCommand(args, config::ProcessEnv, stdout, stderr);
}

}  // namespace velkor::proxy::deadletter
