#include "proxy/batcher/uploaders/datadog_uploader.h"

#include "proxy/batcher/batch_settings.h"
#include "proxy/batcher/uploaders/compression.h"

namespace velkor::proxy::batcher {
namespace {

// The site becomes the end of a host name: anything else ("@", "/") would send
// the API key to another host.
bool IsHostName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

datadogUploaderConfig datadogUploaderConfig::FromSinkConfig(const json::Object& sink,
                                                            const UploaderEnvironment& env) {
  datadogUploaderConfig c;
  c.site = SinkText(sink, "site");
  if (c.site.empty()) c.site = kDefaultDatadogSite;
  c.api_key = SinkText(sink, "apiKey");
  c.intake_base = env.datadog_intake_url;
  c.gzip = WantsGzip(sink);
  return c;
}

Result<std::unique_ptr<uploader>> NewDatadogUploader(datadogUploaderConfig config,
                                                     LockedHttpClient& client) {
  return std::unique_ptr<uploader>(new datadogUploader(std::move(config), client));
}

Result<std::string> datadogUploader::IntakeUrl() const {
  if (!config_.intake_base.empty()) {
    std::string_view base = config_.intake_base;
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + "/api/v2/logs";
  }
  if (!IsHostName(config_.site)) return Error("invalid datadog site \"" + config_.site + "\"");
  return "https://http-intake.logs." + config_.site + "/api/v2/logs";
}

Result<HttpRequest> datadogUploader::buildRequest(Deadline deadline, std::string_view data) const {
  Result<std::string> url = IntakeUrl();
  if (!url.ok()) return url.error();
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url.value());
  request.body = data;
  request.deadline = deadline;
  request.answer_body = AnswerBody::kUnread;  // only the status matters
  request.headers.push_back("Content-Type: text/plain");
  if (config_.gzip) request.headers.push_back("Content-Encoding: gzip");
  // "Name;" is curl's form for a header sent with an empty value.
  request.headers.push_back(config_.api_key.empty() ? "DD-API-KEY;"
                                                    : "DD-API-KEY: " + config_.api_key);
  return request;
}

Status datadogUploader::Upload(Deadline deadline, std::string_view data, const std::string&) {
  std::string compressed;
  Result<std::string_view> body = EncodeBody(config_.gzip, data, &compressed);
  if (!body.ok()) return body.error();
  Result<HttpRequest> request = buildRequest(deadline, body.value());
  if (!request.ok()) return request.error();
  Result<HttpResponse> response = client_.Do(request.value());
  if (!response.ok()) return response.error();
  if (response->status >= 300) {
    return Error("datadog api returned status " + std::to_string(response->status));
  }
  return Status::Ok();
}

}  // namespace velkor::proxy::batcher
