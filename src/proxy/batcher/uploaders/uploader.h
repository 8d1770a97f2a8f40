#pragma once
// The destinations of batch bodies. The sweeper asks the factory for the
// uploader of a route's sink at every flush, calls Upload once and drops it;
// what must outlast a flush (connections, access tokens) lives in the factory.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velkor::proxy::batcher {

using Deadline = std::chrono::steady_clock::time_point;

class Uploader {
 public:
  virtual ~Uploader() = default;
  // Delivers data whole, synchronously, giving up when the deadline passes.
  // Object stores store it under object_name; log services ignore the name.
  // Failures are returned, never logged; their texts carry no credential.
  virtual Status Upload(Deadline deadline, std::string_view data,
                        const std::string& object_name) = 0;
};

}  // namespace velkor::proxy::batcher
