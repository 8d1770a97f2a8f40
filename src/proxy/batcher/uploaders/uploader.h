#pragma once
// The destinations of batch bodies. The sweeper builds one uploader per flush
// from the route's sink configuration, calls Upload once and drops it.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velkor::proxy::batcher {

using Deadline = std::chrono::steady_clock::time_point;

class uploader {
 public:
  virtual ~uploader() = default;
  // Delivers data whole, synchronously, giving up when the deadline passes.
  // Object stores store it under objectName; log services ignore the name.
  // Failures are returned, never logged; their texts carry no credential.
  virtual Status Upload(Deadline deadline, std::string_view data,
                        const std::string& objectName) = 0;
};

}  // namespace velkor::proxy::batcher
