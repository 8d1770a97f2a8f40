#include "proxy/batcher/uploaders/uploader_factory.h"

#include "proxy/batcher/uploaders/aws_uploader.h"
#include "proxy/batcher/uploaders/datadog_uploader.h"
#include "proxy/batcher/uploaders/elasticsearch_uploader.h"
#include "proxy/batcher/uploaders/gcp_uploader.h"

namespace velkor::proxy::batcher {

Result<std::unique_ptr<uploader>> DestinationUploaders::Build(std::string_view destType,
                                                              const json::Object& sinkConfig) {
  if (destType == "gcp_storage") {
    return NewGcpUploader(gcpUploaderConfig::FromSinkConfig(sinkConfig, env_), clock_);
  }
  if (destType == "aws_s3") {
    return NewAwsUploader(awsUploaderConfig::FromSinkConfig(sinkConfig, env_));
  }
  if (destType == "datadog") {
    return NewDatadogUploader(datadogUploaderConfig::FromSinkConfig(sinkConfig, env_),
                              log_service_client_);
  }
  if (destType == "elasticsearch") {
    return NewElasticsearchUploader(elasticsearchUploaderConfig::FromSinkConfig(sinkConfig, env_),
                                    log_service_client_);
  }
  return std::unique_ptr<uploader>();
}

}  // namespace velkor::proxy::batcher
