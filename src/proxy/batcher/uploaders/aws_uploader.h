#pragma once
// Amazon S3: one PutObject per upload, signed with SigV4 by libcurl.
#include <memory>
#include <string>

#include "common/http_client.h"
#include "common/value.h"
#include "proxy/batcher/uploaders/uploader.h"
#include "proxy/batcher/uploaders/uploader_environment.h"

namespace velkor::proxy::batcher {

struct awsUploaderConfig {
  std::string bucket;             // "bucketName"
  std::string region;             // "region", else the environment's region
  std::string access_key_id;      // "accessKeyId"
  std::string secret_access_key;  // "secretAccessKey"
  // Empty: the bucket's own AWS endpoint (virtual-hosted). Otherwise this
  // base URL with path-style addressing.
  std::string endpoint;
  bool gzip = false;  // "compression": "gzip"

  static awsUploaderConfig FromSinkConfig(const json::Object& sink, const UploaderEnvironment& env);
};

// Fails only when the endpoint override is not an http(s) URL. Empty or
// invalid bucket, region or keys surface as upload errors, per request.
Result<std::unique_ptr<uploader>> NewAwsUploader(awsUploaderConfig config);

class awsUploader : public uploader {
 public:
  explicit awsUploader(awsUploaderConfig config) : config_(std::move(config)) {}
  Status Upload(Deadline deadline, std::string_view data, const std::string& objectName) override;

  // The object's URL: virtual-hosted for DNS-safe bucket names without dots,
  // else path-style; always path-style under an endpoint override.
  Result<std::string> ObjectUrl(const std::string& objectName) const;

 private:
  Result<HttpRequest> buildRequest(Deadline deadline, std::string_view data,
                                   const std::string& objectName) const;

  awsUploaderConfig config_;
  HttpClient client_;
};

}  // namespace velkor::proxy::batcher
