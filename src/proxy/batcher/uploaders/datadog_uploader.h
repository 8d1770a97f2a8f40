#pragma once
// Datadog: the batch body posted as text to the HTTP log intake of the site.
#include <memory>
#include <string>

#include "common/http_client.h"
#include "common/value.h"
#include "proxy/batcher/uploaders/uploader.h"
#include "proxy/batcher/uploaders/uploader_environment.h"

namespace velkor::proxy::batcher {

inline constexpr std::string_view kDefaultDatadogSite = "datadoghq.com";

struct datadogUploaderConfig {
  std::string site;     // "site", Datadog's default site when empty
  std::string api_key;  // "apiKey", sent even when empty
  // Replaces "https://http-intake.logs.<site>" when not empty.
  std::string intake_base;
  bool gzip = false;  // "compression": "gzip"

  static datadogUploaderConfig FromSinkConfig(const json::Object& sink,
                                              const UploaderEnvironment& env);
};

// Cannot fail. `client` is the process-wide client the log services share.
Result<std::unique_ptr<uploader>> NewDatadogUploader(datadogUploaderConfig config,
                                                     LockedHttpClient& client);

class datadogUploader : public uploader {
 public:
  datadogUploader(datadogUploaderConfig config, LockedHttpClient& client)
      : config_(std::move(config)), client_(client) {}
  Status Upload(Deadline deadline, std::string_view data, const std::string& objectName) override;

  // The intake URL; an error when the site is not a plain host name.
  Result<std::string> IntakeUrl() const;

 private:
  Result<HttpRequest> buildRequest(Deadline deadline, std::string_view data) const;

  datadogUploaderConfig config_;
  LockedHttpClient& client_;
};

}  // namespace velkor::proxy::batcher
