#include "proxy/wal/store.h"

#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.h"
#include "proxy/wal/store_repair.h"

namespace velkor::proxy::wal {
namespace {

Error Closed() { return Error("leveldb: closed"); }

// Written and deleted by the mender's probe. No ":" in it, so neither the
// sweepers' prefixes nor the start-up recount ever take it for an entry.
constexpr std::string_view kProbeKey = "\x01velkor-store-probe";

leveldb::Slice AsSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }

// Deleted (never written) to put a table across every key: the empty key sorts
// before any entry, eight 0xFF bytes after any (entries begin with text).
constexpr std::string_view kFirstKey = "";
constexpr std::string_view kLastKey = "\xff\xff\xff\xff\xff\xff\xff\xff";

// True when LevelDB has a table on level 1 or deeper.
bool HasTablesBelowLevelZero(leveldb::DB& db) {
  std::string files;
  for (int level = 1; db.GetProperty("leveldb.num-files-at-level" + std::to_string(level), &files);
       ++level) {
    if (files != "0") return true;
  }
  return false;
}

// LevelDB's range compaction chooses the levels it rewrites before it writes
// the memtable out, and writes a memtable that overlaps no table straight to
// level 2: with no table below level 0 beforehand, that table is the deepest
// and no range compaction rewrites it, so the entries deleted while still in
// the memtable stay on disk beside their deletions (a log drained between two
// measurements stayed at its cap). Then two deletions spanning every key put
// a table above it, and compacting again merges the two.
void CompactDroppingDeleted(leveldb::DB& db, const leveldb::Slice* begin,
                            const leveldb::Slice* end) {
  const bool deep = HasTablesBelowLevelZero(db);
  db.CompactRange(begin, end);
  if (deep || !HasTablesBelowLevelZero(db)) return;
  leveldb::WriteBatch span;
  span.Delete(AsSlice(kFirstKey));
  span.Delete(AsSlice(kLastKey));
  if (!db.Write(leveldb::WriteOptions(), &span).ok()) return;
  db.CompactRange(begin, end);
}

// A table file read with pread. LevelDB's own environment maps up to a
// thousand table files into memory, and every page a read touches then counts
// in the agent's resident memory: walking a large backlog made the agent look
// as large as the backlog. Read this way the pages stay in the page cache only.
class PreadFile final : public leveldb::RandomAccessFile {
 public:
  PreadFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~PreadFile() override { ::close(fd_); }

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, scratch + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        *result = leveldb::Slice(scratch, 0);
        return leveldb::Status::IOError(name_, std::strerror(errno));
      }
      if (r == 0) break;  // end of file: a short read, as LevelDB expects
      done += static_cast<size_t>(r);
    }
    *result = leveldb::Slice(scratch, done);
    return leveldb::Status::OK();
  }

 private:
  std::string name_;
  int fd_;
};

class PreadEnv final : public leveldb::EnvWrapper {
 public:
  PreadEnv() : EnvWrapper(leveldb::Env::Default()) {}
  leveldb::Status NewRandomAccessFile(const std::string& name,
                                      leveldb::RandomAccessFile** result) override {
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *result = nullptr;
      return errno == ENOENT ? leveldb::Status::NotFound(name, std::strerror(errno))
                             : leveldb::Status::IOError(name, std::strerror(errno));
    }
    *result = new PreadFile(name, fd);
    return leveldb::Status::OK();
  }
};

leveldb::Env* DefaultEnv() {
  static PreadEnv* env = new PreadEnv();  // lives as long as the process, as Env::Default
  return env;
}

// Sums file sizes per level from LevelDB's "leveldb.sstables" listing:
//   --- level 1 ---
//    17:123['a' @ 5 : 1 .. 'd' @ 9 : 1]
// (number:size, then the key range, which may hold any character but a newline).
std::vector<uint64_t> ParseLevelBytes(std::string_view listing) {
  std::vector<uint64_t> bytes;
  size_t level = 0;
  while (!listing.empty()) {
    size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    constexpr std::string_view kLevel = "--- level ";
    if (line.substr(0, kLevel.size()) == kLevel) {
      line.remove_prefix(kLevel.size());
      std::from_chars(line.data(), line.data() + line.size(), level);
      if (bytes.size() <= level) bytes.resize(level + 1, 0);
      continue;
    }
    size_t colon = line.find(':');
    if (line.empty() || line.front() != ' ' || colon == std::string_view::npos) continue;
    uint64_t size = 0;
    auto [ptr, ec] = std::from_chars(line.data() + colon + 1, line.data() + line.size(), size);
    if (ec != std::errc() || bytes.size() <= level) continue;
    bytes[level] += size;
  }
  return bytes;
}

// Each table LevelDB keeps open now holds a descriptor: keep few open.
constexpr int kMaxOpenFiles = 74;  // LevelDB's minimum: 64 tables plus its own files

}  // namespace

// Close() and the mender may race with threads that still use the store: each
// operation holds its own reference, so a database is destroyed only when the
// last operation in flight ends, and operations that come later fail cleanly.
struct Store::Impl {
  std::atomic<std::shared_ptr<leveldb::DB>> db;
  std::string directory;
  leveldb::Options options;
  std::chrono::milliseconds mend_interval;
  std::atomic<uint64_t> deletes{0};

  std::mutex mu;
  std::condition_variable wake;
  bool closed = false;        // guarded by mu
  bool write_failed = false;  // guarded by mu
  std::thread mender;         // started under mu by the first failed write

  // Passes a write's status through, waking the mender when it failed. The
  // mender's thread starts with the first failure: most stores never need it.
  Status Checked(const leveldb::Status& s) {
    if (s.ok()) return Status::Ok();
    {
      std::lock_guard<std::mutex> lock(mu);
      write_failed = true;
      if (!closed && !mender.joinable()) mender = std::thread([this] { RunMender(); });
    }
    wake.notify_all();
    return Error(s.ToString());
  }

  // Applies a batch of `count` deletes.
  Status WriteDeletes(leveldb::WriteBatch batch, size_t count);
  void RunMender();
  bool Probe();
  void Reopen();
  // Waits for interval or Close(); false once closed.
  bool Pause(std::unique_lock<std::mutex>& lock) {
    return !wake.wait_for(lock, mend_interval, [this] { return closed; });
  }
};

void Store::Impl::RunMender() {
  std::unique_lock<std::mutex> lock(mu);
  while (true) {
    wake.wait(lock, [this] { return closed || write_failed; });
    // Let a burst of failures settle before looking.
    if (!Pause(lock)) return;
    write_failed = false;
    lock.unlock();
    // A write can fail once (a full disk while appending to LevelDB's log)
    // and the store still be sound; only a store that refuses writes now is
    // reopened.
    if (!Probe()) Reopen();
    lock.lock();
  }
}

bool Store::Impl::Probe() {
  std::shared_ptr<leveldb::DB> current = db.load();
  if (!current) return false;
  leveldb::WriteOptions write;
  return current->Put(write, AsSlice(kProbeKey), leveldb::Slice()).ok() &&
         current->Delete(write, AsSlice(kProbeKey)).ok();
}

void Store::Impl::Reopen() {
  std::shared_ptr<leveldb::DB> old;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    old = db.exchange(nullptr);
  }
  if (!old) return;
  Logf("[WAL] Writes to LevelDB at %s keep failing; reopening it", directory.c_str());
  // The directory's lock is released only when the last user lets go.
  while (old.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  old.reset();

  bool reported = false;
  std::unique_lock<std::mutex> lock(mu);
  while (!closed) {
    lock.unlock();
    leveldb::DB* raw = nullptr;
    leveldb::Status s = OpenRepairing(options, directory, &raw);
    lock.lock();
    if (s.ok()) {
      if (closed) {
        delete raw;
        return;
      }
      db.store(std::shared_ptr<leveldb::DB>(raw));
      write_failed = false;
      Logf("[WAL] Reopened LevelDB at %s", directory.c_str());
      return;
    }
    if (!reported) {
      Logf("[WAL] Reopening LevelDB at %s failed: %s; retrying", directory.c_str(),
           s.ToString().c_str());
      reported = true;
    }
    if (!Pause(lock)) return;
  }
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  Close();
  // Close() set closed under the lock, so no mender can start after this.
  if (impl_->mender.joinable()) impl_->mender.join();
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& directory,
                                           const StoreOptions& store_options) {
  auto impl = std::make_unique<Impl>();
  impl->directory = directory;
  impl->options.create_if_missing = true;
  impl->options.env = store_options.env ? store_options.env : DefaultEnv();
  impl->options.max_open_files = kMaxOpenFiles;
  if (store_options.write_buffer_size) {
    impl->options.write_buffer_size = store_options.write_buffer_size;
  }
  if (store_options.max_file_size) impl->options.max_file_size = store_options.max_file_size;
  impl->mend_interval = store_options.mend_interval;
  leveldb::DB* db = nullptr;
  leveldb::Status s = OpenRepairing(impl->options, directory, &db);
  if (!s.ok()) return Error(s.ToString());
  impl->db.store(std::shared_ptr<leveldb::DB>(db));
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Status Store::Put(std::string_view key, std::string_view value) {
  std::shared_ptr<leveldb::DB> db = impl_->db.load();
  if (!db) return Closed();
  return impl_->Checked(db->Put(leveldb::WriteOptions(), AsSlice(key), AsSlice(value)));
}

Result<std::optional<std::string>> Store::Get(std::string_view key) {
  std::shared_ptr<leveldb::DB> db = impl_->db.load();
  if (!db) return Closed();
  std::string value;
  leveldb::Status s = db->Get(leveldb::ReadOptions(), AsSlice(key), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return Error(s.ToString());
  return std::optional<std::string>(std::move(value));
}

Status Store::Delete(std::string_view key) {
  std::shared_ptr<leveldb::DB> db = impl_->db.load();
  if (!db) return Closed();
  Status result = impl_->Checked(db->Delete(leveldb::WriteOptions(), AsSlice(key)));
  if (result.ok()) impl_->deletes.fetch_add(1, std::memory_order_relaxed);
  return result;
}

namespace {
template <typename Keys>
leveldb::WriteBatch DeletesOf(const Keys& keys) {
  leveldb::WriteBatch batch;
  for (std::string_view k : keys) batch.Delete(AsSlice(k));
  return batch;
}
}  // namespace

Status Store::Impl::WriteDeletes(leveldb::WriteBatch batch, size_t count) {
  std::shared_ptr<leveldb::DB> current = db.load();
  if (!current) return Closed();
  Status result = Checked(current->Write(leveldb::WriteOptions(), &batch));
  if (result.ok()) deletes.fetch_add(count, std::memory_order_relaxed);
  return result;
}

Status Store::DeleteBatch(const std::vector<std::string>& keys) {
  return impl_->WriteDeletes(DeletesOf(keys), keys.size());
}

Status Store::DeleteBatch(std::span<const std::string_view> keys) {
  return impl_->WriteDeletes(DeletesOf(keys), keys.size());
}

Result<std::vector<uint64_t>> Store::LevelBytes() {
  std::shared_ptr<leveldb::DB> db = impl_->db.load();
  if (!db) return Closed();
  std::string listing;
  if (!db->GetProperty("leveldb.sstables", &listing)) return Error("leveldb: no sstables property");
  return ParseLevelBytes(listing);
}

Status Store::CompactRange(std::string_view begin, std::string_view end) {
  std::shared_ptr<leveldb::DB> db = impl_->db.load();
  if (!db) return Closed();
  leveldb::Slice first = AsSlice(begin), last = AsSlice(end);
  CompactDroppingDeleted(*db, &first, end.empty() ? nullptr : &last);
  return Status::Ok();
}

Result<std::optional<std::string>> Store::FirstKeyFrom(std::string_view from) {
  std::shared_ptr<leveldb::DB> db = impl_->db.load();
  if (!db) return Closed();
  leveldb::ReadOptions options;
  options.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(options));
  it->Seek(AsSlice(from));
  if (!it->status().ok()) return Error(it->status().ToString());
  if (!it->Valid()) return std::optional<std::string>();
  return std::optional<std::string>(it->key().ToString());
}

uint64_t Store::deletes() const { return impl_->deletes.load(std::memory_order_relaxed); }

Status Store::IteratePrefix(
    std::string_view prefix,
    const std::function<bool(std::string_view key, std::string_view value)>& visit) {
  return IteratePrefix(prefix, prefix, visit);
}

Status Store::IteratePrefix(
    std::string_view prefix, std::string_view from,
    const std::function<bool(std::string_view key, std::string_view value)>& visit) {
  std::shared_ptr<leveldb::DB> db = impl_->db.load();
  if (!db) return Closed();
  leveldb::ReadOptions options;
  const leveldb::Snapshot* snapshot = db->GetSnapshot();
  options.snapshot = snapshot;
  options.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(options));
  for (it->Seek(AsSlice(std::max(prefix, from))); it->Valid(); it->Next()) {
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

void Store::Close() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closed = true;
    impl_->db.store(nullptr);
  }
  impl_->wake.notify_all();
}

}  // namespace velkor::proxy::wal
