#pragma once
// The agent configuration, read once from the environment (and the persistent
// identifier file "config/agent_id"). Read-only after Load returns.
#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"

namespace velkor::config {

inline constexpr uint64_t kDefaultMaxBufferedBodyBytes = uint64_t{256} << 20;

struct Config {
  std::string AgentAPIKey;
  std::string AgentID;
  std::string ApiURL;
  std::string Port;
  int64_t HeartbeatIntervalSec = 30;
  // Bytes of request bodies the ingest server holds at once, over all
  // connections (VELKOR_MAX_BUFFERED_BODY_BYTES).
  uint64_t MaxBufferedBodyBytes = kDefaultMaxBufferedBodyBytes;
  // PEM files for TLS on the ingest port (VELKOR_TLS_CERT_FILE,
  // VELKOR_TLS_KEY_FILE); both empty: plain HTTP.
  std::string TlsCertFile;
  std::string TlsKeyFile;
  // "host:port" of the metrics endpoint (VELKOR_METRICS_ADDR); empty: none.
  std::string MetricsAddr;
};

// Reads an environment variable; empty string when unset.
using EnvLookup = std::function<std::string(const char* name)>;

// Builds the configuration. A missing API key is the one error; every other
// problem is logged and replaced by a default. `config_dir` holds agent_id.
Result<Config> LoadFrom(const EnvLookup& env, const std::string& config_dir = "config");

// The process entry: LoadFrom(getenv); on a missing key logs the message and
// exits with status 1.
Config Load();

}  // namespace velkor::config
