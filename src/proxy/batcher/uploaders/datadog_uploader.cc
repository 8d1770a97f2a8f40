/*
 * Builds Datadog log-intake uploaders from sink JSON: a site, defaulting to Datadog's own, plus an
 * API key, an intake override from the environment and gzip. BuildRequest ignores the body and the
 * object name and resolves the URL on every call, so a bad site fails each upload rather than
 * construction. Interpret looks only at the status, and redirects are followed.
 */
#include "proxy/batcher/uploaders/datadog_uploader.h"

#include "common/text.h"
#include "proxy/batcher/batch_settings.h"
#include "proxy/batcher/uploaders/compression.h"

namespace velkor::proxy::batcher {
DatadogUploaderConfig DatadogUploaderConfig::FromSinkConfig(const json::Object& sink,
                                                            const UploaderEnvironment& env) {
  DatadogUploaderConfig c;
  c.site = sink.StringOrEmpty("site");
  if (c.site.empty()) c.site = kDefaultDatadogSite;
  c.api_key = sink.StringOrEmpty("apiKey");
  c.intake_base = env.datadog_intake_url;
  c.gzip = WantsGzip(sink);
  return c;
}

Result<std::unique_ptr<Uploader>> NewDatadogUploader(DatadogUploaderConfig config,
                                                     UploadSender& sender) {
  return std::unique_ptr<Uploader>(new DatadogUploader(std::move(config), sender));
}

DatadogUploader::DatadogUploader(DatadogUploaderConfig config, UploadSender& sender)
    : Destination(sender, {.error_prefix = "", .gzip = config.gzip, .follow_redirects = true}),
      config_(std::move(config)) {}

Result<std::string> DatadogUploader::IntakeUrl() const {
  if (!config_.intake_base.empty()) {
    // The override replaces the scheme and host entirely. "<base>/" becomes "<base>/api/v2/logs",
    // and the site is not checked.
    return std::string(TrimTrailingSlashes(config_.intake_base)) + "/api/v2/logs";
  }
  // The site becomes the end of a host name: anything else ("@", "/") would
  // send the API key to another host.
  if (!IsHostName(config_.site)) return Error("invalid datadog site \"" + config_.site + "\"");
  return "https://http-intake.logs." + config_.site + "/api/v2/logs";
}

Result<HttpRequest> DatadogUploader::BuildRequest(std::string_view, const std::string&) const {
  Result<std::string> url = IntakeUrl();
  if (!url.ok()) return url.error();
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url.value());
  request.answer_body = AnswerBody::kUnread;  // only the status matters
  request.headers.push_back("Content-Type: text/plain");
  if (config_.gzip) request.headers.push_back("Content-Encoding: gzip");
  // "Name;" is curl's form for a header sent with an empty value.
  request.headers.push_back(config_.api_key.empty() ? "DD-API-KEY;"
                                                    : "DD-API-KEY: " + config_.api_key);
  return request;
}

Status DatadogUploader::Interpret(const HttpResponse& response) {
  // Any status under 300 counts as delivered. The body is never read, so no error detail is
  // available.
  if (response.status >= 300) {
    return Error("datadog api returned status " + std::to_string(response.status));
  }
  return Status::Ok();
}

}  // namespace velkor::proxy::batcher
