#pragma once
// Datadog: the batch body posted as text to the HTTP log intake of the site.
#include <memory>
#include <string>

#include "common/http_client.h"
#include "common/value.h"
#include "proxy/batcher/uploaders/upload_sender.h"
#include "proxy/batcher/uploaders/uploader_environment.h"

namespace velkor::proxy::batcher {

inline constexpr std::string_view kDefaultDatadogSite = "datadoghq.com";

struct DatadogUploaderConfig {
  std::string site;     // "site", Datadog's default site when empty
  std::string api_key;  // "apiKey", sent even when empty
  // Replaces "https://http-intake.logs.<site>" when not empty.
  std::string intake_base;
  bool gzip = false;  // "compression": "gzip"

  static DatadogUploaderConfig FromSinkConfig(const json::Object& sink,
                                              const UploaderEnvironment& env);
};

// Cannot fail.
Result<std::unique_ptr<Uploader>> NewDatadogUploader(DatadogUploaderConfig config,
                                                     UploadSender& sender);

class DatadogUploader : public Destination {
 public:
  DatadogUploader(DatadogUploaderConfig config, UploadSender& sender);

  // The intake URL; an error when the site is not a plain host name.
  Result<std::string> IntakeUrl() const;

  // A POST of the body as text with the API key; the answer's body is not read.
  Result<HttpRequest> BuildRequest(std::string_view body,
                                   const std::string& object_name) const override;
  // Any status below 300 is success.
  Status Interpret(const HttpResponse& response) override;

 private:
  DatadogUploaderConfig config_;
};

}  // namespace velkor::proxy::batcher
