#pragma once
// The write-ahead log: every accepted payload is stored here before the client
// hears success; background threads deliver and delete entries.
//
// Keys: "%s:%s:%s:%d:%s" = mode ("http" for http_upstream/webhook, else
// "batch"), route id, destination type, write time in ns, 8 hex digits.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/bounded_queue.h"
#include "common/clock.h"
#include "proxy/metrics/metrics.h"
#include "proxy/state/routing_table.h"
#include "proxy/wal/store.h"

namespace velkor::proxy::wal {

struct WALItem {
  std::string Key;
  std::string RouteID;
  std::string DestType;
  std::string Payload;
};

// Timings of the HTTP forwarder; tests shorten them.
struct WalOptions {
  size_t queue_capacity = 50000;
  int http_workers = 50;
  std::chrono::milliseconds sweeper_first_delay{20000};  // first pass after InitWAL
  std::chrono::milliseconds sweeper_period{15000};
  std::chrono::nanoseconds sweeper_min_age{std::chrono::seconds(10)};
  std::chrono::milliseconds http_timeout{30000};
};

class Wal {
 public:
  Wal(ThreadSafeConfig& routing, Metrics& metrics, const Clock& clock = SystemClock::Instance(),
      WalOptions options = {});
  ~Wal();

  // Opens "<parent>/velkor_wal" and starts the delivery threads. Only the first
  // call does anything. On failure logs the message and exits the process with
  // status 1 (TryInit returns the error instead, for tests).
  void InitWAL(const std::string& parent_dir);
  Status TryInit(const std::string& parent_dir);

  // Stores one payload. Returns false when the write failed (the failure is
  // logged; the payload was not kept).
  bool Enqueue(std::string_view route_id, std::string_view dest_type, std::string_view payload);

  // Bytes the store's files occupy; 0 before InitWAL.
  uint64_t GetWALSizeBytes() const;

  void CloseWAL();

  // The open store, or nullptr before InitWAL. Used by the batch sweeper.
  Store* store() const;
  Metrics& metrics() { return metrics_; }

 private:
  struct Impl;
  ThreadSafeConfig& routing_;
  Metrics& metrics_;
  const Clock& clock_;
  WalOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::proxy::wal
