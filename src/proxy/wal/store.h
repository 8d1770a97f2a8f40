#pragma once
// Thin wrapper over LevelDB: the write-ahead log's ordered key-value store.
// Safe for concurrent use from many threads. Writes are not synced to disk
// (entries survive a process crash; LevelDB's log is in the page cache).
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
}

namespace velkor::proxy::wal {

class Store {
 public:
  // Opens (creating if needed) the store in `directory` with default options.
  static Result<std::unique_ptr<Store>> Open(const std::string& directory);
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
  // Closes the store; later operations fail with a "closed" error.
  void Close();

 private:
  explicit Store(leveldb::DB* db);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::proxy::wal
