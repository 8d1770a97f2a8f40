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
  std::string Payload;   // the stored value
};

// Sizes and timings of the delivery machinery; tests shorten them.
struct WalOptions {
  size_t queue_capacity = 50000;
  int http_workers = 50;
  int delivery_threads = 4;  // event loops that drive the workers between them
  std::chrono::milliseconds sweeper_first_delay{20000};  // first pass after InitWAL
  std::chrono::milliseconds sweeper_period{15000};       // missed passes are not made up
  std::chrono::nanoseconds sweeper_min_age{std::chrono::seconds(10)};
  std::chrono::milliseconds http_timeout{30000};  // whole exchange, redirects included
};

}  // namespace velkor::proxy::wal
