#pragma once
// Builds the uploader for a destination type from a sink configuration.
#include <memory>
#include <string_view>

#include "common/clock.h"
#include "common/value.h"
#include "proxy/batcher/uploaders/gcp_credentials.h"
#include "proxy/batcher/uploaders/upload_sender.h"
#include "proxy/batcher/uploaders/uploader.h"
#include "proxy/batcher/uploaders/uploader_environment.h"

namespace velkor::proxy::batcher {

class UploaderFactory {
 public:
  virtual ~UploaderFactory() = default;
  // nullptr for a destination type that has no uploader; an error when the
  // destination's client cannot be built.
  virtual Result<std::unique_ptr<Uploader>> Build(std::string_view dest_type,
                                                  const json::Object& sink_config) = 0;
};

// The four destinations: "gcp_storage", "aws_s3", "datadog", "elasticsearch".
// The uploaders it builds borrow its sender and token cache, so connections
// and access tokens outlast each flush; they must not outlive the factory.
class DestinationUploaders : public UploaderFactory {
 public:
  DestinationUploaders(UploaderEnvironment env, const Clock& clock)
      : env_(std::move(env)), clock_(clock), tokens_(clock) {}
  Result<std::unique_ptr<Uploader>> Build(std::string_view dest_type,
                                          const json::Object& sink_config) override;

 private:
  UploaderEnvironment env_;
  const Clock& clock_;
  UploadSender sender_;
  AccessTokenCache tokens_;
};

}  // namespace velkor::proxy::batcher
