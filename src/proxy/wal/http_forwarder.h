#pragma once
// Delivers the log's "http" entries (destination types "http_upstream" and
// "webhook") one by one: `http_workers` delivery workers take items from the
// delivery queue and POST each payload unchanged to the endpoint of its
// route's sink; the sweeper (`Sweep`) offers entries again that are still in the
// store some time after they were written. The sweeper is the only retry
// mechanism, and it also picks up entries that an earlier run left behind.
//
// The workers are driven by a few event loops (`DeliveryLoop`,
// `delivery_threads` of them, each on its own io_context) rather than one
// thread each: every worker is a slot of its loop's DeliveryClient with at
// most one request in flight, as a thread would have, but a delivery costs no
// thread hand-off or context switch, connections stay alive between
// deliveries, and the deletions of the entries delivered in one turn of a
// loop go to the store as one batch.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/periodic_task.h"
#include "proxy/metrics/metrics.h"
#include "proxy/state/routing_table.h"
#include "proxy/wal/delivery_client.h"
#include "proxy/wal/delivery_queue.h"
#include "proxy/wal/endpoint_health.h"
#include "proxy/wal/store.h"
#include "proxy/wal/wal_item.h"
#include "proxy/wal/wal_options.h"

namespace velkor::proxy::wal {

class HttpForwarder {
 public:
  // Everything passed in must outlive the forwarder.
  HttpForwarder(Store& store, DeliveryQueue& queue, ThreadSafeConfig& routing, Metrics& metrics,
                const Clock& clock, const WalOptions& options);
  // Stops the threads: requests in flight are abandoned (their entries stay).
  ~HttpForwarder();

  // Starts the delivery loop and the sweeper.
  void Start();

 private:
  enum class Pass {
    kRegular,  // every sweeper_period
    kCatchUp,  // after a recovery: from catch_up_from_ to the first offer the queue refuses
    kProbes,   // half-way between regular passes, while an endpoint fails: probes only
  };
  // One sweeper pass: offers every "http" entry older than the minimum age
  // whose key has exactly five parts and is not already queued or in flight,
  // except that an endpoint in an outage gets one probe entry at most
  // (EndpointHealth). Returns whether an offer found the queue full.
  bool SweepOnce(Pass pass = Pass::kRegular);
  // After an endpoint recovered: passes one after another, each once the
  // workers have taken half the queue and from where the last one stopped,
  // until one finds the queue never full.
  void CatchUp();
  // Asks the sweeper for a catch-up now (from a delivery loop).
  void WakeSweeper();
  struct Worker;
  struct Loop;
  struct Finished;
  // Runs `workers` delivery workers on io until the forwarder stops.
  void DeliveryLoop(int workers, boost::asio::io_context& io);
  // The sweeper's runs: a regular pass at each tick; when woken, a catch-up
  // if one was asked for, else a probes pass.
  void Sweep(PeriodicTask::Run run);
  // Prepares an idle worker to deliver item. False when no request is needed:
  // the item was settled at once (into loop.finished, or its claim released).
  bool Begin(WALItem&& item, Worker& worker, Loop& loop);
  // Acts on the answer (or failure) of a worker's request.
  void Conclude(Worker& worker, const DeliveryOutcome& outcome, Loop& loop);
  // Deletes the entries finished in this turn in one batch, then adjusts the
  // gauges, counts failures and releases the claims.
  void Settle(Loop& loop);
  // Writes the entries about to be discarded to the dead-letter store; those
  // it cannot write are taken out of `loop.finished` and stay in the log.
  void KeepDiscarded(Loop& loop);
  void CountFailure(const WALItem& item);
  // The loop's next item with its payload, or nullopt when the queue is empty
  // or the next one must wait for room (then in loop.pending).
  std::optional<WALItem> TakeNext(Loop& loop);

  Store& store_;
  DeliveryQueue& queue_;
  ThreadSafeConfig& routing_;
  Metrics& metrics_;
  const Clock& clock_;
  const WalOptions options_;

  EndpointHealth health_;

  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool catch_up_ = false;       // guarded by stop_mu_
  size_t read_back_share_ = 1;  // payload bytes in flight per loop before it stops reading back
  std::string catch_up_from_;   // sweeper thread only: where the next catch-up pass begins
  // One per delivery loop; stopped (from any thread) when the forwarder stops.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<std::thread> threads_;
  PeriodicTask sweeper_;
};

}  // namespace velkor::proxy::wal
