#include "proxy/batcher/batch_sweeper.h"

#include "common/log.h"
#include "common/uuid.h"
#include "proxy/batcher/batch_settings.h"
#include "proxy/wal/sink_choice.h"
#include "proxy/wal/wal_key.h"

namespace velkor::proxy::batcher {
namespace {

std::string DestinationLabel(std::string_view dest_type, const json::Object& config) {
  if (dest_type == "gcp_storage" || dest_type == "aws_s3") {
    return std::string(config.StringOrEmpty("bucketName"));
  }
  return std::string(dest_type);
}

}  // namespace

// The sink that entries of one route and destination type go to, resolved once
// per run of such entries.
struct BatchSweeper::Sink {
  std::string route_id;
  std::string dest_type;
  const Route* route = nullptr;          // nullptr: route gone
  const json::Object* config = nullptr;  // nullptr: no sink of this type
  int64_t batch_size = kDefaultBatchSizeBytes;
  int64_t batch_time = kDefaultBatchTimeNanos;
};

// A run of entries of one sink, as the walk saw it: keys and sizes only. The
// bodies are read back once the walk has ended.
struct BatchSweeper::Group {
  bool open = false;
  Sink sink;
  int64_t start = 0;  // timestamp of the first (oldest) entry
  std::vector<std::string> keys;
  int64_t body_bytes = 0;  // the body the entries make, separators included

  void Add(std::string_view key, size_t value_size) {
    keys.emplace_back(key);
    body_bytes += static_cast<int64_t>(value_size) + (keys.size() > 1 ? 1 : 0);
  }
  void Reset() {
    open = false;
    keys.clear();
    body_bytes = 0;
  }
};

BatchSweeper::BatchSweeper(StoreAccess store, ThreadSafeConfig& routing, Metrics& metrics,
                           UploaderFactory& uploaders, const Clock& clock,
                           BatchSweeperOptions options)
    : store_access_(std::move(store)),
      routing_(routing),
      metrics_(metrics),
      uploaders_(uploaders),
      clock_(clock),
      options_(options),
      // No sweep at start, then every period on a fixed grid; sweeps a long
      // upload overran are dropped.
      task_(
          {.name = "batch-sweeper", .first_delay = options_.first_delay, .period = options_.period},
          [this](PeriodicTask::Run) { SweepBatches(); }) {}

void BatchSweeper::StartBatchSweeper() { task_.Start(); }

void BatchSweeper::SweepBatches() {
  wal::Store* store = store_access_ ? store_access_() : nullptr;
  if (!store) return;
  std::shared_ptr<const RoutingTable> table = routing_.Load();
  if (!table) return;

  // First the walk decides which groups are due; only after it, with the
  // store's iterator and snapshot released, are they uploaded. An upload may
  // take its whole deadline, and a held snapshot would keep a reopening store
  // waiting and compaction from reclaiming space all that time.
  std::vector<Group> due;
  Group group;
  Sink sink;
  bool resolved = false;
  std::vector<std::string_view> parts;
  Status walk =
      store->IteratePrefix(wal::kBatchPrefix, [&](std::string_view key, std::string_view value) {
        wal::SplitKey(key, parts);
        if (parts.size() != 5) return true;
        std::string_view route_id = parts[1];
        std::string_view dest_type = parts[2];
        if (!resolved || sink.route_id != route_id || sink.dest_type != dest_type) {
          sink = Sink{};
          sink.route_id = route_id;
          sink.dest_type = dest_type;
          wal::SinkChoice choice = wal::ChooseSink(*table, route_id, dest_type);
          sink.route = choice.route;
          sink.config = choice.config;
          if (sink.config) {
            sink.batch_size = BatchSizeBytes(*sink.config);
            sink.batch_time = BatchTimeNanos(*sink.config);
          }
          resolved = true;
        }
        if (!sink.config) {
          // Undeliverable: the route is gone or has no sink of this type.
          if (!KeepUndeliverable(key, sink, value)) return true;
          if (store->Delete(key).ok()) {
            metrics_.AdjustPipelineBuffer(route_id, -static_cast<int64_t>(value.size()));
          }
          return true;
        }
        if (group.open && (group.sink.route_id != route_id || group.sink.dest_type != dest_type)) {
          CloseGroup(group, clock_.WallNanos(), due);
        }
        if (!group.open) {
          group.open = true;
          group.sink = sink;
          group.start = wal::ParseKeyTimestamp(parts[3]);
        }
        group.Add(key, value.size());
        if (group.body_bytes >= group.sink.batch_size) {
          due.push_back(std::move(group));
          group = Group{};
        }
        return true;
      });
  (void)walk;  // a closed store ends the walk; what was gathered is judged as usual
  if (group.open) CloseGroup(group, clock_.WallNanos(), due);
  for (const Group& g : due) FlushBatch(g, *store);
}

bool BatchSweeper::KeepUndeliverable(std::string_view key, const Sink& sink,
                                     std::string_view value) {
  if (!options_.dead_letters) return true;
  deadletter::DeadLetter letter{
      std::string(key),
      sink.route_id,
      sink.dest_type,
      0,
      sink.route ? "no sink of this type" : "route not in the routing table",
      clock_.WallNanos(),
      std::string(value)};
  Status kept = options_.dead_letters->Write({&letter, 1});
  if (kept.ok()) return true;
  Logf("[DeadLetter] Failed to keep undeliverable entry %s (it stays in the log): %s",
       std::string(key).c_str(), kept.message().c_str());
  return false;
}

void BatchSweeper::CloseGroup(Group& group, int64_t now, std::vector<Group>& due) {
  // age > batch time, written so that neither side can overflow
  bool old_enough = group.start < now - group.sink.batch_time;
  bool big_enough = group.body_bytes >= group.sink.batch_size;
  if (old_enough || big_enough) {
    due.push_back(std::move(group));
    group = Group{};
  }
  group.Reset();
}

void BatchSweeper::FlushBatch(const Group& group, wal::Store& store) {
  const std::string& dest_type = group.sink.dest_type;
  const json::Object& config = *group.sink.config;
  Result<std::unique_ptr<Uploader>> built = uploaders_.Build(dest_type, config);
  if (!built.ok()) {
    const std::string& why = built.error().message;
    if (dest_type == "aws_s3") {
      Logf("[Batcher] AWS Init Failed: %s", why.c_str());
    } else if (dest_type == "gcp_storage") {
      Logf("[Batcher] GCP Init Failed: %s", why.c_str());
    } else {
      Logf("[Batcher] %s Init Failed: %s", dest_type.c_str(), why.c_str());
    }
    metrics_.delivery.RecordUpload(dest_type, false, std::nullopt);
    return;
  }
  if (!built.value()) return;  // no uploader for this type: the entries stay

  // Only this sweeper deletes batch entries, so every key is still there.
  std::string body;
  body.reserve(static_cast<size_t>(group.body_bytes));
  int64_t payload_bytes = 0;
  for (const std::string& key : group.keys) {
    Result<std::optional<std::string>> value = store.Get(key);
    if (!value.ok()) return;  // a failing store: the next sweep tries again
    if (!value->has_value()) continue;
    if (!body.empty()) body.push_back('\n');
    body.append(**value);
    payload_bytes += static_cast<int64_t>((*value)->size());
  }
  std::string label = DestinationLabel(dest_type, config);

  int64_t now = clock_.WallNanos();
  std::string name = ObjectName(now, NewUuidV4().substr(0, 8), group.sink.route->parser);
  std::string path = ObjectPath(config.StringOrEmpty("pathTemplate"), now, name);

  Deadline deadline = std::chrono::steady_clock::now() + options_.upload_deadline;
  const auto upload_start = std::chrono::steady_clock::now();
  Status uploaded = built.value()->Upload(deadline, body, path);
  metrics_.delivery.RecordUpload(dest_type, uploaded.ok(),
                                 std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - upload_start)
                                     .count());
  if (!uploaded.ok()) {
    Logf("[Batcher] Upload failed for %s to %s: %s", path.c_str(), label.c_str(),
         uploaded.message().c_str());
    return;
  }
  if (Status deleted = store.DeleteBatch(group.keys); !deleted.ok()) {
    Logf("[Batcher] Failed to delete keys after successful upload: %s", deleted.message().c_str());
    return;
  }
  metrics_.AdjustPipelineBuffer(group.sink.route_id, -payload_bytes);
  Logf("[Batcher] Successfully flushed %zu bytes to %s", body.size(), label.c_str());
}

}  // namespace velkor::proxy::batcher
