#pragma once
// Delivers the log's "http" entries (destination types "http_upstream" and
// "webhook") one by one: `httpWorker` threads take items from the delivery
// queue and POST each payload unchanged to the endpoint of its route's sink;
// `sweeperRoutine` offers entries again that are still in the store some time
// after they were written. The sweeper is the only retry mechanism, and it
// also picks up entries that an earlier run left behind.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "proxy/metrics/metrics.h"
#include "proxy/state/routing_table.h"
#include "proxy/wal/delivery_queue.h"
#include "proxy/wal/store.h"
#include "proxy/wal/wal_item.h"

namespace velkor {
class HttpClient;
struct HttpRequest;
}  // namespace velkor

namespace velkor::proxy::wal {

class HttpForwarder {
 public:
  // Everything passed in must outlive the forwarder.
  HttpForwarder(Store& store, DeliveryQueue& queue, ThreadSafeConfig& routing, Metrics& metrics,
                const Clock& clock, const WalOptions& options);
  // Stops the threads: requests in flight are abandoned (their entries stay).
  ~HttpForwarder();

  // Starts the workers and the sweeper.
  void Start();

 private:
  // One sweeper pass: offers every "http" entry older than the minimum age
  // whose key has exactly five parts and is not already queued or in flight.
  void SweepOnce();
  struct Worker;
  void httpWorker();
  void sweeperRoutine();
  void Deliver(const WALItem& item, Worker& worker);
  void DeleteEntry(const WALItem& item);
  void CountFailure(const WALItem& item);

  Store& store_;
  DeliveryQueue& queue_;
  ThreadSafeConfig& routing_;
  Metrics& metrics_;
  const Clock& clock_;
  const WalOptions options_;

  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::vector<std::thread> threads_;
};

}  // namespace velkor::proxy::wal
