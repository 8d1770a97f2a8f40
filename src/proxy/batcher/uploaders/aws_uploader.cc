/*
 * Turns a sink's JSON settings into an S3 upload config, and then turns each upload into a signed
 * PUT request and reads the answer. NewAwsUploader checks only the endpoint's scheme and trims its
 * trailing slashes. BuildRequest checks the bucket, the keys and the region again on every call,
 * gets the URL from ObjectUrl, and adds the payload hash, the content headers and a SigV4 spec
 * that libcurl signs with. Interpret accepts only 2xx answers and adds the code and message from
 * S3's XML error document. Redirects are not followed.
 */
#include "proxy/batcher/uploaders/aws_uploader.h"

#include "common/text.h"
#include "proxy/batcher/batch_settings.h"
#include "proxy/batcher/uploaders/compression.h"
#include "proxy/batcher/uploaders/digest.h"

namespace velkor::proxy::batcher {
namespace {

// Bucket names that can lead a host name under the AWS TLS certificate.
bool IsVirtualHostable(std::string_view bucket) {
  // Outside 3 to 63 characters the bucket falls back to path-style, so "ab" is not used as a host
  // label.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    // A dot, an uppercase letter or any other character also means path-style.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  // A hyphen at either end, as in "-logs", is refused as well.
  return bucket.front() != '-' && bucket.back() != '-';
}

bool IsHttpUrl(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// "<Code>X</Code>" and "<Message>Y</Message>" of an S3 error document.
std::string S3ErrorDetail(std::string_view body) {
  // Returns the text between the first opening tag and the next closing tag after it. It returns
  // an empty view when either tag is missing, and the view points into body.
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
  // With both parts present the result is "Code: Message", for example "AccessDenied: Access
  // Denied". With only one part there is no separator.
  std::string detail(element("Code"));
  std::string_view message = element("Message");
  if (!detail.empty() && !message.empty()) detail += ": ";
  detail += message;
  return detail;
}

}  // namespace

AwsUploaderConfig AwsUploaderConfig::FromSinkConfig(const json::Object& sink,
                                                    const UploaderEnvironment& env) {
  AwsUploaderConfig c;
  c.bucket = sink.StringOrEmpty("bucketName");
  c.region = sink.StringOrEmpty("region");
  // A sink without "region" takes the environment's region.
  if (c.region.empty()) c.region = env.aws_region;
  c.access_key_id = sink.StringOrEmpty("accessKeyId");
  c.secret_access_key = sink.StringOrEmpty("secretAccessKey");
  c.endpoint = env.aws_endpoint;
  c.gzip = WantsGzip(sink);
  return c;
}

Result<std::unique_ptr<Uploader>> NewAwsUploader(AwsUploaderConfig config, UploadSender& sender) {
  // An empty endpoint means AWS's own hosts. Any other endpoint must be http(s), and the error
  // shows it only in redacted form.
  if (!config.endpoint.empty() && !IsHttpUrl(config.endpoint)) {
    return Error("invalid S3 endpoint URL \"" + RedactUrl(config.endpoint) + "\"");
  }
  // Cuts the endpoint to its trimmed length so the "/" join in ObjectUrl gives no empty segment.
  // For example, "<base>//" becomes "<base>".
  config.endpoint.resize(TrimTrailingSlashes(config.endpoint).size());
  return std::unique_ptr<Uploader>(new AwsUploader(std::move(config), sender));
}

AwsUploader::AwsUploader(AwsUploaderConfig config, UploadSender& sender)
    : Destination(sender,
                  {.error_prefix = "PutObject: ", .gzip = config.gzip, .follow_redirects = false}),
      config_(std::move(config)) {}

Result<std::string> AwsUploader::ObjectUrl(const std::string& object_name) const {
  // The key keeps its slashes so they act as S3 prefixes, while a slash in the bucket name is
  // encoded.
  std::string key = PercentEncode(object_name, /*keep_slash=*/true);
  std::string bucket = PercentEncode(config_.bucket, /*keep_slash=*/false);
  if (!config_.endpoint.empty()) return config_.endpoint + "/" + bucket + "/" + key;
  // The region becomes part of the host name.
  if (!IsHostLabel(config_.region)) {
    return Error("invalid region \"" + config_.region + "\"");
  }
  if (IsVirtualHostable(config_.bucket)) {
    // Uses the raw bucket name, since IsVirtualHostable has already allowed only characters that
    // need no encoding.
    return "https://" + config_.bucket + ".s3." + config_.region + ".amazonaws.com/" + key;
  }
  return "https://s3." + config_.region + ".amazonaws.com/" + bucket + "/" + key;
}

Result<HttpRequest> AwsUploader::BuildRequest(std::string_view body,
                                              const std::string& object_name) const {
  // These checks run per request, so a bad config shows up as a failed upload rather than as a
  // failed construction.
  if (config_.bucket.empty()) return Error("empty bucket name");
  if (config_.access_key_id.empty() || config_.secret_access_key.empty()) {
    return Error("static credentials are empty");
  }
  // The region also goes into curl's "provider:provider:region:service" string.
  if (!IsHostLabel(config_.region)) return Error("invalid region \"" + config_.region + "\"");
  Result<std::string> url = ObjectUrl(object_name);
  if (!url.ok()) return url.error();

  HttpRequest request;
  request.method = "PUT";
  request.url = std::move(url.value());
  // curl signs but does not add the payload hash; S3 requires it.
  request.headers.push_back("x-amz-content-sha256: " + Sha256Hex(body));
  // Otherwise curl labels the body as a form; a neutral type is what S3 assumes.
  request.headers.push_back("Content-Type: application/octet-stream");
  // Stored with the object as its Content-Encoding metadata.
  if (config_.gzip) request.headers.push_back("Content-Encoding: gzip");
  request.credentials.emplace(config_.access_key_id, config_.secret_access_key);
  // For example, region "eu-west-1" gives "aws:amz:eu-west-1:s3".
  request.aws_sigv4 = "aws:amz:" + config_.region + ":s3";
  return request;
}

Status AwsUploader::Interpret(const HttpResponse& response) {
  if (response.status >= 200 && response.status < 300) return Status::Ok();
  std::string text = "PutObject returned status " + std::to_string(response.status);
  std::string detail = S3ErrorDetail(response.body);
  // For example: "PutObject returned status 403: AccessDenied: Access Denied".
  if (!detail.empty()) text += ": " + detail;
  return Error(text);
}

}  // namespace velkor::proxy::batcher
