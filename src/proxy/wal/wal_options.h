#pragma once
// WalOptions: the sizes and timings of the write-ahead log's delivery
// machinery, fixed when the log is initialised. Defaults are production's;
// tests shorten them.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velkor::proxy::deadletter {
class DeadLetterStore;
}  // namespace velkor::proxy::deadletter

namespace velkor::proxy::wal {

// Sizes and timings of the delivery machinery; tests shorten them.
struct WalOptions {
  size_t queue_capacity = 50000;
  // Payload bytes the delivery queue holds at most; items beyond it wait by
  // key, and each delivery loop reads back at most its share at a time. Items
  // read back cost one store read each, so the budget only needs to cover
  // bursts, not a backlog.
  size_t queue_bytes = 16 << 20;
  int http_workers = 50;
  // Event loops that drive the workers between them; 0: one per two cores,
  // at most four (see DeliveryLoopsFor in http_forwarder.cc).
  int delivery_threads = 0;
  std::chrono::milliseconds sweeper_first_delay{20000};  // first pass after Init
  std::chrono::milliseconds sweeper_period{15000};       // missed passes are not made up
  std::chrono::nanoseconds sweeper_min_age{std::chrono::seconds(10)};
  std::chrono::milliseconds http_timeout{30000};  // whole exchange, redirects included
  // Not owned; when set, every entry about to be discarded is kept there first.
  deadletter::DeadLetterStore* dead_letters = nullptr;
  // The log's size on disk at which Enqueue refuses new payloads; 0: no cap.
  uint64_t max_bytes = 0;
  // How often the running estimate of that size is replaced by a measurement.
  std::chrono::milliseconds size_check_period{1000};
};

}  // namespace velkor::proxy::wal
