/*
 * Maps a destination type name to its uploader. Every uploader gets the factory's shared sender;
 * Cloud Storage also gets the token cache and clock, so connections and tokens outlive each
 * uploader.
 */
#include "proxy/batcher/uploaders/uploader_factory.h"

#include "proxy/batcher/uploaders/aws_uploader.h"
#include "proxy/batcher/uploaders/datadog_uploader.h"
#include "proxy/batcher/uploaders/elasticsearch_uploader.h"
#include "proxy/batcher/uploaders/gcp_uploader.h"

namespace velkor::proxy::batcher {

Result<std::unique_ptr<Uploader>> DestinationUploaders::Build(std::string_view dest_type,
                                                              const json::Object& sink_config) {
  if (dest_type == "gcp_storage") {
    return NewGcpUploader(GcpUploaderConfig::FromSinkConfig(sink_config, env_), tokens_, clock_,
                          sender_);
  }
  if (dest_type == "aws_s3") {
    return NewAwsUploader(AwsUploaderConfig::FromSinkConfig(sink_config, env_), sender_);
  }
  if (dest_type == "datadog") {
    return NewDatadogUploader(DatadogUploaderConfig::FromSinkConfig(sink_config, env_), sender_);
  }
  if (dest_type == "elasticsearch") {
    return NewElasticsearchUploader(ElasticsearchUploaderConfig::FromSinkConfig(sink_config, env_),
                                    sender_);
  }
  // Matching is exact and case-sensitive, so any other spelling of a known type ends here too.
  return std::unique_ptr<Uploader>();
}

}  // namespace velkor::proxy::batcher
