/*
 * Serves a control plane over HTTP. Agents post heartbeats and tap data, answered from the
 * pipelines file or an admin override; bodies posted to demo sinks are kept; the console reads
 * agents, pipelines, sinks and taps and starts or stops taps. OnHeader sorts each request by
 * method and path and refuses it through Refusal when the key or origin checks fail. It then
 * either answers at once or returns nullopt, after which OnBody dispatches the POST handlers.
 * Shared state changes only under mu_, and every feed entry takes the next value of one counter,
 * seq_.
 */
#include "control_plane.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "console_assets.h"
#include "log_text.h"

namespace velkor::controlplane {
namespace {

constexpr std::string_view kJson = "application/json";

// The console never runs inside a frame (its buttons change what agents do)
// and loads nothing but its own files.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// API answers are never cached, and browsers may not sniff their type.
ServerResponse JsonAnswer(unsigned status, std::string body) {
  ServerResponse r = ServerResponse::Owned(status, kJson, std::move(body));
  r.AddHeader("Cache-Control", "no-store");
  r.AddHeader("X-Content-Type-Options", "nosniff");
  return r;
}

ServerResponse ErrorAnswer(unsigned status, std::string_view message) {
  std::string body = "{\"error\":";
  json::WriteString(message, &body);
  body.push_back('}');
  return JsonAnswer(status, std::move(body));
}

ServerResponse Ok() { return ServerResponse::Static(200, kJson, R"({"status":"ok"})"); }

// Returns s as a quoted JSON string, for splicing into hand-built JSON.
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

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Case-insensitive equality: with equal lengths, HasPrefixFold compares the whole strings.
bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && HasPrefixFold(a, b);
}

// The number after "after=" in the query; 0 when absent or malformed.
uint64_t AfterParameter(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return 0;
  std::string_view query = target.substr(q + 1);
  // Walks the &-separated pairs. "?x=1&after=42" gives 42, and "after=42abc" also gives 42 because
  // from_chars stops at the first non-digit. "after=abc" fails, and the scan goes on to later
  // pairs.
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // Clamped because the last pair has no '&' after it, so pair.size() + 1 would run past the
    // end.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (StartsWith(pair, "after=")) {
      uint64_t v = 0;
      std::string_view digits = pair.substr(6);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc()) {
        return v;
      }
    }
  }
  return 0;
}

ServerResponse AssetAnswer(const ConsoleAsset& asset) {
  ServerResponse r = ServerResponse::Static(200, asset.content_type, asset.body);
  r.AddHeader("Cache-Control", "no-cache");
  r.AddHeader("X-Content-Type-Options", "nosniff");
  // Only the page itself carries the content policy and framing headers; the files it loads get
  // just the first two.
  if (asset.path == "/") {
    r.AddHeader("Content-Security-Policy", std::string(kPagePolicy));
    r.AddHeader("X-Frame-Options", "DENY");
    r.AddHeader("Referrer-Policy", "no-referrer");
  }
  return r;
}

}  // namespace

ControlPlane::ControlPlane(ControlPlaneOptions options)
    : options_(std::move(options)), pipelines_(options_.pipelines_path) {}

bool ControlPlane::TokenMatches(std::string_view token) const {
  // Lengths are compared first, then CRYPTO_memcmp compares the bytes in a time that does not
  // depend on where they differ.
  return token.size() == options_.api_key.size() &&
         CRYPTO_memcmp(token.data(), options_.api_key.data(), token.size()) == 0;
}

bool ControlPlane::NamesThisListener(std::string_view authority) const {
  // Splits an authority into host and port. "[::1]:8080" gives "[::1]" and "8080",
  // "localhost:8080" gives "localhost" and "8080", and a bare "localhost" leaves the port empty.
  std::string_view host = authority;
  std::string_view port;
  if (StartsWith(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // No port means the default 80, so a listener on any other port rejects an authority without
  // one.
  if (port.empty() ? port_ != 80 : port != std::to_string(port_)) return false;
  std::string listen = options_.listen_host;
  // A bare IPv6 listen address is bracketed so it compares equal to the bracketed host taken from
  // the authority.
  if (listen.find(':') != std::string::npos && !StartsWith(listen, "["))
    listen = "[" + listen + "]";
  if (EqualsFold(host, listen)) return true;
  if (!options_.loopback) return false;
  // On loopback, the usual local names are accepted as well as the configured host.
  return EqualsFold(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

std::optional<ServerResponse> ControlPlane::Refusal(const ServerRequest& request, Use use) const {
  std::string_view token = request.Header("X-Agent-Token");
  std::string_view authorization = request.Header("Authorization");
  bool bearer = HasPrefixFold(authorization, "Bearer ");
  // A presented key decides alone: it matches, or the request gets 401, except for sink posts on
  // loopback.
  if (!token.empty() || bearer) {
    // 7 is the length of "Bearer ".
    if (TokenMatches(token) || (bearer && TokenMatches(authorization.substr(7)))) {
      return std::nullopt;
    }
    // An agent posts to the demo sink with the destination's own headers.
    if (use == Use::kSinkPost && options_.loopback) return std::nullopt;
    return ErrorAnswer(401, "invalid key");
  }
  // Without a key, a listener beyond loopback refuses everything that reaches this point.
  if (!options_.loopback) {
    return ErrorAnswer(401,
                       "this control plane listens beyond loopback: send its key as "
                       "X-Agent-Token or Authorization: Bearer");
  }
  if (use == Use::kSinkPost) return std::nullopt;
  if (!NamesThisListener(request.host)) {
    return ErrorAnswer(403, "forbidden: the Host header does not name this control plane");
  }
  std::string_view origin = request.Header("Origin");
  if (!origin.empty() &&
      !(HasPrefixFold(origin, "http://") && NamesThisListener(origin.substr(7)))) {
    return ErrorAnswer(403, "forbidden: cross-origin request");
  }
  std::string_view site = request.Header("Sec-Fetch-Site");
  // Only changes are held to Sec-Fetch-Site: an absent value, "same-origin" or "none" passes, and
  // reads are not checked.
  if (use == Use::kChange && !site.empty() && site != "same-origin" && site != "none") {
    return ErrorAnswer(403, "forbidden: cross-site request");
  }
  return std::nullopt;
}

std::optional<ServerResponse> ControlPlane::OnHeader(const ServerRequest& request, HandlerScope*) {
  std::string_view path = request.path;
  bool get = request.method == "GET";
  bool post = request.method == "POST";
  if (!get && !post) return ErrorAnswer(405, "method not allowed");
  // Health and console assets are answered before any key check, so they need no key.
  if (path == "/health") return ServerResponse::Static(200, kJson, R"({"status":"ok"})");
  if (get) {
    if (const ConsoleAsset* asset = FindConsoleAsset(path)) return AssetAnswer(*asset);
  }
  // Heartbeat paths skip Refusal; Heartbeat and TapData check X-Agent-Token themselves once the
  // body is read.
  if (path == "/v1/heartbeat" || path == "/v1/heartbeat/tap-data") {
    if (!post) return ErrorAnswer(405, "method not allowed");
    // Each path that returns nullopt here is one that OnBody dispatches after the body is read.
    return std::nullopt;
  }
  if (StartsWith(path, "/sink/")) {
    if (auto refused = Refusal(request, post ? Use::kSinkPost : Use::kRead)) return refused;
    if (post) return std::nullopt;
    // 6 is the length of "/sink/".
    return SinkGet(path.substr(6));
  }
  if (StartsWith(path, "/admin/")) {
    // Admin paths exist only on loopback; elsewhere they answer like any unknown path.
    if (!options_.loopback) return ErrorAnswer(404, "not found");
    if (auto refused = Refusal(request, post ? Use::kChange : Use::kRead)) return refused;
    if (get && path == "/admin/heartbeats") return AdminHeartbeats();
    if (post && (path == "/admin/answer" || path == "/admin/reset")) return std::nullopt;
    return ErrorAnswer(404, "not found");
  }
  bool console = StartsWith(path, "/console/api/");
  if (!console && !StartsWith(path, "/v1/")) return ErrorAnswer(404, "not found");
  if (auto refused = Refusal(request, post ? Use::kChange : Use::kRead)) return refused;
  if (console) {
    // 13 is the length of "/console/api/".
    return post ? ConsoleTap(path.substr(13)) : ConsoleRead(request, path.substr(13));
  }
  if (get && path == "/v1/agents") {
    std::lock_guard<std::mutex> lock(mu_);
    return JsonAnswer(200, agents_.LastBodiesJson());
  }
  // 9 is the length of "/v1/taps/".
  if (get && StartsWith(path, "/v1/taps/")) return Taps(path.substr(9));
  return ErrorAnswer(404, "not found");
}

ServerResponse ControlPlane::OnBody(const ServerRequest& request, HandlerScope*, std::string& body,
                                    const Status& read_error) {
  // A failed body read is answered with 400 and the reader's message before any path is handled.
  if (!read_error.ok()) return ErrorAnswer(400, read_error.message());
  std::string_view path = request.path;
  if (path == "/v1/heartbeat") return Heartbeat(request, body);
  if (path == "/v1/heartbeat/tap-data") return TapData(request, body);
  if (StartsWith(path, "/sink/")) return SinkPost(path.substr(6), body);
  if (path == "/admin/answer") return AdminAnswer(body);
  if (path == "/admin/reset") return AdminReset();
  return ErrorAnswer(404, "not found");
}

void ControlPlane::AddHeartbeatRecord(std::string record, int64_t now_ms) {
  // Pre-incremented, so the first record gets 1 and each later one the next value, shared with
  // every feed.
  heartbeats_.Add(++seq_, now_ms, std::move(record));
}

ServerResponse ControlPlane::Heartbeat(const ServerRequest& request, const std::string& body) {
  int64_t now = NowMillis();
  std::string head = "{\"received_at_ms\":" + std::to_string(now);
  // The Content-Type is cut to 200 bytes and quoted, so it sits in the record as a bounded JSON
  // string.
  std::string content_type = Quoted(request.Header("Content-Type").substr(0, 200));
  if (!TokenMatches(request.Header("X-Agent-Token"))) {
    // Nothing of a refused heartbeat is kept but its size: its sender proved nothing.
    std::lock_guard<std::mutex> lock(mu_);
    AddHeartbeatRecord(head + ",\"answer_status\":401,\"token_matches\":false,\"content_type\":" +
                           content_type + ",\"body_bytes\":" + std::to_string(body.size()) + "}",
                       now);
    Logf("heartbeat refused: invalid agent token (%zu bytes)", body.size());
    return ErrorAnswer(401, "invalid agent token");
  }

  Result<json::Value> parsed = json::Parse(body);
  std::string agent_id;
  if (parsed.ok()) {
    if (const std::string* id = parsed->GetString("agent_id")) agent_id = *id;
  }

  std::lock_guard<std::mutex> lock(mu_);
  pipelines_.Refresh(now);
  unsigned status = 200;
  std::string answer;
  std::string name;
  // An admin override wins over the file, and remaining counts it down. With count 2, the next two
  // heartbeats get the override and then it is dropped. An override whose remaining is not
  // positive stays until it is replaced or reset.
  if (override_) {
    status = override_->status;
    answer = override_->body;
    if (override_->remaining > 0 && --override_->remaining == 0) override_.reset();
  } else if (Result<std::string> file = pipelines_.Answer(tap_overrides_); file.ok()) {
    answer = std::move(file).value();
    name = pipelines_.AgentName();
  } else {
    // The file's error becomes a 500 carrying its message. name stays empty here and for
    // overrides.
    status = 500;
    answer = "{\"error\":" + Quoted(file.error().message) + "}";
  }

  // A body that does not parse is still answered and logged below, but never recorded in the
  // registry.
  if (parsed.ok()) agents_.Record(agent_id, body, *parsed, name, now);
  // A parsed body is embedded as JSON and an unparsed one as a quoted string, so the record stays
  // valid JSON either way.
  AddHeartbeatRecord(head + ",\"answer_status\":" + std::to_string(status) +
                         ",\"token_matches\":true,\"content_type\":" + content_type +
                         ",\"agent_id\":" + Quoted(agent_id) +
                         ",\"body_bytes\":" + std::to_string(body.size()) +
                         ",\"body\":" + (parsed.ok() ? body : Quoted(body)) + "}",
                     now);
  Logf("heartbeat from agent %s: answered %u", agent_id.empty() ? "?" : LogSafe(agent_id).c_str(),
       status);
  return JsonAnswer(status, std::move(answer));
}

Feed& ControlPlane::FeedFor(std::map<std::string, Feed, std::less<>>& feeds, std::string_view name,
                            size_t max_entries) {
  // The map uses std::less<>, so the string_view lookup needs no temporary string.
  auto it = feeds.find(name);
  if (it != feeds.end()) return it->second;
  // At kMaxFeeds, a new name evicts the feed whose newest entry is oldest, which works because
  // seq_ rises across all feeds.
  if (feeds.size() >= kMaxFeeds) {
    feeds.erase(std::min_element(feeds.begin(), feeds.end(), [](const auto& a, const auto& b) {
      return a.second.last_seq() < b.second.last_seq();
    }));
  }
  return feeds.try_emplace(std::string(name), max_entries, kFeedBytesKept).first->second;
}

ServerResponse ControlPlane::TapData(const ServerRequest& request, const std::string& body) {
  if (!TokenMatches(request.Header("X-Agent-Token"))) {
    return ErrorAnswer(401, "invalid agent token");
  }
  Result<json::Value> parsed = json::Parse(body);
  if (!parsed.ok()) return ErrorAnswer(400, parsed.error().message);
  const std::string* pipeline = parsed->GetString("pipeline_id");
  if (!pipeline) return ErrorAnswer(400, "pipeline_id missing");
  int64_t now = NowMillis();
  std::lock_guard<std::mutex> lock(mu_);
  // Every upload is kept whatever the tap state; only its records are gated below.
  FeedFor(tap_uploads_, *pipeline, kTapUploadsKept).Add(++seq_, now, body);
  // Records that arrive after the console stopped a tap (the agent learns of it
  // at its next heartbeat) are not shown: the stream stops at the click.
  std::vector<std::string> active = pipelines_.ActiveTaps(tap_overrides_);
  const json::Value* logs = parsed->Get("logs");
  if (logs && logs->IsArray() &&
      std::find(active.begin(), active.end(), *pipeline) != active.end()) {
    Feed& records = FeedFor(tap_records_, *pipeline, kTapRecordsKept);
    // Each record is written back out from the parsed upload and gets its own sequence number.
    for (const json::Value& record : logs->AsArray()) records.Add(++seq_, now, json::Write(record));
  }
  return Ok();
}

ServerResponse ControlPlane::Taps(std::string_view pipeline_id) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = "[";
  auto it = tap_uploads_.find(pipeline_id);
  if (it != tap_uploads_.end()) {
    for (const FeedEntry& e : it->second.entries()) {
      if (out.size() > 1) out.push_back(',');
      // Uploads go in unescaped; each is a body that TapData parsed as JSON.
      out.append(e.text);
    }
  }
  out.push_back(']');
  return JsonAnswer(200, std::move(out));
}

ServerResponse ControlPlane::SinkPost(std::string_view name, std::string& body) {
  Logf("sink %s received %zu bytes: %s", LogSafe(name, 100).c_str(), body.size(),
       LogSafe(body).c_str());
  int64_t now = NowMillis();
  std::lock_guard<std::mutex> lock(mu_);
  FeedFor(sinks_, name, kSinkBodiesKept).Add(++seq_, now, std::move(body));
  return Ok();
}

ServerResponse ControlPlane::SinkGet(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = "[";
  auto it = sinks_.find(name);
  if (it != sinks_.end()) {
    for (const FeedEntry& e : it->second.entries()) {
      if (out.size() > 1) out.push_back(',');
      // Sink bodies are arbitrary bytes, so each is written as a JSON string.
      json::WriteString(e.text, &out);
    }
  }
  out.push_back(']');
  return JsonAnswer(200, std::move(out));
}

ServerResponse ControlPlane::ConsoleRead(const ServerRequest& request, std::string_view what) {
  int64_t now = NowMillis();
  // Read before the lock, since it needs only the request.
  uint64_t after = AfterParameter(request.target);
  std::lock_guard<std::mutex> lock(mu_);
  if (what == "agents") return JsonAnswer(200, agents_.ConsoleJson(now));
  if (what == "pipelines") {
    pipelines_.Refresh(now);
    return JsonAnswer(200, pipelines_.ConsoleView(tap_overrides_));
  }
  if (what == "sinks") {
    std::string out = "{";
    for (const auto& [name, feed] : sinks_) {
      if (out.size() > 1) out.push_back(',');
      json::WriteString(name, &out);
      out += ":{\"count\":" + std::to_string(feed.entries().size()) +
             ",\"last_seq\":" + std::to_string(feed.last_seq()) + "}";
    }
    out.push_back('}');
    return JsonAnswer(200, std::move(out));
  }
  bool tap = StartsWith(what, "taps/");
  if (!tap && !StartsWith(what, "sinks/")) return ErrorAnswer(404, "not found");
  std::string_view name = what.substr(tap ? 5 : 6);
  auto& feeds = tap ? tap_records_ : sinks_;
  auto it = feeds.find(name);
  std::string out = "{";
  if (tap) {
    std::vector<std::string> active = pipelines_.ActiveTaps(tap_overrides_);
    bool on = std::find(active.begin(), active.end(), name) != active.end();
    out += std::string("\"active\":") + (on ? "true" : "false") + ",";
  }
  out += "\"last_seq\":" + std::to_string(it == feeds.end() ? 0 : it->second.last_seq()) +
         ",\"entries\":[";
  if (it != feeds.end()) {
    const auto& entries = it->second.entries();
    bool first = true;
    // Walks from the newest entry back and stops at the first with seq <= after: entries 38..45
    // with after=40 give 45, 44, 43, 42, 41. This needs entries in rising seq order, which the
    // shared counter gives.
    for (auto e = entries.rbegin(); e != entries.rend() && e->seq > after; ++e) {
      if (!first) out.push_back(',');
      first = false;
      out += "{\"seq\":" + std::to_string(e->seq) + ",\"at_ms\":" + std::to_string(e->at_ms) +
             (tap ? ",\"record\":" + e->text : ",\"body\":" + Quoted(e->text)) + "}";
    }
  }
  out += "]}";
  return JsonAnswer(200, std::move(out));
}

ServerResponse ControlPlane::ConsoleTap(std::string_view what) {
  bool start = what.ends_with("/start");
  if (!StartsWith(what, "taps/") || !(start || what.ends_with("/stop"))) {
    return ErrorAnswer(404, "not found");
  }
  // Strips "taps/" and the "/start" or "/stop" suffix: "taps/p1/start" has 13 characters, 13 - 5 -
  // 6 = 2, giving "p1".
  std::string_view id = what.substr(5, what.size() - 5 - (start ? 6 : 5));
  std::lock_guard<std::mutex> lock(mu_);
  pipelines_.Refresh(NowMillis());
  if (!pipelines_.HasPipeline(id)) return ErrorAnswer(404, "no pipeline with this id");
  // An override that agrees with the file is dropped, so the file is served as it is again.
  tap_overrides_.erase(std::string(id));
  std::vector<std::string> by_file = pipelines_.ActiveTaps(tap_overrides_);
  // With the old override gone, a new one is stored only when the file alone disagrees with the
  // request. Starting a tap the file already starts stores nothing.
  if ((std::find(by_file.begin(), by_file.end(), id) != by_file.end()) != start) {
    tap_overrides_[std::string(id)] = start;
  }
  Logf("console: tap %s %s", start ? "started for" : "stopped for", LogSafe(id, 100).c_str());
  json::Array taps;
  for (std::string& t : pipelines_.ActiveTaps(tap_overrides_)) taps.emplace_back(std::move(t));
  json::Object out;
  out.Set("active_taps", std::move(taps));
  std::string text;
  json::Write(out, &text);
  return JsonAnswer(200, std::move(text));
}

ServerResponse ControlPlane::AdminAnswer(const std::string& body) {
  Result<json::Value> parsed = json::Parse(body);
  if (!parsed.ok() || !parsed->IsObject()) return ErrorAnswer(400, "expected a JSON object");
  Override o;
  if (const json::Value* status = parsed->Get("status")) {
    // The status must lie between 100 and 599; a fractional value passes and is truncated.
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
    // A count below 1 leaves remaining as Override sets it; a count of 2.7 becomes 2.
    if (count->AsNumber() >= 1) o.remaining = static_cast<int64_t>(count->AsNumber());
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces any earlier override, including its remaining count.
  override_ = std::move(o);
  return Ok();
}

ServerResponse ControlPlane::AdminHeartbeats() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = "[";
  for (const FeedEntry& e : heartbeats_.entries()) {
    if (out.size() > 1) out.push_back(',');
    out.append(e.text);
  }
  out.push_back(']');
  return JsonAnswer(200, std::move(out));
}

ServerResponse ControlPlane::AdminReset() {
  std::lock_guard<std::mutex> lock(mu_);
  override_.reset();
  agents_.Clear();
  // The heartbeat feed is rebuilt rather than emptied, while seq_ keeps counting. Sequence numbers
  // after a reset therefore still exceed any a console saw before it.
  heartbeats_ = Feed(kHeartbeatsKept, kHeartbeatBytesKept);
  tap_uploads_.clear();
  tap_records_.clear();
  sinks_.clear();
  tap_overrides_.clear();
  return Ok();
}

}  // namespace velkor::controlplane
