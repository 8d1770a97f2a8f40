#pragma once
// What the ingest handler hands its results to. The write-ahead log and the
// tap manager implement these; tests can stand in for them.
#include <string_view>

#include "common/value.h"

namespace velkor::proxy {

// What became of a payload offered to a store.
enum class Enqueued {
  kKept,    // stored
  kFull,    // refused because the store is full: worth retrying later
  kFailed,  // the write failed
};

class PayloadStore {
 public:
  virtual ~PayloadStore() = default;
  // Stores one payload; kKept once it is kept. The verdict is the call's own,
  // so a caller never has to ask afterwards why a payload was refused.
  virtual Enqueued Enqueue(std::string_view route_id, std::string_view dest_type,
                           std::string_view payload) = 0;
};

class TapSink {
 public:
  virtual ~TapSink() = default;
  // Takes a copy of the record as it is now; never blocks.
  virtual void EnqueueTap(std::string_view pipeline_id, const json::Value& record) = 0;
};

}  // namespace velkor::proxy
