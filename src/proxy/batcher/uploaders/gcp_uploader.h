#pragma once
// Google Cloud Storage: a media upload to the JSON API, authorised with an
// access token obtained from the service-account key.
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/value.h"
#include "proxy/batcher/uploaders/gcp_credentials.h"
#include "proxy/batcher/uploaders/uploader.h"
#include "proxy/batcher/uploaders/uploader_environment.h"

namespace velkor::proxy::batcher {

inline constexpr std::string_view kStorageScope =
    "https://www.googleapis.com/auth/devstorage.read_write";

struct gcpUploaderConfig {
  std::string bucket;                // "bucketName"
  std::string service_account_json;  // "serviceAccountJson"
  std::string base_url = "https://storage.googleapis.com";
  bool fetch_token = true;  // false against an emulator
  bool gzip = false;        // "compression": "gzip"

  static gcpUploaderConfig FromSinkConfig(const json::Object& sink, const UploaderEnvironment& env);
};

// Fails when the service-account key cannot be read (also against an
// emulator, so a bad key shows the same way everywhere).
Result<std::unique_ptr<uploader>> NewGcpUploader(const gcpUploaderConfig& config,
                                                 const Clock& clock);

class gcpUploader : public uploader {
 public:
  gcpUploader(const gcpUploaderConfig& config, ServiceAccountKey key, const Clock& clock)
      : bucket_(config.bucket),
        base_url_(config.base_url),
        fetch_token_(config.fetch_token),
        gzip_(config.gzip),
        key_(std::move(key)),
        clock_(clock) {}
  Status Upload(Deadline deadline, std::string_view data, const std::string& objectName) override;

 private:
  HttpRequest buildRequest(Deadline deadline, std::string_view data, const std::string& objectName,
                           const std::string& token) const;

  std::string bucket_;
  std::string base_url_;
  bool fetch_token_;
  bool gzip_;
  ServiceAccountKey key_;
  const Clock& clock_;
  HttpClient client_;
};

}  // namespace velkor::proxy::batcher
