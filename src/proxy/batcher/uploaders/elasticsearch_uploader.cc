#include "proxy/batcher/uploaders/elasticsearch_uploader.h"

#include <algorithm>

#include "common/json.h"
#include "proxy/batcher/batch_settings.h"
#include "proxy/batcher/uploaders/compression.h"

namespace velkor::proxy::batcher {

elasticsearchUploaderConfig elasticsearchUploaderConfig::FromSinkConfig(
    const json::Object& sink, const UploaderEnvironment&) {
  elasticsearchUploaderConfig c;
  c.endpoint = SinkText(sink, "endpoint");
  c.index = SinkText(sink, "index");
  c.username = SinkText(sink, "username");
  c.password = SinkText(sink, "password");
  c.gzip = WantsGzip(sink);
  return c;
}

Result<std::unique_ptr<uploader>> NewElasticsearchUploader(elasticsearchUploaderConfig config,
                                                           LockedHttpClient& client) {
  return std::unique_ptr<uploader>(new elasticsearchUploader(std::move(config), client));
}

std::string elasticsearchUploader::BulkUrl(std::string_view endpoint) {
  std::string url;
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) url = "https://";
  url += endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/_bulk";
  return url;
}

std::string elasticsearchUploader::BulkBody(std::string_view data, std::string_view index) {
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
      body += action;
      body += line;
      body += '\n';
    }
    start = end + 1;
  }
  return body;
}

HttpRequest elasticsearchUploader::buildRequest(Deadline deadline,
                                                std::string_view bulk_body) const {
  HttpRequest request;
  request.method = "POST";
  request.url = BulkUrl(config_.endpoint);
  request.body = bulk_body;
  request.deadline = deadline;
  request.read_body = false;
  request.headers.push_back("Content-Type: application/x-ndjson");
  if (config_.gzip) request.headers.push_back("Content-Encoding: gzip");
  if (!config_.username.empty() || !config_.password.empty()) {
    request.credentials.emplace(config_.username, config_.password);
  }
  return request;
}

Status elasticsearchUploader::Upload(Deadline deadline, std::string_view data, const std::string&) {
  std::string bulk_body = BulkBody(data, config_.index);
  std::string compressed;
  Result<std::string_view> body = EncodeBody(config_.gzip, bulk_body, &compressed);
  if (!body.ok()) return body.error();
  Result<HttpResponse> response = client_.Do(buildRequest(deadline, body.value()));
  if (!response.ok()) return response.error();
  if (response->status >= 300) {
    return Error("elasticsearch _bulk api returned status " + std::to_string(response->status));
  }
  return std::nullopt;
}

}  // namespace velkor::proxy::batcher
