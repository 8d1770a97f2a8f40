#include "proxy/wal/http_forwarder.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/http_policy.h"
#include "common/log.h"
#include "proxy/deadletter/dead_letter_store.h"
#include "proxy/wal/sink_choice.h"
#include "proxy/wal/wal_key.h"

namespace velkor::proxy::wal {

namespace asio = boost::asio;

// One delivery worker: a slot of the loop's client and the item it sends.
struct HttpForwarder::Worker {
  std::string url;  // what the item is sent to (checked by UrlScheme)
  std::string authorization;
  EndpointHealth::Endpoint* endpoint = nullptr;  // where the item goes
  WALItem item;
  bool busy = false;
};

// An entry whose delivery ended in this turn of the loop and must be deleted.
struct HttpForwarder::Finished {
  WALItem item;
  bool count_failure = false;
  // Why the entry is discarded rather than delivered; nullptr when delivered.
  const char* discard_reason = nullptr;
  long status = 0;  // the destination's answer to a discarded entry, 0 for none
};

struct HttpForwarder::Loop {
  Loop(asio::io_context& io, DeliveryQueue::Consumer consumer)
      : consumer(consumer), wake(io, consumer.wake_fd) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() { (void)wake.release(); }  // the queue's descriptor stays open

  std::string checked_url;  // the last endpoint that parsed as a URL
  std::string health_url;   // the endpoint health_endpoint belongs to
  EndpointHealth::Endpoint* health_endpoint = nullptr;
  std::vector<Worker> workers;  // by slot
  std::vector<int> idle;        // slots
  std::vector<Finished> finished;
  std::vector<std::string_view> keys;
  // An item by key that waits until this loop's requests in flight hold less
  // than its share of the byte budget.
  std::optional<WALItem> pending;
  // The loop's wake-up from the queue, watched while a worker is idle.
  DeliveryQueue::Consumer consumer;
  asio::posix::stream_descriptor wake;
  bool watching_wake = false;
  bool woken = false;
  // Declared last, so it ends (abandoning requests in flight) first.
  std::unique_ptr<DeliveryClient> client;
};

namespace {

// The delivery loops for `cores` cores when none are set: one per two cores,
// at most four. One loop drives tens of thousands of deliveries a second;
// each more one costs wake-ups, since an arriving entry may find several
// loops waiting for it and a loop with fewer deliveries per turn batches less.
int DeliveryLoopsFor(unsigned cores) { return std::clamp(static_cast<int>(cores / 2), 1, 4); }

// The cores this process may run on (a container or taskset may allow fewer
// than the machine has).
unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

HttpForwarder::HttpForwarder(Store& store, DeliveryQueue& queue, ThreadSafeConfig& routing,
                             Metrics& metrics, const Clock& clock, const WalOptions& options)
    : store_(store),
      queue_(queue),
      routing_(routing),
      metrics_(metrics),
      clock_(clock),
      options_(options),
      health_(clock),
      // Regular passes on a fixed grid of real time (clock_ only dates the
      // entries); passes a long one overran are dropped.
      sweeper_({.name = "wal-sweeper",
                .first_delay = options.sweeper_first_delay,
                .period = options.sweeper_period,
                .stack_bytes = 0},
               [this](PeriodicTask::Run run) { Sweep(run); }) {}

HttpForwarder::~HttpForwarder() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  sweeper_.Stop();
  for (auto& io : loops_) io->stop();
  for (std::thread& t : threads_) t.join();
}

void HttpForwarder::Start() {
  // The workers are split over the loops; each loop runs on its own thread.
  // No workers: entries only wait in the store (benchmarks of the write path).
  const int workers = std::max(0, options_.http_workers);
  const int wanted =
      options_.delivery_threads > 0 ? options_.delivery_threads : DeliveryLoopsFor(UsableCores());
  const int loops = workers == 0 ? 0 : std::clamp(wanted, 1, workers);
  read_back_share_ = std::max<size_t>(1, options_.queue_bytes / std::max(1, loops));
  threads_.reserve(static_cast<size_t>(loops));
  for (int i = 0; i < loops; ++i) {
    const int share = workers / loops + (i < workers % loops ? 1 : 0);
    loops_.push_back(std::make_unique<asio::io_context>(1));
    asio::io_context& io = *loops_.back();
    threads_.emplace_back([this, share, &io] { DeliveryLoop(share, io); });
  }
  sweeper_.Start();
}

void HttpForwarder::DeliveryLoop(int workers, asio::io_context& io) {
  pthread_setname_np(pthread_self(), "wal-deliver");
  Loop loop(io, queue_.AddConsumer());
  loop.workers.resize(static_cast<size_t>(workers));
  for (int i = workers - 1; i >= 0; --i) loop.idle.push_back(i);
  loop.client = std::make_unique<DeliveryClient>(
      io, workers, options_.http_timeout, [&](int slot, const DeliveryOutcome& outcome) {
        Conclude(loop.workers[static_cast<size_t>(slot)], outcome, loop);
        loop.idle.push_back(slot);
      });
  // The loop waits in run_one_for even while nothing is in flight.
  auto work = asio::make_work_guard(io);
  while (!stopping_.load()) {
    // An item is taken only by an idle worker: at most `workers` in flight,
    // and the rest wait in the queue.
    while (!loop.idle.empty()) {
      std::optional<WALItem> item = TakeNext(loop);
      if (!item) break;
      const int slot = loop.idle.back();
      Worker& worker = loop.workers[static_cast<size_t>(slot)];
      if (!Begin(std::move(*item), worker, loop)) continue;
      loop.idle.pop_back();
      loop.client->Post(slot, worker.url, worker.authorization, worker.item.payload);
    }
    loop.client->Flush();  // the requests of this turn go out together
    Settle(loop);          // entries settled without a request

    // Sleep until a connection or a timer needs attention, or, while a
    // worker is idle, until an item arrives.
    const bool wants_items = !loop.idle.empty() && !loop.pending;
    const bool wait = !wants_items || queue_.PrepareToWait(loop.consumer);
    if (!wants_items) queue_.PassOn();
    loop.woken = false;
    if (wants_items && !loop.watching_wake) {
      // Edge-triggered: a wake-up is seen once per offer, and only while watched.
      loop.watching_wake = true;
      loop.wake.async_wait(asio::posix::stream_descriptor::wait_read,
                           [&loop](boost::system::error_code error) {
                             loop.watching_wake = false;
                             if (!error) loop.woken = true;
                           });
    }
    const auto max_wait = loop.client->CurlWait(std::chrono::milliseconds(wait ? 1000 : 0));
    if (max_wait.count() > 0) io.run_one_for(max_wait);
    io.poll();
    loop.client->PollCurl();
    if (wants_items) queue_.DoneWaiting(loop.consumer, loop.woken);
    Settle(loop);
  }
  // Requests in flight are abandoned; their entries stay for the sweeper.
  for (Worker& worker : loop.workers) {
    if (worker.busy) queue_.Release(worker.item.key);
  }
  if (loop.pending) queue_.Release(loop.pending->key);
}

std::optional<WALItem> HttpForwarder::TakeNext(Loop& loop) {
  for (;;) {
    std::optional<WALItem> item;
    item.swap(loop.pending);
    if (!item) item = queue_.TryTake();
    if (!item || !item->payload_in_log) return item;
    // Payloads read back count against the loop's share of the budget; a loop
    // with nothing in flight always takes one, so large payloads still move.
    if (loop.idle.size() < loop.workers.size()) {
      size_t in_flight = 0;
      for (const Worker& worker : loop.workers) {
        if (worker.busy) in_flight += worker.item.payload.size();
      }
      if (in_flight >= read_back_share_) {
        loop.pending = std::move(item);
        return std::nullopt;
      }
    }
    // Delivered and deleted since it was offered (by a sweeper pass that raced
    // a worker), or unreadable: nothing to send; a later pass retries the latter.
    Result<std::optional<std::string>> current = store_.Get(item->key);
    if (!current.ok() || !current->has_value()) {
      queue_.Release(item->key);
      continue;
    }
    item->payload = std::move(**current);
    item->payload_in_log = false;
    return item;
  }
}

bool HttpForwarder::Begin(WALItem&& item, Worker& worker, Loop& loop) {
  // No table yet: the entry stays and a sweeper pass offers it again.
  std::shared_ptr<const RoutingTable> table = routing_.Load();
  if (!table) {
    queue_.Release(item.key);
    return false;
  }
  SinkChoice choice = ChooseSink(*table, item.route_id, item.dest_type);
  if (!choice.route) {
    loop.finished.push_back({std::move(item), false, "route not in the routing table"});
    return false;
  }
  const std::string* endpoint = choice.Setting("endpointUrl");
  if (!endpoint || endpoint->empty()) {
    loop.finished.push_back(
        {std::move(item), true, choice.config ? "no endpointUrl" : "no sink of this type"});
    return false;
  }
  if (*endpoint != loop.checked_url) {
    // Each endpoint is parsed on its own: a URL without a scheme is refused,
    // never resolved against another endpoint.
    Result<std::string> scheme = UrlScheme(*endpoint);
    if (!scheme.ok()) {
      Logf("[WAL] Failed to create request for %s: %s", item.key.c_str(),
           scheme.error().message.c_str());
      queue_.Release(item.key);
      return false;
    }
    loop.checked_url = *endpoint;
  }
  const std::string* authorization = choice.Setting("authorizationHeader");
  std::string_view authorization_value = authorization ? *authorization : std::string_view();
  if (HasLineBreak(authorization_value)) {
    // A line break would smuggle in further headers; the request cannot be built.
    Logf("[WAL] Failed to create request for %s: %s", item.key.c_str(),
         "invalid Authorization header value");
    queue_.Release(item.key);
    return false;
  }
  if (*endpoint != loop.health_url || loop.health_endpoint == nullptr) {
    loop.health_endpoint = health_.Find(*endpoint);
    loop.health_url = *endpoint;
  }
  // An endpoint in an outage gets its probe only; the rest waits in the log.
  if (!health_.Admit(loop.health_endpoint, item.key)) {
    queue_.Release(item.key);
    return false;
  }
  worker.endpoint = loop.health_endpoint;
  worker.url.assign(*endpoint);
  worker.authorization.assign(authorization_value);
  worker.item = std::move(item);
  worker.busy = true;
  return true;
}

void HttpForwarder::Conclude(Worker& worker, const DeliveryOutcome& outcome, Loop& loop) {
  worker.busy = false;
  WALItem item = std::move(worker.item);
  const long status = outcome.answered ? outcome.status : 0;
  metrics_.delivery.RecordDelivery(item.dest_type, status, outcome.elapsed_micros);
  if ((status >= 200 && status <= 299) || (status >= 400 && status <= 499 && status != 429)) {
    // The endpoint answers: after an outage its backlog goes out now.
    if (health_.Succeeded(worker.endpoint)) WakeSweeper();
  } else if (!outcome.answered || status >= 500 || status == 429) {
    health_.Failed(worker.endpoint, outcome.retry_after_seconds);
  }
  if (status >= 200 && status <= 299) {
    loop.finished.push_back({std::move(item), false});
  } else if (status >= 400 && status <= 499 && status != 429) {
    Logf("[WAL] Upstream returned %ld for %s. Discarding.", status, item.key.c_str());
    loop.finished.push_back({std::move(item), true, "upstream refused it", status});
  } else {
    // A transport error, a time-out, 429 (the upstream asked us to come back
    // later) or any other status: the entry stays for the sweeper.
    queue_.Release(item.key);
  }
}

void HttpForwarder::Settle(Loop& loop) {
  if (loop.finished.empty()) return;
  if (options_.dead_letters) KeepDiscarded(loop);
  loop.keys.clear();
  for (const Finished& f : loop.finished) loop.keys.push_back(f.item.key);
  (void)store_.DeleteBatch(loop.keys);
  for (const Finished& f : loop.finished) {
    metrics_.AdjustPipelineBuffer(f.item.route_id, -static_cast<int64_t>(f.item.payload.size()));
    if (f.count_failure) CountFailure(f.item);
    // Released only once the entry is gone, so no sweeper pass re-sends it.
    queue_.Release(f.item.key);
  }
  loop.finished.clear();
}

void HttpForwarder::KeepDiscarded(Loop& loop) {
  std::vector<deadletter::DeadLetter> letters;
  const int64_t now = clock_.WallNanos();
  for (const Finished& f : loop.finished) {
    if (!f.discard_reason) continue;
    letters.push_back({f.item.key, f.item.route_id, f.item.dest_type, static_cast<int>(f.status),
                       f.discard_reason, now, f.item.payload});
  }
  if (letters.empty()) return;
  Status kept = options_.dead_letters->Write(letters);
  if (kept.ok()) return;
  // Not kept: the entries stay in the log and meet the same fate at a later
  // attempt, so nothing is lost while the dead-letter store cannot be written.
  Logf("[DeadLetter] Failed to keep %zu discarded entries (they stay in the log): %s",
       letters.size(), kept.message().c_str());
  std::erase_if(loop.finished, [&](const Finished& f) {
    if (!f.discard_reason) return false;
    queue_.Release(f.item.key);
    return true;
  });
}

void HttpForwarder::CountFailure(const WALItem& item) {
  // The entry was deleted first, so the pipeline's record exists.
  metrics_.CountFailed(item.route_id);
}

void HttpForwarder::Sweep(PeriodicTask::Run run) {
  if (run == PeriodicTask::Run::kTick) {
    SweepOnce();
    // A failing endpoint is probed twice per period, so that a recovery is
    // seen within half a period; the probes pass sends nothing else.
    sweeper_.WakeAfter(options_.sweeper_period / 2);
    return;
  }
  bool catch_up = false;
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    catch_up = std::exchange(catch_up_, false);
  }
  if (catch_up) {
    CatchUp();  // the regular passes keep their rhythm
  } else if (health_.AnyFailing()) {
    SweepOnce(Pass::kProbes);
  }
}

void HttpForwarder::WakeSweeper() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    catch_up_ = true;
  }
  sweeper_.Wake();
}

void HttpForwarder::CatchUp() {
  catch_up_from_.clear();
  while (SweepOnce(Pass::kCatchUp)) {
    // Offer more once the workers have taken half of what waits: the backlog
    // goes out at the pace the workers sustain, not one queue per pass. Each
    // pass goes on from the entry the last one could not offer, so none walks
    // again over the entries its predecessors already queued.
    std::unique_lock<std::mutex> lock(stop_mu_);
    while (queue_.Size() > options_.queue_capacity / 2) {
      if (stop_cv_.wait_for(lock, std::chrono::milliseconds(20),
                            [&] { return stopping_.load(); })) {
        return;
      }
    }
  }
}

bool HttpForwarder::SweepOnce(Pass pass) {
  int64_t cutoff = clock_.WallNanos() - options_.sweeper_min_age.count();
  std::shared_ptr<const RoutingTable> table = routing_.Load();
  std::vector<std::string_view> parts;
  // The endpoint of the current run of keys (one route and type), and what
  // this pass offers each endpoint, decided at its first entry.
  std::string run_route, run_type;
  bool run_resolved = false;
  EndpointHealth::Endpoint* endpoint = nullptr;
  std::unordered_map<EndpointHealth::Endpoint*, EndpointHealth::Offer> offers;
  bool ran_full = false;
  const std::string_view from = pass == Pass::kCatchUp ? catch_up_from_ : kHttpPrefix;
  (void)store_.IteratePrefix(kHttpPrefix, from, [&](std::string_view key, std::string_view value) {
    if (stopping_.load(std::memory_order_relaxed)) return false;
    SplitKey(key, parts);
    if (parts.size() != 5 || ParseKeyTimestamp(parts[3]) >= cutoff) return true;
    if (!run_resolved || parts[1] != run_route || parts[2] != run_type) {
      run_route.assign(parts[1]);
      run_type.assign(parts[2]);
      run_resolved = true;
      endpoint = nullptr;
      // Entries without a usable endpoint go out as always (and are settled).
      if (table) {
        SinkChoice choice = ChooseSink(*table, parts[1], parts[2]);
        const std::string* url = choice.Setting("endpointUrl");
        if (url && !url->empty()) endpoint = health_.Find(*url);
      }
      if (endpoint && !offers.contains(endpoint)) offers[endpoint] = health_.ForPass(endpoint);
    }
    EndpointHealth::Offer offer = endpoint ? offers[endpoint] : EndpointHealth::Offer::kAll;
    if (offer == EndpointHealth::Offer::kNothing) return true;
    if (pass == Pass::kProbes && offer != EndpointHealth::Offer::kProbe) return true;
    if (!queue_.Claim(key)) return true;  // already queued or being sent
    // Beyond the queue's byte budget the entry is offered by key, and the
    // worker that takes it reads it back (and finds out then whether it is
    // still there).
    const bool in_log = queue_.QueuedBytes() + value.size() > queue_.byte_budget();
    std::string payload;
    if (!in_log) {
      // The walk reads a snapshot: a worker may have delivered and deleted the
      // entry since, and released its claim. Only a live entry goes out again.
      Result<std::optional<std::string>> current = store_.Get(key);
      if (!current.ok() || !current->has_value()) {
        queue_.Release(key);
        return true;
      }
      payload = std::move(**current);
    }
    const bool probe = offer == EndpointHealth::Offer::kProbe;
    if (probe) {
      health_.SetProbe(endpoint, key);
      offers[endpoint] = EndpointHealth::Offer::kNothing;
    }
    if (!queue_.Offer(WALItem{std::string(key), std::string(parts[1]), std::string(parts[2]),
                              std::move(payload), in_log})) {
      if (probe) health_.SetProbe(endpoint, "");
      ran_full = true;
      if (pass == Pass::kCatchUp) {
        catch_up_from_.assign(key);
        return false;
      }
    }
    return true;
  });
  return ran_full;
}

}  // namespace velkor::proxy::wal
