#pragma once
// The write-ahead log: every accepted payload is stored here before the client
// hears success; background threads deliver and delete entries.
//
// Keys: "%s:%s:%s:%d:%s" = mode ("http" for http_upstream/webhook, else
// "batch"), route id, destination type, write time in ns, 8 hex digits
// (proxy/wal/wal_key.h). Values: the payload bytes, unchanged.
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "proxy/engine/ports.h"
#include "proxy/metrics/metrics.h"
#include "proxy/state/routing_table.h"
#include "proxy/wal/store.h"
#include "proxy/wal/wal_item.h"
#include "proxy/wal/wal_options.h"

namespace velkor::proxy::wal {

class Wal final : public PayloadStore {
 public:
  Wal(ThreadSafeConfig& routing, Metrics& metrics, const Clock& clock = SystemClock::Instance(),
      WalOptions options = {});
  // Stops the delivery threads (abandoning requests in flight) and closes the
  // store. The agent itself keeps its Wal until the process ends.
  ~Wal();
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;

  // Opens "<parent>/velkor_wal" (created 0750 with its parents) and starts the
  // 50 HTTP workers, the HTTP sweeper and the start-up recount of the buffer
  // gauges. Only the first call does anything; a failure (the directory cannot
  // be made or trusted, the store does not open) is returned.
  Status Init(const std::string& parent_dir);

  // Stores one payload and, for "http" entries, offers it to the delivery
  // queue without waiting. kFull when the log is at its cap (nothing is
  // written), kFailed when the write failed (the failure is logged; the
  // payload was not kept). Safe from many threads once Init ran.
  Enqueued Enqueue(std::string_view route_id, std::string_view dest_type,
                   std::string_view payload) override;

  // True while the log is full: its size (the last measurement plus what was
  // written since) has reached options.max_bytes, or is close enough to it
  // that LevelDB's next compaction could take it more than one memtable past.
  // One atomic load.
  bool AtCapacity() const;

  // Bytes the store's files occupy (symbolic links are not followed, entries
  // that cannot be examined count 0); 0 before Init.
  uint64_t GetWALSizeBytes() const;

  // Entries waiting in the HTTP delivery queue, and entries the workers are
  // sending (claimed but no longer queued). Readings for the metrics endpoint.
  size_t DeliveryQueueDepth() const;
  size_t DeliveriesInFlight() const;

  // Closes the store once; later store operations fail.
  void CloseWAL();

  // The open store, or nullptr before Init. Used by the batch sweeper.
  Store* store() const;
  // "<parent>/velkor_wal", cleaned; empty before Init.
  std::string path() const;

 private:
  struct Impl;
  void RecountBuffers(std::promise<void>& snapshot_taken);
  // Re-measures the log's size and LevelDB's levels, compacting when that
  // keeps payloads coming or frees deleted entries (every size_check_period
  // while a cap is set, and once in Init).
  void MeasureSize();

  ThreadSafeConfig& routing_;
  Metrics& metrics_;
  const Clock& clock_;
  WalOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::proxy::wal
