#include "proxy/batcher/uploaders/aws_uploader.h"

#include "proxy/batcher/batch_settings.h"
#include "proxy/batcher/uploaders/compression.h"
#include "proxy/batcher/uploaders/digest.h"

namespace velkor::proxy::batcher {
namespace {

bool IsHostLabelChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Bucket names that can lead a host name under the AWS TLS certificate.
bool IsVirtualHostable(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

bool IsHttpUrl(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// "<Code>X</Code>" and "<Message>Y</Message>" of an S3 error document.
std::string S3ErrorDetail(std::string_view body) {
  auto element = [&](std::string_view name) -> std::string_view {
    std::string open("<");
    open.append(name).append(">");
    std::string close("</");
    close.append(name).append(">");
    size_t a = body.find(open);
    if (a == std::string_view::npos) return {};
    a += open.size();
    size_t b = body.find(close, a);
    if (b == std::string_view::npos) return {};
    return body.substr(a, b - a);
  };
  std::string detail(element("Code"));
  std::string_view message = element("Message");
  if (!detail.empty() && !message.empty()) detail += ": ";
  detail += message;
  return detail;
}

}  // namespace

awsUploaderConfig awsUploaderConfig::FromSinkConfig(const json::Object& sink,
                                                    const UploaderEnvironment& env) {
  awsUploaderConfig c;
  c.bucket = SinkText(sink, "bucketName");
  c.region = SinkText(sink, "region");
  if (c.region.empty()) c.region = env.aws_region;
  c.access_key_id = SinkText(sink, "accessKeyId");
  c.secret_access_key = SinkText(sink, "secretAccessKey");
  c.endpoint = env.aws_endpoint;
  c.gzip = WantsGzip(sink);
  return c;
}

Result<std::unique_ptr<uploader>> NewAwsUploader(awsUploaderConfig config) {
  if (!config.endpoint.empty() && !IsHttpUrl(config.endpoint)) {
    return Error("invalid S3 endpoint URL \"" + RedactUrl(config.endpoint) + "\"");
  }
  while (!config.endpoint.empty() && config.endpoint.back() == '/') config.endpoint.pop_back();
  return std::unique_ptr<uploader>(new awsUploader(std::move(config)));
}

Result<std::string> awsUploader::ObjectUrl(const std::string& objectName) const {
  std::string key = PercentEncode(objectName, /*keep_slash=*/true);
  std::string bucket = PercentEncode(config_.bucket, /*keep_slash=*/false);
  if (!config_.endpoint.empty()) return config_.endpoint + "/" + bucket + "/" + key;
  // The region becomes part of the host name.
  if (!IsHostLabelChars(config_.region)) {
    return Error("invalid region \"" + config_.region + "\"");
  }
  if (IsVirtualHostable(config_.bucket)) {
    return "https://" + config_.bucket + ".s3." + config_.region + ".amazonaws.com/" + key;
  }
  return "https://s3." + config_.region + ".amazonaws.com/" + bucket + "/" + key;
}

Result<HttpRequest> awsUploader::buildRequest(Deadline deadline, std::string_view data,
                                              const std::string& objectName) const {
  if (config_.bucket.empty()) return Error("PutObject: empty bucket name");
  if (config_.access_key_id.empty() || config_.secret_access_key.empty()) {
    return Error("PutObject: static credentials are empty");
  }
  // The region also goes into curl's "provider:provider:region:service" string.
  if (!IsHostLabelChars(config_.region)) {
    return Error("PutObject: invalid region \"" + config_.region + "\"");
  }
  Result<std::string> url = ObjectUrl(objectName);
  if (!url.ok()) return url.error();

  HttpRequest request;
  request.method = "PUT";
  request.url = std::move(url.value());
  request.body = data;
  request.deadline = deadline;
  request.follow_redirects = false;
  // curl signs but does not add the payload hash; S3 requires it.
  request.headers.push_back("x-amz-content-sha256: " + Sha256Hex(data));
  // Otherwise curl labels the body as a form; a neutral type is what S3 assumes.
  request.headers.push_back("Content-Type: application/octet-stream");
  // Stored with the object as its Content-Encoding metadata.
  if (config_.gzip) request.headers.push_back("Content-Encoding: gzip");
  request.credentials.emplace(config_.access_key_id, config_.secret_access_key);
  request.aws_sigv4 = "aws:amz:" + config_.region + ":s3";
  return request;
}

Status awsUploader::Upload(Deadline deadline, std::string_view data,
                           const std::string& objectName) {
  std::string compressed;
  Result<std::string_view> body = EncodeBody(config_.gzip, data, &compressed);
  if (!body.ok()) return Error("PutObject: " + body.error().message);
  Result<HttpRequest> request =
      buildRequest(deadline, body.value(),
                   config_.gzip ? objectName + std::string(kGzipObjectSuffix) : objectName);
  if (!request.ok()) return request.error();
  Result<HttpResponse> response = client_.Do(request.value());
  if (!response.ok()) return Error("PutObject: " + response.error().message);
  long status = response->status;
  if (status >= 200 && status < 300) return Status::Ok();
  std::string text = "PutObject returned status " + std::to_string(status);
  std::string detail = S3ErrorDetail(response->body);
  if (!detail.empty()) text += ": " + detail;
  return Error(text);
}

}  // namespace velkor::proxy::batcher
