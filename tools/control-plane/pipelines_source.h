#pragma once
// The pipelines file behind the heartbeat answers. It is read again whenever
// its size or modification time changes. A version that cannot be read, is not
// JSON, or holds a member of a type that would make an agent discard the whole
// answer becomes the current error, and the last good version stays in use, so
// a half-saved edit never reaches the agents. Not thread-safe: the control
// plane calls it under its own lock.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/value.h"

namespace velkor::controlplane {

// Pipeline id -> tap wanted (true) or not (false), as set from the console.
// Pipelines without an entry follow the file's "active_taps".
using TapOverrides = std::map<std::string, bool, std::less<>>;

class PipelinesSource {
 public:
  explicit PipelinesSource(std::string path) : path_(std::move(path)) {}

  // Reloads the file when it changed since the last call.
  void Refresh(int64_t now_ms);

  bool has_good() const { return good_loaded_ms_ != 0; }
  const std::string& error() const { return error_; }

  // The answer for an agent: the last good file as it is, or, when the
  // overrides change its taps, the file with "active_taps" replaced. An error
  // when no version has ever been good.
  Result<std::string> Answer(const TapOverrides& overrides) const;
  // The pipelines to tap: the file's "active_taps" with the overrides applied.
  std::vector<std::string> ActiveTaps(const TapOverrides& overrides) const;
  // The good version's "agentName" (empty when absent).
  std::string AgentName() const;
  // True when the good version defines a pipeline with this id.
  bool HasPipeline(std::string_view id) const;

  // The console's view: {"path", "loaded_at_ms", "error", "error_since_ms",
  // "answer"}, where "answer" is the answer the agents receive, secrets masked.
  std::string ConsoleView(const TapOverrides& overrides) const;

 private:
  json::Value WithTaps(const TapOverrides& overrides) const;

  const std::string path_;
  int64_t mtime_nanos_ = -1;
  int64_t size_ = -1;
  std::string good_text_;
  json::Value good_;
  int64_t good_loaded_ms_ = 0;
  std::string error_;
  int64_t error_since_ms_ = 0;
};

// Why an agent would discard this answer (a member of the wrong JSON type), as
// "pipelines[2].rate_limit_req_sec: expected an integer"; nothing when it is fine.
Status CheckAnswer(const json::Value& answer);

// A copy of the answer with route tokens and credential-like members of the
// sink configurations replaced by "********", and user-info removed from URLs.
json::Value MaskSecrets(const json::Value& answer);

}  // namespace velkor::controlplane
