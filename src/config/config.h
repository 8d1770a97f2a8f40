#pragma once
// The agent configuration, read once from the environment (and the persistent
// identifier file "config/agent_id"). Read-only after Load returns.
#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"

namespace velkor::config {

inline constexpr uint64_t kDefaultMaxBufferedBodyBytes = uint64_t{256} << 20;

// Where accepted payloads wait for delivery, and the opt-in limits and stores
// around it. Read by the agent and by the `dead-letter` command alike.
struct DeliverySettings {
  std::string dlq_dir = "/tmp/velkor_wal";  // DLQ_DIR: the write-ahead log's parent
  std::string dead_letter_dir;              // VELKOR_DEAD_LETTER_DIR; empty: none
  uint64_t wal_max_bytes = 0;               // VELKOR_WAL_MAX_BYTES; 0: no cap
};

// Endpoint overrides of the batch uploaders, for local and test set-ups.
struct UploaderEnvironment {
  std::string aws_endpoint;        // AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL: path-style
  std::string aws_region;          // AWS_REGION, else AWS_DEFAULT_REGION: when "region" is empty
  std::string gcs_emulator_host;   // STORAGE_EMULATOR_HOST: base URL, no OAuth token
  std::string datadog_intake_url;  // VELKOR_DATADOG_INTAKE_URL: replaces https://<intake host>
};

struct Config {
  std::string agent_api_key;
  std::string agent_id;
  std::string api_url;
  std::string port;
  int64_t heartbeat_interval_sec = 30;
  // Bytes of request bodies the ingest server holds at once, over all
  // connections (VELKOR_MAX_BUFFERED_BODY_BYTES).
  uint64_t max_buffered_body_bytes = kDefaultMaxBufferedBodyBytes;
  // PEM files for TLS on the ingest port (VELKOR_TLS_CERT_FILE,
  // VELKOR_TLS_KEY_FILE); both empty: plain HTTP.
  std::string tls_cert_file;
  std::string tls_key_file;
  // "host:port" of the metrics endpoint (VELKOR_METRICS_ADDR); empty: none.
  std::string metrics_addr;
  DeliverySettings delivery;
  UploaderEnvironment uploaders;
  // Set by Kubernetes (KUBERNETES_SERVICE_HOST); non-empty: the heartbeat
  // reports the deployment type "kubernetes".
  std::string kubernetes_service_host;
};

// Reads an environment variable; empty string when unset.
using EnvLookup = std::function<std::string(const char* name)>;

// The process environment, as every reader of it in the agent sees it.
std::string ProcessEnv(const char* name);

// The uploaders' endpoint overrides alone.
UploaderEnvironment LoadUploaderEnvironment(const EnvLookup& env);

// The delivery settings alone; needs no API key. A cap that is not a whole
// number of bytes of at least 1 is logged and ignored.
DeliverySettings LoadDeliverySettings(const EnvLookup& env);

// Builds the configuration. A missing API key is the one error; every other
// problem is logged and replaced by a default. `config_dir` holds agent_id.
Result<Config> LoadFrom(const EnvLookup& env, const std::string& config_dir = "config");

// LoadFrom the process environment.
Result<Config> Load();

}  // namespace velkor::config
