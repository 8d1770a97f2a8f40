#pragma once
// Elasticsearch: each non-empty line of the batch body becomes the documents of
// a _bulk "create" request (one per element when the line is a JSON array).
// The cluster answers per document: documents refused with 429 or 5xx fail
// the upload (it is retried whole); documents refused with another 4xx are
// logged once per upload and dropped, since sending them again cannot help.
#include <memory>
#include <string>

#include "common/http_client.h"
#include "common/value.h"
#include "proxy/batcher/uploaders/upload_sender.h"
#include "proxy/batcher/uploaders/uploader_environment.h"

namespace velkor::proxy::batcher {

struct ElasticsearchUploaderConfig {
  std::string endpoint;  // "endpoint": cluster base URL, scheme optional
  std::string index;     // "index"
  std::string username;  // "username"
  std::string password;  // "password"; basic auth when either is set
  bool gzip = false;     // "compression": "gzip"

  static ElasticsearchUploaderConfig FromSinkConfig(const json::Object& sink,
                                                    const UploaderEnvironment& env);
};

// Cannot fail.
Result<std::unique_ptr<Uploader>> NewElasticsearchUploader(ElasticsearchUploaderConfig config,
                                                           UploadSender& sender);

// What a bulk answer says about the documents of one request.
struct BulkOutcome {
  size_t items = 0;
  size_t retryable = 0;                        // refused with 429 or 5xx
  size_t refused = 0;                          // refused with another status of 300 or more
  std::string first_retryable, first_refused;  // "status N: reason" of the first such item
};

class ElasticsearchUploader : public Destination {
 public:
  ElasticsearchUploader(ElasticsearchUploaderConfig config, UploadSender& sender);

  // "https://" unless the endpoint starts with exactly "http://" or "https://",
  // every trailing "/" removed, then "/_bulk".
  static std::string BulkUrl(std::string_view endpoint);
  // An action line (index JSON-escaped) before every document; "\r" stays.
  // A line that is a JSON array gives one document per element: objects as
  // written, anything else as {"message": element}. Other lines stay whole.
  static std::string BulkBody(std::string_view data, std::string_view index);
  // Reads the answer to a bulk request that was answered 2xx; an answer that
  // reports no items counts as all accepted.
  static Result<BulkOutcome> ReadBulkAnswer(std::string_view answer);

  // The batch as a bulk body (BulkBody).
  std::string_view Encode(std::string_view data, std::string* storage) const override;
  // A POST of the bulk body, read only until the answer says how it went.
  Result<HttpRequest> BuildRequest(std::string_view body,
                                   const std::string& object_name) const override;
  // A status of 300 or more, or documents refused with 429 or 5xx, fail the
  // upload; documents refused otherwise are logged.
  Status Interpret(const HttpResponse& response) override;

 private:
  ElasticsearchUploaderConfig config_;
};

}  // namespace velkor::proxy::batcher
