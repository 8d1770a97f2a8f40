#include "control_plane.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"

namespace velkor::controlplane {
namespace {

constexpr std::string_view kJson = "application/json";

ServerResponse JsonAnswer(unsigned status, std::string body) {
  return ServerResponse::Owned(status, kJson, std::move(body));
}

ServerResponse ErrorAnswer(unsigned status, std::string_view message) {
  std::string body = "{\"error\":";
  json::WriteString(message, &body);
  body.push_back('}');
  return JsonAnswer(status, std::move(body));
}

std::string Quoted(std::string_view s) {
  std::string out;
  json::WriteString(s, &out);
  return out;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ControlPlane::ControlPlane(ControlPlaneOptions options) : options_(std::move(options)) {}

bool ControlPlane::TokenMatches(const ServerRequest& request) const {
  std::string_view token = request.Header("X-Agent-Token");
  return token.size() == options_.api_key.size() &&
         CRYPTO_memcmp(token.data(), options_.api_key.data(), token.size()) == 0;
}

std::optional<ServerResponse> ControlPlane::OnHeader(const ServerRequest& request, HandlerScope*) {
  std::string_view path = request.path;
  bool admin = path.substr(0, 7) == "/admin/";
  if (admin && !options_.admin_enabled) return ErrorAnswer(404, "not found");
  if (request.method == "POST") {
    if (path == "/v1/heartbeat" || path == "/v1/heartbeat/tap-data" || admin ||
        path.substr(0, 6) == "/sink/") {
      return std::nullopt;
    }
    return ErrorAnswer(404, "not found");
  }
  if (request.method != "GET") return ErrorAnswer(405, "method not allowed");
  if (path == "/v1/agents") return Agents();
  if (path.substr(0, 9) == "/v1/taps/") return Taps(path.substr(9));
  if (path.substr(0, 6) == "/sink/") return SinkGet(path.substr(6));
  if (path == "/admin/heartbeats") return AdminHeartbeats();
  if (path == "/health") return ServerResponse::Static(200, kJson, R"({"status":"ok"})");
  return ErrorAnswer(404, "not found");
}

ServerResponse ControlPlane::OnBody(const ServerRequest& request, HandlerScope*, std::string& body,
                                    const Status& read_error) {
  if (read_error) return ErrorAnswer(400, read_error->message);
  std::string_view path = request.path;
  if (path == "/v1/heartbeat") return Heartbeat(request, body);
  if (path == "/v1/heartbeat/tap-data") return TapData(request, body);
  if (path.substr(0, 6) == "/sink/") return SinkPost(path.substr(6), body);
  if (path == "/admin/answer") return AdminAnswer(body);
  if (path == "/admin/reset") return AdminReset();
  return ErrorAnswer(404, "not found");
}

ServerResponse ControlPlane::Heartbeat(const ServerRequest& request, const std::string& body) {
  bool authorised = TokenMatches(request);
  Result<json::Value> parsed = json::Parse(body);
  std::string agent_id;
  if (parsed.ok()) {
    if (const std::string* id = parsed->GetString("agent_id")) agent_id = *id;
  }

  std::lock_guard<std::mutex> lock(mu_);
  unsigned status = 200;
  std::string answer;
  if (!authorised) {
    status = 401;
    answer = R"({"error":"invalid agent token"})";
  } else if (override_) {
    status = override_->status;
    answer = override_->body;
    if (override_->remaining > 0 && --override_->remaining == 0) override_.reset();
  } else if (Result<std::string> file = PipelinesAnswer(); file.ok()) {
    answer = std::move(file).value();
  } else {
    status = 500;
    answer = "{\"error\":" + Quoted(file.error().message) + "}";
  }

  if (authorised && parsed.ok()) agents_[agent_id] = body;
  std::string record = "{\"received_at_ms\":" + std::to_string(NowMillis()) +
                       ",\"answer_status\":" + std::to_string(status) +
                       ",\"token_matches\":" + (authorised ? "true" : "false") +
                       ",\"content_type\":" + Quoted(request.Header("Content-Type")) +
                       ",\"agent_id\":" + Quoted(agent_id) +
                       ",\"body\":" + (parsed.ok() ? body : Quoted(body)) + "}";
  heartbeats_.push_back(std::move(record));
  Logf("heartbeat from agent %s: answered %u", agent_id.empty() ? "?" : agent_id.c_str(), status);
  return JsonAnswer(status, std::move(answer));
}

ServerResponse ControlPlane::TapData(const ServerRequest& request, const std::string& body) {
  if (!TokenMatches(request)) return ErrorAnswer(401, "invalid agent token");
  Result<json::Value> parsed = json::Parse(body);
  if (!parsed.ok()) return ErrorAnswer(400, parsed.error().message);
  const std::string* pipeline = parsed->GetString("pipeline_id");
  if (!pipeline) return ErrorAnswer(400, "pipeline_id missing");
  std::lock_guard<std::mutex> lock(mu_);
  taps_[*pipeline].push_back(body);
  return ServerResponse::Static(200, kJson, R"({"status":"ok"})");
}

ServerResponse ControlPlane::Agents() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = "{";
  for (const auto& [id, body] : agents_) {
    if (out.size() > 1) out.push_back(',');
    json::WriteString(id, &out);
    out.push_back(':');
    out.append(body);
  }
  out.push_back('}');
  return JsonAnswer(200, std::move(out));
}

ServerResponse ControlPlane::Taps(std::string_view pipeline_id) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = "[";
  auto it = taps_.find(std::string(pipeline_id));
  if (it != taps_.end()) {
    for (const std::string& body : it->second) {
      if (out.size() > 1) out.push_back(',');
      out.append(body);
    }
  }
  out.push_back(']');
  return JsonAnswer(200, std::move(out));
}

ServerResponse ControlPlane::SinkPost(std::string_view name, const std::string& body) {
  constexpr size_t kKept = 100;
  constexpr size_t kShown = 300;
  Logf("sink %.*s received %zu bytes: %.*s%s", static_cast<int>(name.size()), name.data(),
       body.size(), static_cast<int>(std::min(body.size(), kShown)), body.data(),
       body.size() > kShown ? "..." : "");
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string>& kept = sinks_[std::string(name)];
  if (kept.size() == kKept) kept.erase(kept.begin());
  kept.push_back(body);
  return ServerResponse::Static(200, kJson, R"({"status":"ok"})");
}

ServerResponse ControlPlane::SinkGet(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = "[";
  auto it = sinks_.find(std::string(name));
  if (it != sinks_.end()) {
    for (const std::string& body : it->second) {
      if (out.size() > 1) out.push_back(',');
      json::WriteString(body, &out);
    }
  }
  out.push_back(']');
  return JsonAnswer(200, std::move(out));
}

ServerResponse ControlPlane::AdminAnswer(const std::string& body) {
  Result<json::Value> parsed = json::Parse(body);
  if (!parsed.ok() || !parsed->IsObject()) return ErrorAnswer(400, "expected a JSON object");
  Override o;
  if (const json::Value* status = parsed->Get("status")) {
    if (!status->IsNumber() || status->AsNumber() < 100 || status->AsNumber() > 599) {
      return ErrorAnswer(400, "status must be a number from 100 to 599");
    }
    o.status = static_cast<unsigned>(status->AsNumber());
  }
  if (const json::Value* text = parsed->Get("body")) {
    if (!text->IsString()) return ErrorAnswer(400, "body must be a string");
    o.body = text->AsString();
  }
  if (const json::Value* count = parsed->Get("count")) {
    if (!count->IsNumber() || count->AsNumber() < 0) return ErrorAnswer(400, "bad count");
    if (count->AsNumber() >= 1) o.remaining = static_cast<int64_t>(count->AsNumber());
  }
  std::lock_guard<std::mutex> lock(mu_);
  override_ = std::move(o);
  return ServerResponse::Static(200, kJson, R"({"status":"ok"})");
}

ServerResponse ControlPlane::AdminHeartbeats() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = "[";
  for (const std::string& record : heartbeats_) {
    if (out.size() > 1) out.push_back(',');
    out.append(record);
  }
  out.push_back(']');
  return JsonAnswer(200, std::move(out));
}

ServerResponse ControlPlane::AdminReset() {
  std::lock_guard<std::mutex> lock(mu_);
  override_.reset();
  agents_.clear();
  heartbeats_.clear();
  taps_.clear();
  sinks_.clear();
  return ServerResponse::Static(200, kJson, R"({"status":"ok"})");
}

Result<std::string> ControlPlane::PipelinesAnswer() {
  struct stat st {};
  if (::stat(options_.pipelines_path.c_str(), &st) != 0) {
    return Error("cannot read pipelines file " + options_.pipelines_path);
  }
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (mtime != file_.mtime_nanos || st.st_size != file_.size) {
    Result<std::string> content = ReadWholeFile(options_.pipelines_path);
    if (!content) return content.error();
    if (!json::IsValid(*content)) {
      Logf("warning: %s is not valid JSON; serving it as it is", options_.pipelines_path.c_str());
    }
    file_ = PipelinesFile{std::move(content).value(), mtime, st.st_size};
    Logf("loaded pipelines from %s", options_.pipelines_path.c_str());
  }
  return file_.content;
}

}  // namespace velkor::controlplane
