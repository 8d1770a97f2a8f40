#pragma once
// What the control plane remembers of the agents that sent an accepted
// heartbeat: each one's last body (for GET /v1/agents) and a bounded history of
// the figures it reported (for the console's plots). Bounded in every
// direction: agents, samples per agent, pipelines per sample and bytes per
// kept body. Not thread-safe: the control plane calls it under its own lock.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/value.h"

namespace velkor::controlplane {

class AgentRegistry {
 public:
  static constexpr size_t kMaxAgents = 100;
  // One hour at the shortest heartbeat interval (15 s).
  static constexpr int64_t kHistoryMillis = 3600 * 1000;
  static constexpr size_t kMaxSamples = 240;
  static constexpr size_t kMaxPipelinesPerSample = 64;
  // Longer bodies are kept as {"agent_id": ..., "omitted_bytes": N}.
  static constexpr size_t kMaxKeptBody = 1 << 20;
  // The longest interval an agent may be configured with; an agent with one
  // heartbeat so far is judged against it.
  static constexpr int64_t kLongestIntervalMillis = 120 * 1000;

  // Records one accepted heartbeat. `name` is the agent name it was answered with.
  void Record(const std::string& agent_id, const std::string& body, const json::Value& parsed,
              const std::string& name, int64_t now_ms);
  void Clear() { agents_.clear(); }

  // {"<agent id>": <last body>, ...}
  std::string LastBodiesJson() const;
  // {"now_ms": N, "agents": [{"id", "name", "hostname", "version",
  // "deployment_type", "last_seen_ms", "interval_ms", "stale", "cpu", "memory",
  // "wal_bytes", "history": {"t", "cpu", "memory", "wal", "routed", "filtered",
  // "failed", "pipelines": {"<id>": {"routed", "filtered", "failed", "buffer"}}}}]},
  // the history as columns (times in seconds), null where a pipeline was absent.
  std::string ConsoleJson(int64_t now_ms) const;

 private:
  struct Sample {
    int64_t at_ms = 0;
    double cpu = 0, memory = 0, wal = 0, routed = 0, filtered = 0, failed = 0;
    // pipeline id -> routed, filtered, failed, buffer bytes
    std::vector<std::pair<std::string, std::array<double, 4>>> pipelines;
  };
  struct Agent {
    std::string last_body;
    std::string name, hostname, version, deployment_type;
    int64_t last_seen_ms = 0;
    std::deque<Sample> history;
  };

  std::map<std::string, Agent> agents_;
};

}  // namespace velkor::controlplane
