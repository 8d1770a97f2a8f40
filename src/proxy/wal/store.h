#pragma once
// Thin wrapper over LevelDB: the write-ahead log's ordered key-value store.
// Safe for concurrent use from many threads. Writes are not synced to disk
// (entries survive a process crash; LevelDB's log is in the page cache).
//
// Two kinds of damage are mended rather than left to wedge the agent:
// - a store that LevelDB reports as corrupt at open (or whose CURRENT file is
//   missing or unreadable while data files remain) is repaired once, under
//   the store's lock, and opened again;
// - a failed write (a full disk during a compaction leaves LevelDB refusing
//   every later write) wakes a mender that probes the store and, while writes
//   keep failing, reopens it, so the agent stores again once space returns.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace leveldb {
class DB;
class Env;
}  // namespace leveldb

namespace velkor::proxy::wal {

struct StoreOptions {
  leveldb::Env* env = nullptr;   // tests inject failures; nullptr is the default
  size_t write_buffer_size = 0;  // 0: LevelDB's default
  size_t max_file_size = 0;      // 0: LevelDB's default (2 MiB); at least 1 MiB
  // How long the mender waits after a failed write before it probes, and
  // between attempts to reopen.
  std::chrono::milliseconds mend_interval{1000};
};

class Store {
 public:
  // Opens (creating if needed) the store in `directory` with default options.
  static Result<std::unique_ptr<Store>> Open(const std::string& directory,
                                             const StoreOptions& options = {});
  ~Store();

  Status Put(std::string_view key, std::string_view value);
  // The current value of key, or nullopt when it is absent.
  Result<std::optional<std::string>> Get(std::string_view key);
  Status Delete(std::string_view key);
  // Deletes all keys together or none.
  Status DeleteBatch(const std::vector<std::string>& keys);
  Status DeleteBatch(std::span<const std::string_view> keys);
  // Visits keys starting with `prefix` in ascending byte order over a snapshot
  // taken at the start; puts and deletes meanwhile do not disturb it. key and
  // value are valid only during the call. Return false from visit to stop.
  Status IteratePrefix(
      std::string_view prefix,
      const std::function<bool(std::string_view key, std::string_view value)>& visit);
  // The same from the first key at or after `from` (the keys before it are
  // not visited), so a walk can go on where an earlier one stopped.
  Status IteratePrefix(
      std::string_view prefix, std::string_view from,
      const std::function<bool(std::string_view key, std::string_view value)>& visit);
  // Rewrites the keys from `begin` to `end` (both included; an empty end
  // means the last key, so ("", "") is the whole store), dropping deleted
  // entries so the files shrink to what is live. Blocks for as long as that
  // takes; other operations go on. LevelDB writes its memtable out, then compacts each
  // level's tables that overlap the range (whole tables, level 0 all those
  // that overlap, the others a table or so at a time) into the level below,
  // down to the deepest level that holds keys of the range. Entries written
  // and deleted while still in the memtable leave the files too; for that it
  // may delete two keys no entry has (the empty key, eight 0xFF bytes).
  Status CompactRange(std::string_view begin, std::string_view end);
  // The first key at or after `from` (deleted keys are skipped), or nullopt.
  Result<std::optional<std::string>> FirstKeyFrom(std::string_view from);
  // Bytes of the table files on each of LevelDB's levels (index 0 is level
  // 0), as its current version lists them; LevelDB's own log files are not
  // counted. Fails only on a closed store.
  Result<std::vector<uint64_t>> LevelBytes();
  // Keys deleted (successfully) since the store was opened.
  uint64_t deletes() const;

  // Closes the store; later operations fail with a "closed" error and the
  // mender stops.
  void Close();

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::proxy::wal
