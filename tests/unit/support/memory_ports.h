/*
 * Implements PayloadStore and TapSink over plain vectors that tests read back. MemoryStore answers
 * Enqueue from its public fail and full flags, checked in that order, and appends only when both
 * are clear. MemoryTaps serialises each tap record with json::Write and keeps it next to its
 * pipeline id. Each class guards its vector with its own public mutex.
 */
#pragma once
// In-memory stand-ins for the write-ahead log and the tap manager.
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "proxy/engine/ports.h"

namespace velkor::testing {

struct StoredPayload {
  std::string route_id;
  std::string dest_type;
  std::string payload;
};

class MemoryStore : public proxy::PayloadStore {
 public:
  proxy::Enqueued Enqueue(std::string_view route_id, std::string_view dest_type,
                          std::string_view payload) override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail) return proxy::Enqueued::kFailed;
    if (full) return proxy::Enqueued::kFull;
    stored.push_back({std::string(route_id), std::string(dest_type), std::string(payload)});
    return proxy::Enqueued::kKept;
  }
  // The copy is taken under mu, so it can be read while Enqueue runs on other threads.
  std::vector<StoredPayload> Stored() {
    std::lock_guard<std::mutex> lock(mu);
    return stored;
  }
  std::mutex mu;
  bool fail = false;
  bool full = false;  // refuses as a log at its disk cap does
  std::vector<StoredPayload> stored;
};

class MemoryTaps : public proxy::TapSink {
 public:
  void EnqueueTap(std::string_view pipeline_id, const json::Value& record) override {
    std::lock_guard<std::mutex> lock(mu);
    taps.push_back({std::string(pipeline_id), json::Write(record)});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> taps;
};

}  // namespace velkor::testing
