#pragma once
// What the ingest handler hands its results to. The write-ahead log and the
// tap manager implement these; tests can stand in for them.
#include <string_view>

#include "common/value.h"

namespace velkor::proxy {

class PayloadStore {
 public:
  virtual ~PayloadStore() = default;
  // Stores one payload; true once it is kept.
  virtual bool Enqueue(std::string_view route_id, std::string_view dest_type,
                       std::string_view payload) = 0;
  // True while the store refuses payloads because it is full (they are
  // answered with a hint to retry later).
  virtual bool AtCapacity() const { return false; }
};

class TapSink {
 public:
  virtual ~TapSink() = default;
  // Takes a copy of the record as it is now; never blocks.
  virtual void EnqueueTap(std::string_view pipeline_id, const json::Value& record) = 0;
};

}  // namespace velkor::proxy
