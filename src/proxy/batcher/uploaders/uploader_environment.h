#pragma once
// Endpoint overrides for local and test set-ups, read once from the process
// environment at start-up (an empty variable counts as unset).
#include <functional>
#include <string>

namespace velkor::proxy::batcher {

struct UploaderEnvironment {
  std::string aws_endpoint;        // AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL: path-style
  std::string aws_region;          // AWS_REGION, else AWS_DEFAULT_REGION: when "region" is empty
  std::string gcs_emulator_host;   // STORAGE_EMULATOR_HOST: base URL, no OAuth token
  std::string datadog_intake_url;  // VELKOR_DATADOG_INTAKE_URL: replaces https://<intake host>

  using Getenv = std::function<const char*(const char*)>;
  static UploaderEnvironment FromEnvironment(const Getenv& getenv);
  static UploaderEnvironment FromProcessEnvironment();
};

}  // namespace velkor::proxy::batcher
