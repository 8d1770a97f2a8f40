/*
 * Keeps, per agent id, the last heartbeat body and a rolling history of the figures it reported,
 * and renders both as JSON for the agent list and the console. Record is the only writer. It
 * evicts the least recently seen agent when a new id would pass kMaxAgents, keeps or summarizes
 * the body, and appends one Sample while old ones age out. ConsoleJson turns each history into
 * parallel columns, one entry per sample, so every series lines up with the shared time column.
 */
#include "agent_registry.h"

#include <algorithm>

#include "common/json.h"

namespace velkor::controlplane {
namespace {

// A missing holder, missing key or non-number value reads as 0, so a partial report still yields a
// full sample.
double Number(const json::Value* holder, std::string_view key) {
  const json::Value* v = holder ? holder->Get(key) : nullptr;
  return v && v->IsNumber() ? v->AsNumber() : 0;
}

std::string Text(const json::Value& holder, std::string_view key) {
  const std::string* s = holder.GetString(key);
  return s ? *s : std::string();
}

}  // namespace

void AgentRegistry::Record(const std::string& agent_id, const std::string& body,
                           const json::Value& parsed, const std::string& name, int64_t now_ms) {
  // Eviction happens only for a new id; an agent already present is updated in place, even at the
  // limit.
  if (!agents_.count(agent_id) && agents_.size() >= kMaxAgents) {
    auto oldest = std::min_element(
        agents_.begin(), agents_.end(),
        [](const auto& a, const auto& b) { return a.second.last_seen_ms < b.second.last_seen_ms; });
    agents_.erase(oldest);
  }
  Agent& agent = agents_[agent_id];
  if (body.size() <= kMaxKeptBody) {
    agent.last_body = body;
  } else {
    agent.last_body = "{\"agent_id\":";
    json::WriteString(agent_id, &agent.last_body);
    agent.last_body += ",\"omitted_bytes\":" + std::to_string(body.size()) + "}";
  }
  agent.name = name;
  agent.hostname = Text(parsed, "hostname");
  agent.version = Text(parsed, "version");
  agent.deployment_type = Text(parsed, "deploymentType");
  agent.last_seen_ms = now_ms;

  Sample sample;
  sample.at_ms = now_ms;
  const json::Value* metrics = parsed.Get("metrics");
  sample.cpu = Number(metrics, "cpu_usage");
  sample.memory = Number(metrics, "memory_usage");
  sample.wal = Number(metrics, "buffer_size_bytes");
  sample.routed = Number(metrics, "routed_logs");
  sample.filtered = Number(metrics, "filtered_logs");
  sample.failed = Number(metrics, "failed_logs");
  if (const json::Value* per = parsed.Get("pipeline_metrics"); per && per->IsObject()) {
    for (const auto& [id, m] : per->AsObject()) {
      // Pipelines beyond kMaxPipelinesPerSample are dropped, in the order the parsed object yields
      // them.
      if (sample.pipelines.size() == kMaxPipelinesPerSample) break;
      sample.pipelines.emplace_back(
          id, std::array<double, 4>{Number(&m, "routed_logs"), Number(&m, "filtered_logs"),
                                    Number(&m, "failed_logs"), Number(&m, "buffer_size_bytes")});
    }
  }
  agent.history.push_back(std::move(sample));
  // Trims to kMaxSamples and drops samples older than kHistoryMillis, but never the newest one.
  // Every agent thus keeps at least one sample, which ConsoleJson relies on when it reads
  // h.back().
  while (agent.history.size() > kMaxSamples ||
         (agent.history.size() > 1 && agent.history.front().at_ms < now_ms - kHistoryMillis)) {
    agent.history.pop_front();
  }
}

std::string AgentRegistry::LastBodiesJson() const {
  std::string out = "{";
  for (const auto& [id, agent] : agents_) {
    if (out.size() > 1) out.push_back(',');
    json::WriteString(id, &out);
    out.push_back(':');
    // The body goes in unescaped; it is either the summary or a body the control plane parsed
    // before calling Record.
    out.append(agent.last_body);
  }
  out.push_back('}');
  return out;
}

std::string AgentRegistry::ConsoleJson(int64_t now_ms) const {
  json::Array list;
  for (const auto& [id, agent] : agents_) {
    const std::deque<Sample>& h = agent.history;
    int64_t interval =
        h.size() >= 2 ? h[h.size() - 1].at_ms - h[h.size() - 2].at_ms : kLongestIntervalMillis;
    json::Object a;
    a.Set("id", id);
    a.Set("name", agent.name);
    a.Set("hostname", agent.hostname);
    a.Set("version", agent.version);
    a.Set("deployment_type", agent.deployment_type);
    a.Set("last_seen_ms", agent.last_seen_ms);
    a.Set("interval_ms", interval);
    // Two missed heartbeats, with some slack for the answer's round trip.
    a.Set("stale", now_ms - agent.last_seen_ms > 2 * interval + 5000);
    const Sample& last = h.back();
    a.Set("cpu", last.cpu);
    a.Set("memory", last.memory);
    a.Set("wal_bytes", last.wal);

    json::Array t, cpu, memory, wal, routed, filtered, failed;
    std::map<std::string, std::array<json::Array, 4>> per;
    // A first pass gathers every pipeline id seen anywhere in the history, so each pipeline gets
    // an entry for every sample, including those without it.
    for (const Sample& s : h) {
      for (const auto& [pid, values] : s.pipelines) per.try_emplace(pid);
    }
    for (const Sample& s : h) {
      // Times go out in seconds: at_ms 1500 becomes 1.5.
      t.emplace_back(static_cast<double>(s.at_ms) / 1000.0);
      cpu.emplace_back(s.cpu);
      memory.emplace_back(s.memory);
      wal.emplace_back(s.wal);
      routed.emplace_back(s.routed);
      filtered.emplace_back(s.filtered);
      failed.emplace_back(s.failed);
      for (auto& entry : per) {
        const std::string& pid = entry.first;
        std::array<json::Array, 4>& columns = entry.second;
        auto it = std::find_if(s.pipelines.begin(), s.pipelines.end(),
                               [&](const auto& p) { return p.first == pid; });
        for (size_t i = 0; i < 4; ++i) {
          // A null marks a sample without this pipeline, keeping every column as long as t.
          columns[i].push_back(it == s.pipelines.end() ? json::Value()
                                                       : json::Value(it->second[i]));
        }
      }
    }
    json::Object pipelines;
    for (auto& [pid, columns] : per) {
      json::Object p;
      p.Set("routed", std::move(columns[0]));
      p.Set("filtered", std::move(columns[1]));
      p.Set("failed", std::move(columns[2]));
      p.Set("buffer", std::move(columns[3]));
      pipelines.Set(pid, std::move(p));
    }
    json::Object history;
    history.Set("t", std::move(t));
    history.Set("cpu", std::move(cpu));
    history.Set("memory", std::move(memory));
    history.Set("wal", std::move(wal));
    history.Set("routed", std::move(routed));
    history.Set("filtered", std::move(filtered));
    history.Set("failed", std::move(failed));
    history.Set("pipelines", std::move(pipelines));
    a.Set("history", std::move(history));
    list.emplace_back(std::move(a));
  }
  json::Object out;
  out.Set("now_ms", now_ms);
  out.Set("agents", std::move(list));
  std::string text;
  json::Write(out, &text);
  return text;
}

}  // namespace velkor::controlplane
