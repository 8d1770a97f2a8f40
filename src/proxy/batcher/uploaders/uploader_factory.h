#pragma once
// Builds the uploader for a destination type from a sink configuration.
#include <memory>
#include <string_view>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/value.h"
#include "proxy/batcher/uploaders/uploader.h"
#include "proxy/batcher/uploaders/uploader_environment.h"

namespace velkor::proxy::batcher {

class UploaderFactory {
 public:
  virtual ~UploaderFactory() = default;
  // nullptr for a destination type that has no uploader; an error when the
  // destination's client cannot be built.
  virtual Result<std::unique_ptr<uploader>> Build(std::string_view destType,
                                                  const json::Object& sinkConfig) = 0;
};

// The four destinations: "gcp_storage", "aws_s3", "datadog", "elasticsearch".
class DestinationUploaders : public UploaderFactory {
 public:
  DestinationUploaders(UploaderEnvironment env, const Clock& clock)
      : env_(std::move(env)), clock_(clock) {}
  Result<std::unique_ptr<uploader>> Build(std::string_view destType,
                                          const json::Object& sinkConfig) override;

 private:
  UploaderEnvironment env_;
  const Clock& clock_;
  // Shared by the log-service uploaders: no time-out but each call's deadline.
  LockedHttpClient log_service_client_;
};

}  // namespace velkor::proxy::batcher
