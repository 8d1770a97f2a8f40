/*
 * Installs a hook with SetLogCaptureForTesting that appends each message to a list guarded by a
 * mutex, and removes the hook in the destructor. Contains reports whether any captured line holds
 * the text as a substring.
 */
#pragma once
// Collects log messages for the life of the object (instead of stderr).
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace velkor::testing {

class LogCapture {
 public:
  LogCapture() {
    SetLogCaptureForTesting([this](std::string_view message) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(message);
    });
  }
  ~LogCapture() { SetLogCaptureForTesting(nullptr); }

  // A copy is returned, so callers can read it without holding mu_.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool Contains(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velkor::testing
