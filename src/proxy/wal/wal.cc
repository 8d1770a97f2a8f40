#include "proxy/wal/wal.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/periodic_task.h"
#include "common/uuid.h"
#include "proxy/wal/delivery_queue.h"
#include "proxy/wal/http_forwarder.h"
#include "proxy/wal/wal_key.h"

namespace velkor::proxy::wal {

struct Wal::Impl {
  Impl(size_t capacity, size_t bytes) : queue(capacity, bytes) {}

  std::mutex init_mu;
  bool init_attempted = false;  // guarded by init_mu
  // Published (release) once the store is open; readers on other threads,
  // such as the heartbeat, check it (acquire) before reading the rest.
  std::atomic<bool> ready{false};
  std::string wal_path;
  std::unique_ptr<Store> store;
  DeliveryQueue queue;
  std::unique_ptr<HttpForwarder> forwarder;
  std::atomic<bool> stopping{false};
  std::thread recount;

  // The disk cap: bytes that may still be written before the next
  // measurement; each write subtracts what it adds to LevelDB's log, and the
  // log refuses payloads once it is not positive.
  std::atomic<int64_t> room{0};
  size_t write_buffer = 0;  // LevelDB's, while a cap is set
  // The re-measuring, while a cap is set; the fields below are its own.
  std::unique_ptr<PeriodicTask> size_watch;
  int64_t room_given = 0;  // room as the last measurement set it
  bool refusing = false;
  uint64_t deletes_at_compaction = 0;
  // Since when the log is at its cap, or since its last compaction there.
  std::chrono::steady_clock::time_point waiting_since{};
};

namespace {

// At the cap, with entries deleted but most of the log still live, compact
// at most this often.
constexpr std::chrono::seconds kForcedCompactionInterval{30};

// How far past its cap the log may go while LevelDB compacts: one memtable at
// LevelDB's default size. A compaction writes its output before it removes
// its input, and a memtable is written to a table before its log file goes.
constexpr uint64_t kCompactionAllowance = 4 << 20;

// LevelDB's write buffer (the memtable, and the log file behind it) and table
// size under a cap: small beside the cap, so that the level-0 tables that the
// next compaction rewrites stay small too; never above LevelDB's defaults. A
// log that fits one default memtable keeps it: it is not compacted at all
// while it fills.
constexpr uint64_t kDefaultWriteBuffer = 4 << 20;
size_t WriteBufferFor(uint64_t cap) {
  if (cap <= kDefaultWriteBuffer) return kDefaultWriteBuffer;
  return static_cast<size_t>(std::clamp<uint64_t>(cap / 64, 64 << 10, kDefaultWriteBuffer));
}
size_t TableSizeFor(uint64_t cap) {
  return static_cast<size_t>(std::clamp<uint64_t>(cap / 64, 1 << 20, 2 << 20));
}

// Compacts the store one group of keys at a time (mode, route, destination
// type: keys "%s:%s:%s:"), the deleted entries before the group's oldest
// entry apart from its live ones. A compaction rewrites the tables of the
// level below that its tables' key ranges span; a table holding the deleted
// keys of one group and live keys of another, or the oldest and newest keys
// of one, would span a group's whole backlog. Groups and the deleted stretch
// before each are found by seeking; only level 0 (and the memtable), whose
// tables hold every group, is rewritten whole, by the first of these calls.
void CompactByGroup(Store& store) {
  std::string from;  // every key before it is done
  while (true) {
    Result<std::optional<std::string>> next = store.FirstKeyFrom(from);
    if (!next.ok() || !next.value()) break;
    const std::string& oldest = *next.value();
    std::string group_end = std::string(KeyGroup(oldest)) + '\xff';
    // Fails only on a closed store, and then so does the next seek.
    store.CompactRange(from, oldest).IgnoreError();
    store.CompactRange(oldest, group_end).IgnoreError();
    from = std::move(group_end);
  }
  store.CompactRange(from, "").IgnoreError();
}

// Bytes under `root` (links are not followed), and of them those of
// LevelDB's log files ("NNNNNN.log") directly in it: the memtable, which is
// written out to a table of about that size before its log file goes.
struct TreeSize {
  uint64_t total = 0;
  uint64_t log_files = 0;
};
TreeSize MeasureTree(const std::string& root) {
  TreeSize size;
  std::vector<std::string> dirs;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return size;
  if (!S_ISDIR(st.st_mode)) {
    size.total = static_cast<uint64_t>(st.st_size);
    return size;
  }
  dirs.push_back(root);
  while (!dirs.empty()) {
    std::string dir = std::move(dirs.back());
    dirs.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + std::string(name);
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        dirs.push_back(std::move(path));
        continue;
      }
      size.total += static_cast<uint64_t>(st.st_size);
      if (dir == root && S_ISREG(st.st_mode) && name.ends_with(".log")) {
        size.log_files += static_cast<uint64_t>(st.st_size);
      }
    }
    ::closedir(d);
  }
  return size;
}

}  // namespace

Wal::Wal(ThreadSafeConfig& routing, Metrics& metrics, const Clock& clock, WalOptions options)
    : routing_(routing),
      metrics_(metrics),
      clock_(clock),
      options_(options),
      impl_(std::make_unique<Impl>(options.queue_capacity, options.queue_bytes)) {}

Wal::~Wal() {
  impl_->stopping = true;
  if (impl_->size_watch) impl_->size_watch->Stop();
  impl_->forwarder.reset();  // joins the workers and the sweeper
  if (impl_->recount.joinable()) impl_->recount.join();
}

Status Wal::Init(const std::string& parent_dir) {
  std::lock_guard<std::mutex> lock(impl_->init_mu);
  if (impl_->init_attempted) return Status::Ok();
  impl_->init_attempted = true;

  std::string wal_path =
      (std::filesystem::path(parent_dir) / "velkor_wal").lexically_normal().string();
  std::vector<std::string> created;
  if (Status error = MakeDirs(wal_path, 0750, &created); !error.ok()) {
    return Error("[WAL] Failed to create wal directory " + wal_path + ": " + error.message());
  }
  // The store holds every buffered log, and LevelDB follows whatever links
  // it finds in its directory: a directory someone else owns or may write
  // to (a default under /tmp planted beforehand) is refused. The parent is
  // judged the same way when it is ours; one that was there before (/tmp) is
  // the operator's choice.
  std::string parent = (std::filesystem::path(parent_dir) / "").lexically_normal().string();
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  std::vector<std::string> trusted = {wal_path};
  if (std::find(created.begin(), created.end(), parent) != created.end()) {
    trusted.push_back(parent);
  }
  for (const std::string& dir : trusted) {
    if (Status distrust = CheckPrivateDirectory(dir); !distrust.ok()) {
      return Error("[WAL] Failed to open LevelDB at " + wal_path + ": " + distrust.message());
    }
  }
  StoreOptions store_options;
  if (options_.max_bytes > 0) {
    impl_->write_buffer = WriteBufferFor(options_.max_bytes);
    store_options.write_buffer_size = impl_->write_buffer;
    store_options.max_file_size = TableSizeFor(options_.max_bytes);
  }
  Result<std::unique_ptr<Store>> opened = Store::Open(wal_path, store_options);
  if (!opened.ok()) {
    return Error("[WAL] Failed to open LevelDB at " + wal_path + ": " + opened.error().message);
  }
  impl_->wal_path = std::move(wal_path);
  impl_->store = std::move(opened).value();

  // The recount's snapshot is taken before any entry can be written or
  // deleted, so that each entry left behind is counted exactly once.
  std::promise<void> snapshot_taken;
  std::future<void> snapshot_ready = snapshot_taken.get_future();
  impl_->recount =
      std::thread([this, taken = std::move(snapshot_taken)]() mutable { RecountBuffers(taken); });
  snapshot_ready.wait();
  if (options_.max_bytes > 0) {
    impl_->deletes_at_compaction = impl_->store->deletes();
    MeasureSize();
    // Every size_check_period on a fixed grid of real time; a measure (with
    // its compaction) that overran ticks is followed by the next one.
    impl_->size_watch = std::make_unique<PeriodicTask>(
        PeriodicTask::Options{.name = "wal-size",
                              .first_delay = options_.size_check_period,
                              .period = options_.size_check_period,
                              .stack_bytes = 0},
        [this](PeriodicTask::Run) { MeasureSize(); });
    impl_->size_watch->Start();
  }
  impl_->ready.store(true, std::memory_order_release);

  impl_->forwarder = std::make_unique<HttpForwarder>(*impl_->store, impl_->queue, routing_,
                                                     metrics_, clock_, options_);
  impl_->forwarder->Start();
  Logf("[WAL] Initialized LevelDB at %s", impl_->wal_path.c_str());
  return Status::Ok();
}

// Restores the per-pipeline gauges from the entries an earlier run left
// behind. It reads a snapshot: entries written later are counted by Enqueue
// alone, and entries deleted later are subtracted by their deletion.
void Wal::RecountBuffers(std::promise<void>& snapshot_taken) {
  // Sums per pipeline first, so that a log holding entries of thousands of
  // pipelines creates their records with one copy of the registry.
  std::map<std::string, int64_t, std::less<>> sums;
  bool announced = false;
  // Fails only on a store closed under it; then the gauges stay as counted.
  (void)impl_->store->IteratePrefix("", [&](std::string_view key, std::string_view value) {
    if (!announced) {
      snapshot_taken.set_value();
      announced = true;
    }
    if (impl_->stopping.load(std::memory_order_relaxed)) return false;
    size_t first = key.find(':');
    if (first == std::string_view::npos) return true;
    size_t second = key.find(':', first + 1);
    std::string_view route_id = key.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    auto it = sums.lower_bound(route_id);
    if (it == sums.end() || it->first != route_id) it = sums.emplace_hint(it, route_id, 0);
    it->second += static_cast<int64_t>(value.size());
    return true;
  });
  if (!announced) snapshot_taken.set_value();
  std::vector<std::string_view> ids;
  ids.reserve(sums.size());
  for (const auto& [id, bytes] : sums) ids.push_back(id);
  metrics_.registry.InsertAllIfAbsent(ids);
  for (const auto& [id, bytes] : sums) metrics_.AdjustPipelineBuffer(id, bytes);
}

bool Wal::AtCapacity() const {
  return options_.max_bytes > 0 && impl_->room.load(std::memory_order_relaxed) <= 0;
}

void Wal::MeasureSize() {
  const uint64_t cap = options_.max_bytes;
  Store& store = *impl_->store;
  bool& refusing = impl_->refusing;
  uint64_t& deletes_at_compaction = impl_->deletes_at_compaction;
  std::chrono::steady_clock::time_point& waiting_since = impl_->waiting_since;

  // The log passes its cap only while LevelDB writes what it will delete a
  // moment later: a new table beside the log file it replaces, a compaction's
  // output beside its input. The largest of these rewrites level 0 and the
  // level-1 tables that the level-0 tables span (with several routes, nearly
  // all of level 1), and meanwhile the memtable may be written out: what the
  // next compaction may add is at most those levels plus the memtable (as its
  // log file holds it).
  // Writes since the measurement may raise both the size and that figure.
  uint64_t measured = 0, pending = 0, upper = 0, deeper = 0;
  int64_t below_cap = 0, below_peak = 0;
  auto measure = [&] {
    const TreeSize tree = MeasureTree(impl_->wal_path);
    measured = tree.total;
    upper = deeper = 0;
    Result<std::vector<uint64_t>> levels = store.LevelBytes();
    if (levels.ok()) {
      for (size_t level = 0; level < levels.value().size(); ++level) {
        if (level < 2) upper += levels.value()[level];
        if (level > 2) deeper += levels.value()[level];
      }
    }
    pending = upper + tree.log_files;
    below_cap = static_cast<int64_t>(cap) - static_cast<int64_t>(measured);
    below_peak =
        static_cast<int64_t>(cap + kCompactionAllowance) - static_cast<int64_t>(measured + pending);
  };
  measure();
  // Payloads written since the last measurement, and the room they may take
  // until the next: a byte written may count twice, in the log's size and in
  // what the next compaction rewrites.
  const int64_t written =
      std::max<int64_t>(0, impl_->room_given - impl_->room.load(std::memory_order_relaxed));
  auto room = [&] { return std::min(below_cap, below_peak / 2); };

  // Levels 0 and 1 about to hold back payloads below the cap (within the
  // room of about one more period): compact them into level 2 now, while the
  // output still fits, and the next compaction LevelDB starts, after writes
  // or after reads, rewrites little. Compacting rewrites every level down to
  // the last but one, so only a store that is still at most three levels
  // deep does this (logs under about 100 MiB); a larger one keeps the margin
  // instead.
  const int64_t write_buffer = static_cast<int64_t>(impl_->write_buffer);
  if (deeper == 0 && upper > 0 && below_peak >= 0 && below_peak / 2 < below_cap &&
      below_peak / 2 <= std::max(written, write_buffer)) {
    CompactByGroup(store);
    measure();
  }

  // Deleted entries leave the files only when LevelDB compacts them, which a
  // log that takes no writes may never do by itself: at the cap, once
  // delivery has deleted entries, compact so that writes can resume. It
  // waits until at least half of the files is deleted entries, or for a while
  // when part of the log cannot drain.
  const uint64_t deletes = store.deletes();
  if (room() <= 0 && !refusing) waiting_since = std::chrono::steady_clock::now();
  if (room() <= 0 && deletes != deletes_at_compaction) {
    uint64_t live = 0;
    metrics_.registry.ForEach([&](const std::string&, PipelineMetrics& m) {
      int64_t bytes = m.buffer_size_bytes.load(std::memory_order_relaxed);
      if (bytes > 0) live += static_cast<uint64_t>(bytes);
    });
    const auto now = std::chrono::steady_clock::now();
    if (live * 2 <= measured || now - waiting_since >= kForcedCompactionInterval) {
      deletes_at_compaction = deletes;
      waiting_since = now;
      CompactByGroup(store);
      measure();
    }
  }
  const int64_t given = room();
  impl_->room_given = given;
  impl_->room.store(given, std::memory_order_relaxed);
  if (given <= 0 && !refusing) {
    Logf(
        "[WAL] Write-ahead log at its cap (%llu of %llu bytes); new payloads are refused "
        "until delivery frees space",
        static_cast<unsigned long long>(measured), static_cast<unsigned long long>(cap));
  } else if (given > 0 && refusing) {
    Logf("[WAL] Write-ahead log under its cap again (%llu of %llu bytes); accepting payloads",
         static_cast<unsigned long long>(measured), static_cast<unsigned long long>(cap));
  }
  refusing = given <= 0;
}

Enqueued Wal::Enqueue(std::string_view route_id, std::string_view dest_type,
                      std::string_view payload) {
  if (AtCapacity()) return Enqueued::kFull;
  int64_t now = clock_.WallNanos();
  char suffix[8];
  NewUuidV4Prefix(suffix);
  std::string key = MakeKey(route_id, dest_type, now, std::string_view(suffix, sizeof suffix));
  Store* store = this->store();
  Status error = store ? store->Put(key, payload) : Status(Error("leveldb: not open"));
  if (!error.ok()) {
    Logf("[WAL] FATAL: Failed to write to WAL %s: %s", key.c_str(), error.message().c_str());
    return Enqueued::kFailed;
  }
  metrics_.AdjustPipelineBuffer(route_id, static_cast<int64_t>(payload.size()));
  if (options_.max_bytes > 0) {
    // What LevelDB's log file grows by: the record and a little framing.
    impl_->room.fetch_sub(static_cast<int64_t>(key.size() + payload.size() + 16),
                          std::memory_order_relaxed);
  }
  if (IsHttpDestination(dest_type) && impl_->queue.Claim(key)) {
    impl_->queue.Offer(std::move(key), route_id, dest_type, payload);
  }
  return Enqueued::kKept;
}

size_t Wal::DeliveryQueueDepth() const { return impl_->queue.Size(); }

size_t Wal::DeliveriesInFlight() const {
  // Two readings taken one after the other may cross; never below zero.
  size_t queued = impl_->queue.Size();
  size_t claimed = impl_->queue.Claimed();
  return claimed > queued ? claimed - queued : 0;
}

uint64_t Wal::GetWALSizeBytes() const {
  if (!impl_->ready.load(std::memory_order_acquire)) return 0;
  return MeasureTree(impl_->wal_path).total;
}

void Wal::CloseWAL() {
  if (Store* store = this->store()) store->Close();
}

Store* Wal::store() const {
  return impl_->ready.load(std::memory_order_acquire) ? impl_->store.get() : nullptr;
}

std::string Wal::path() const {
  return impl_->ready.load(std::memory_order_acquire) ? impl_->wal_path : std::string();
}

}  // namespace velkor::proxy::wal
