#include "proxy/batcher/uploaders/elasticsearch_uploader.h"

#include <algorithm>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "proxy/batcher/batch_settings.h"
#include "proxy/batcher/uploaders/compression.h"

namespace velkor::proxy::batcher {

ElasticsearchUploaderConfig ElasticsearchUploaderConfig::FromSinkConfig(
    const json::Object& sink, const UploaderEnvironment&) {
  ElasticsearchUploaderConfig c;
  c.endpoint = sink.StringOrEmpty("endpoint");
  c.index = sink.StringOrEmpty("index");
  c.username = sink.StringOrEmpty("username");
  c.password = sink.StringOrEmpty("password");
  c.gzip = WantsGzip(sink);
  return c;
}

Result<std::unique_ptr<Uploader>> NewElasticsearchUploader(ElasticsearchUploaderConfig config,
                                                           UploadSender& sender) {
  return std::unique_ptr<Uploader>(new ElasticsearchUploader(std::move(config), sender));
}

ElasticsearchUploader::ElasticsearchUploader(ElasticsearchUploaderConfig config,
                                             UploadSender& sender)
    : Destination(sender, {.error_prefix = "", .gzip = config.gzip, .follow_redirects = true}),
      config_(std::move(config)) {}

std::string ElasticsearchUploader::BulkUrl(std::string_view endpoint) {
  std::string url;
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) url = "https://";
  url += endpoint;
  url.resize(TrimTrailingSlashes(url).size());
  url += "/_bulk";
  return url;
}

namespace {

// A line's documents: a JSON array (the payload of a route with a parser)
// becomes one document per element, since a cluster refuses array documents;
// objects pass through as written, other elements are wrapped as
// {"message": element}. Any other line is one document as it stands.
template <typename Emit>
void ForEachDocument(std::string_view line, const Emit& emit) {
  size_t first = line.find_first_not_of(" \t\r");
  constexpr unsigned kAnyKind = ~0u;
  std::vector<json::ElementSpan> elements;
  if (first == std::string_view::npos || line[first] != '[' ||
      !json::IsValid(line, kAnyKind, &elements)) {
    emit(line, false);
    return;
  }
  for (const json::ElementSpan& span : elements) {
    std::string_view element = line.substr(span.offset, span.size);
    emit(element, element[0] != '{');
  }
}

// Whether a bulk answer read so far already settles the upload: a 2xx answer
// that says "errors": false needs no more reading. Clusters write "errors"
// before "items", so a prefix with one opening brace and no bracket before
// the member has it at the top level.
bool BulkAnswerSettled(std::string_view body) {
  size_t at = body.find("\"errors\"");
  if (at == std::string_view::npos) return false;
  std::string_view before = body.substr(0, at);
  if (std::count(before.begin(), before.end(), '{') != 1 ||
      before.find('[') != std::string_view::npos) {
    return false;
  }
  std::string_view rest = body.substr(at + 8);
  size_t colon = rest.find_first_not_of(" \t\r\n");
  if (colon == std::string_view::npos || rest[colon] != ':') return false;
  size_t value = rest.find_first_not_of(" \t\r\n", colon + 1);
  return value != std::string_view::npos && rest.substr(value).starts_with("false");
}

// A reason for the log: bounded, on one line.
std::string ShortReason(std::string_view reason) {
  constexpr size_t kMax = 200;
  std::string out;
  for (char ch : reason.substr(0, kMax)) {
    out.push_back(static_cast<unsigned char>(ch) < 0x20 ? ' ' : ch);
  }
  if (reason.size() > kMax) out += "...";
  return out;
}

}  // namespace

std::string ElasticsearchUploader::BulkBody(std::string_view data, std::string_view index) {
  // A quoted index name would otherwise end the string and change the action.
  std::string action = "{\"create\": {\"_index\": ";
  json::WriteString(index, &action);
  action += "}}\n";
  std::string body;
  body.reserve(data.size() + 1 + (std::count(data.begin(), data.end(), '\n') + 1) * action.size());
  size_t start = 0;
  while (start <= data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(start, end - start);
    if (!line.empty()) {
      ForEachDocument(line, [&](std::string_view document, bool wrap) {
        body += action;
        if (wrap) body += "{\"message\":";
        body += document;
        if (wrap) body += '}';
        body += '\n';
      });
    }
    start = end + 1;
  }
  return body;
}

Result<BulkOutcome> ElasticsearchUploader::ReadBulkAnswer(std::string_view answer) {
  BulkOutcome outcome;
  if (BulkAnswerSettled(answer)) return outcome;
  Result<json::Value> parsed = json::Parse(answer);
  // A peer that reports no items (an empty or foreign answer): the status
  // is all there is to go by.
  if (!parsed.ok() || !parsed->IsObject()) return outcome;
  const json::Value* errors = parsed->Get("errors");
  if (!errors || !errors->IsBool() || !errors->AsBool()) return outcome;
  const json::Value* items = parsed->Get("items");
  if (!items || !items->IsArray()) return Error("bulk answer reports errors but no items");
  for (const json::Value& item : items->AsArray()) {
    if (!item.IsObject() || item.AsObject().size() != 1) continue;
    const json::Value& result = item.AsObject().begin()->second;
    if (!result.IsObject()) continue;
    const json::Value* status = result.Get("status");
    if (!status || !status->IsNumber()) continue;
    const long code = static_cast<long>(status->AsNumber());
    if (code < 300) continue;
    const bool retry = code == 429 || code >= 500;
    size_t& count = retry ? outcome.retryable : outcome.refused;
    std::string& first = retry ? outcome.first_retryable : outcome.first_refused;
    if (count++ == 0) {
      std::string reason;
      if (const json::Value* error = result.Get("error")) {
        const std::string* text = error->IsObject() ? error->GetString("reason") : nullptr;
        reason = text ? *text : error->IsString() ? error->AsString() : json::Write(*error);
      }
      first = "status " + std::to_string(code) + (reason.empty() ? "" : ": " + ShortReason(reason));
    }
  }
  outcome.items = items->AsArray().size();
  return outcome;
}

std::string_view ElasticsearchUploader::Encode(std::string_view data, std::string* storage) const {
  *storage = BulkBody(data, config_.index);
  return *storage;
}

Result<HttpRequest> ElasticsearchUploader::BuildRequest(std::string_view,
                                                        const std::string&) const {
  HttpRequest request;
  request.method = "POST";
  request.url = BulkUrl(config_.endpoint);
  // Only a 2xx answer's body matters, and of that only as much as says
  // whether any document failed; a slow rest must not turn an accepted bulk
  // request into a failure (and a duplicate).
  request.answer_body = AnswerBody::kRead;
  request.answer_complete = [](long status, std::string_view body) {
    return status < 200 || status >= 300 || BulkAnswerSettled(body);
  };
  request.headers.push_back("Content-Type: application/x-ndjson");
  if (config_.gzip) request.headers.push_back("Content-Encoding: gzip");
  if (!config_.username.empty() || !config_.password.empty()) {
    request.credentials.emplace(config_.username, config_.password);
  }
  return request;
}

Status ElasticsearchUploader::Interpret(const HttpResponse& response) {
  if (response.status >= 300) {
    return Error("elasticsearch _bulk api returned status " + std::to_string(response.status));
  }
  Result<BulkOutcome> outcome = ReadBulkAnswer(response.body);
  if (!outcome.ok()) return outcome.error();
  if (outcome->retryable > 0) {
    // Documents carry no ids, so those accepted now are sent again: at least once.
    return Error("elasticsearch _bulk api failed " + std::to_string(outcome->retryable) + " of " +
                 std::to_string(outcome->items) + " documents (first: " + outcome->first_retryable +
                 ")");
  }
  if (outcome->refused > 0) {
    Logf("[Batcher] Elasticsearch refused %zu of %zu documents; not retried (first: %s)",
         outcome->refused, outcome->items, outcome->first_refused.c_str());
  }
  return Status::Ok();
}

}  // namespace velkor::proxy::batcher
