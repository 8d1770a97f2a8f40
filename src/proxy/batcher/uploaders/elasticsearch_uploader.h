#pragma once
// Elasticsearch: each non-empty line of the batch body becomes one document of
// a _bulk "create" request.
#include <memory>
#include <string>

#include "common/http_client.h"
#include "common/value.h"
#include "proxy/batcher/uploaders/uploader.h"
#include "proxy/batcher/uploaders/uploader_environment.h"

namespace velkor::proxy::batcher {

struct elasticsearchUploaderConfig {
  std::string endpoint;  // "endpoint": cluster base URL, scheme optional
  std::string index;     // "index"
  std::string username;  // "username"
  std::string password;
  bool gzip = false;  // "compression": "gzip"  // "password"; basic auth when either is set

  static elasticsearchUploaderConfig FromSinkConfig(const json::Object& sink,
                                                    const UploaderEnvironment& env);
};

// Cannot fail. `client` is the process-wide client the log services share.
Result<std::unique_ptr<uploader>> NewElasticsearchUploader(elasticsearchUploaderConfig config,
                                                           LockedHttpClient& client);

class elasticsearchUploader : public uploader {
 public:
  elasticsearchUploader(elasticsearchUploaderConfig config, LockedHttpClient& client)
      : config_(std::move(config)), client_(client) {}
  Status Upload(Deadline deadline, std::string_view data, const std::string& objectName) override;

  // "https://" unless the endpoint starts with exactly "http://" or "https://",
  // every trailing "/" removed, then "/_bulk".
  static std::string BulkUrl(std::string_view endpoint);
  // An action line (index JSON-escaped) before every non-empty line; "\r" stays.
  static std::string BulkBody(std::string_view data, std::string_view index);

 private:
  HttpRequest buildRequest(Deadline deadline, std::string_view bulk_body) const;

  elasticsearchUploaderConfig config_;
  LockedHttpClient& client_;
};

}  // namespace velkor::proxy::batcher
