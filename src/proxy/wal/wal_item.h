#pragma once
#include <chrono>
#include <cstddef>
#include <string>

namespace velkor::proxy::wal {

// One "http" entry on its way to a delivery worker.
struct WALItem {
  std::string Key;
  std::string RouteID;   // second key field
  std::string DestType;  // third key field
  std::string Payload;   // the stored value, unless PayloadInLog
  // Offered by key only (the queue's byte budget was spent): the payload is
  // read back from the log when a worker takes the item.
  bool PayloadInLog = false;
};

// Sizes and timings of the delivery machinery; tests shorten them.
struct WalOptions {
  size_t queue_capacity = 50000;
  // Payload bytes the delivery queue holds at most; items beyond it wait by
  // key, and each delivery loop reads back at most its share at a time. Items
  // read back cost one store read each, so the budget only needs to cover
  // bursts, not a backlog.
  size_t queue_bytes = 16 << 20;
  int http_workers = 50;
  int delivery_threads = 4;  // event loops that drive the workers between them
  std::chrono::milliseconds sweeper_first_delay{20000};  // first pass after InitWAL
  std::chrono::milliseconds sweeper_period{15000};       // missed passes are not made up
  std::chrono::nanoseconds sweeper_min_age{std::chrono::seconds(10)};
  std::chrono::milliseconds http_timeout{30000};  // whole exchange, redirects included
};

}  // namespace velkor::proxy::wal
