#include "proxy/wal/store.h"

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <atomic>

namespace velkor::proxy::wal {

// Close() may race with background threads that still use the store at
// shutdown: each operation holds its own reference, so the database is
// destroyed only when the last one in flight ends, and later ones fail cleanly.
struct Store::Impl {
  std::atomic<std::shared_ptr<leveldb::DB>> db;
};

namespace {
Error Closed() { return Error("leveldb: closed"); }
}  // namespace

Store::Store(leveldb::DB* db) : impl_(std::make_unique<Impl>()) {
  impl_->db.store(std::shared_ptr<leveldb::DB>(db));
}
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Open(const std::string& directory) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, directory, &db);
  if (!s.ok()) return Error(s.ToString());
  return std::unique_ptr<Store>(new Store(db));
}

Status Store::Put(std::string_view key, std::string_view value) {
  std::shared_ptr<leveldb::DB> db = impl_->db.load();
  if (!db) return Closed();
  leveldb::Status s = db->Put(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size()),
                              leveldb::Slice(value.data(), value.size()));
  if (!s.ok()) return Error(s.ToString());
  return std::nullopt;
}

Result<std::optional<std::string>> Store::Get(std::string_view key) {
  std::shared_ptr<leveldb::DB> db = impl_->db.load();
  if (!db) return Closed();
  std::string value;
  leveldb::Status s =
      db->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return Error(s.ToString());
  return std::optional<std::string>(std::move(value));
}

Status Store::Delete(std::string_view key) {
  std::shared_ptr<leveldb::DB> db = impl_->db.load();
  if (!db) return Closed();
  leveldb::Status s = db->Delete(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size()));
  if (!s.ok()) return Error(s.ToString());
  return std::nullopt;
}

namespace {
template <typename Keys>
Status DeleteAll(leveldb::DB* db, const Keys& keys) {
  leveldb::WriteBatch batch;
  for (std::string_view k : keys) batch.Delete(leveldb::Slice(k.data(), k.size()));
  leveldb::Status s = db->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) return Error(s.ToString());
  return std::nullopt;
}
}  // namespace

Status Store::DeleteBatch(const std::vector<std::string>& keys) {
  std::shared_ptr<leveldb::DB> db = impl_->db.load();
  if (!db) return Closed();
  return DeleteAll(db.get(), keys);
}

Status Store::DeleteBatch(std::span<const std::string_view> keys) {
  std::shared_ptr<leveldb::DB> db = impl_->db.load();
  if (!db) return Closed();
  return DeleteAll(db.get(), keys);
}

Status Store::IteratePrefix(
    std::string_view prefix,
    const std::function<bool(std::string_view key, std::string_view value)>& visit) {
  std::shared_ptr<leveldb::DB> db = impl_->db.load();
  if (!db) return Closed();
  leveldb::ReadOptions options;
  const leveldb::Snapshot* snapshot = db->GetSnapshot();
  options.snapshot = snapshot;
  options.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(options));
  for (it->Seek(leveldb::Slice(prefix.data(), prefix.size())); it->Valid(); it->Next()) {
    leveldb::Slice k = it->key();
    std::string_view key(k.data(), k.size());
    if (key.substr(0, prefix.size()) != prefix) break;
    leveldb::Slice v = it->value();
    if (!visit(key, std::string_view(v.data(), v.size()))) break;
  }
  Status result;
  if (!it->status().ok()) result = Error(it->status().ToString());
  it.reset();
  db->ReleaseSnapshot(snapshot);
  return result;
}

void Store::Close() { impl_->db.store(nullptr); }

}  // namespace velkor::proxy::wal
