#include "proxy/wal/store_repair.h"

#include <leveldb/env.h>

#include <string_view>
#include <vector>

#include "common/log.h"

namespace velkor::proxy::wal {
namespace {

bool IsDataFile(std::string_view name) {
  return name.ends_with(".ldb") || name.ends_with(".sst") || name.ends_with(".log") ||
         name.starts_with("MANIFEST-");
}

// Why the CURRENT file cannot lead LevelDB to the store's data, or an empty
// text when it can (or when there is no data at all: a new store).
std::string CurrentFileProblem(leveldb::Env* env, const std::string& directory) {
  const std::string current = directory + "/CURRENT";
  if (!env->FileExists(current)) {
    std::vector<std::string> children;
    if (!env->GetChildren(directory, &children).ok()) return {};
    for (const std::string& name : children) {
      if (IsDataFile(name)) return "CURRENT is missing but data files remain";
    }
    return {};
  }
  std::string content;
  if (!leveldb::ReadFileToString(env, current, &content).ok()) return {};
  std::string_view text = content;
  constexpr std::string_view kPrefix = "MANIFEST-";
  bool well_formed =
      text.size() > kPrefix.size() + 1 && text.starts_with(kPrefix) && text.ends_with("\n");
  if (well_formed) {
    for (char c : text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1)) {
      well_formed = well_formed && c >= '0' && c <= '9';
    }
  }
  if (!well_formed) return "CURRENT does not name a manifest";
  if (!env->FileExists(directory + "/" + content.substr(0, content.size() - 1))) {
    return "the manifest CURRENT names is missing";
  }
  return {};
}

}  // namespace

leveldb::Status OpenRepairing(const leveldb::Options& options, const std::string& directory,
                              leveldb::DB** db) {
  leveldb::Env* env = options.env ? options.env : leveldb::Env::Default();
  std::string problem = CurrentFileProblem(env, directory);
  leveldb::Status status;
  if (problem.empty()) {
    status = leveldb::DB::Open(options, directory, db);
    if (status.ok()) return status;
    if (!status.IsCorruption()) {
      // A lock held elsewhere, permissions, I/O: nothing a repair can mend,
      // unless the failure came from an unreadable CURRENT.
      problem = CurrentFileProblem(env, directory);
      if (problem.empty()) return status;
    } else {
      problem = status.ToString();
    }
  }

  // Repair touches every file: only while no other process holds the store.
  env->CreateDir(directory);  // an error shows up in the lock below
  leveldb::FileLock* lock = nullptr;
  leveldb::Status locked = env->LockFile(directory + "/LOCK", &lock);
  if (!locked.ok()) return locked;
  Logf("[WAL] LevelDB at %s is damaged (%s); repairing it", directory.c_str(), problem.c_str());
  leveldb::Status repaired = leveldb::RepairDB(directory, options);
  env->UnlockFile(lock);
  if (repaired.ok()) {
    Logf("[WAL] Repaired LevelDB at %s", directory.c_str());
  } else {
    Logf("[WAL] Repair of LevelDB at %s failed: %s", directory.c_str(),
         repaired.ToString().c_str());
  }
  return leveldb::DB::Open(options, directory, db);
}

}  // namespace velkor::proxy::wal
