/*
 * Gathers endpoint overrides from environment variables through an injectable lookup, so a caller
 * can supply its own variables instead of the process's.
 */
#include "proxy/batcher/uploaders/uploader_environment.h"

#include <cstdlib>

namespace velkor::proxy::batcher {
namespace {

// A variable set to an empty string counts as unset and falls through to the fallback. The result
// is empty when neither variable is set.
std::string FirstSet(const UploaderEnvironment::Getenv& getenv, const char* name,
                     const char* fallback = nullptr) {
  const char* v = getenv(name);
  if (v && *v) return v;
  if (fallback) {
    v = getenv(fallback);
    if (v && *v) return v;
  }
  return {};
}

}  // namespace

UploaderEnvironment UploaderEnvironment::FromEnvironment(const Getenv& getenv) {
  UploaderEnvironment env;
  env.aws_endpoint = FirstSet(getenv, "AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL");
  env.aws_region = FirstSet(getenv, "AWS_REGION", "AWS_DEFAULT_REGION");
  env.gcs_emulator_host = FirstSet(getenv, "STORAGE_EMULATOR_HOST");
  env.datadog_intake_url = FirstSet(getenv, "VELKOR_DATADOG_INTAKE_URL");
  return env;
}

UploaderEnvironment UploaderEnvironment::FromProcessEnvironment() {
  return FromEnvironment([](const char* name) { return std::getenv(name); });
}

}  // namespace velkor::proxy::batcher
