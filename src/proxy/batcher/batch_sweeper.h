#pragma once
// The batch sweeper: every few seconds it walks the write-ahead log's "batch"
// entries in key order, joins each run of one route and destination type into
// a group and notes the groups that are big or old enough; after the walk it
// uploads each of them and deletes what was delivered in one atomic step. The
// log is the only state between sweeps.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/periodic_task.h"
#include "proxy/batcher/uploaders/uploader_factory.h"
#include "proxy/deadletter/dead_letter_store.h"
#include "proxy/metrics/metrics.h"
#include "proxy/state/routing_table.h"
#include "proxy/wal/store.h"

namespace velkor::proxy::batcher {

struct BatchSweeperOptions {
  std::chrono::milliseconds first_delay{5000};  // no sweep at start
  std::chrono::milliseconds period{5000};
  std::chrono::milliseconds upload_deadline{30000};
  // Not owned; when set, undeliverable entries are kept there before deletion.
  deadletter::DeadLetterStore* dead_letters = nullptr;
};

class BatchSweeper {
 public:
  // The open store, or nullptr while the log is not open.
  using StoreAccess = std::function<wal::Store*()>;

  BatchSweeper(StoreAccess store, ThreadSafeConfig& routing, Metrics& metrics,
               UploaderFactory& uploaders, const Clock& clock = SystemClock::Instance(),
               BatchSweeperOptions options = {});
  // Stops the thread, after the sweep in progress if any.
  ~BatchSweeper() = default;
  BatchSweeper(const BatchSweeper&) = delete;
  BatchSweeper& operator=(const BatchSweeper&) = delete;

  // Starts the sweeper thread: first sweep after first_delay, then one per
  // period on PeriodicTask's grid, never overlapping; ticks a long sweep
  // overran are dropped. Later calls do nothing.
  void StartBatchSweeper();

  // One sweep over the current routing snapshot and store snapshot.
  void SweepBatches();

 private:
  struct Group;
  struct Sink;

  // Closes the open group at a change of route/type or at the end of the
  // walk, moving it to `due` when it is big or old enough.
  void CloseGroup(Group& group, int64_t now, std::vector<Group>& due);
  // Reads the group's entries back, uploads them as one body and deletes them.
  void FlushBatch(const Group& group, wal::Store& store);
  // False when the entry must stay in the log (the dead-letter store failed).
  bool KeepUndeliverable(std::string_view key, const Sink& sink, std::string_view value);

  StoreAccess store_access_;
  ThreadSafeConfig& routing_;
  Metrics& metrics_;
  UploaderFactory& uploaders_;
  const Clock& clock_;  // dates entries and uploads; the sweeps follow real time
  BatchSweeperOptions options_;
  PeriodicTask task_;  // last: stopped before the members it uses go
};

}  // namespace velkor::proxy::batcher
