/*
 * Builds the agent configuration through an injected lookup function, so a caller can supply its
 * own environment in place of the process one. LoadFrom rejects a missing API key first and then
 * reads each setting: an empty value means the default, and an unparsable one is logged and
 * replaced by it. The agent identifier is read from a file under the config directory, or
 * generated and written there.
 */
#include "config/config.h"

#include <charconv>
#include <cstdlib>

#include "common/files.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"

namespace velkor::config {
namespace {

constexpr int64_t kDefaultHeartbeatIntervalSec = 30;
constexpr const char kDefaultPort[] = "10080";

// Strict base-10 signed 64-bit integer: optional sign, then digits only.
bool ParseInt64(std::string_view text, int64_t* out) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // A non-empty digits implies a non-empty text, so text[0] below is in range.
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view number = text[0] == '+' ? digits : text;
  // A value beyond the int64 range, such as 9223372036854775808, gives errc::result_out_of_range
  // and is rejected.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *out);
  return ec == std::errc() && end == number.data() + number.size();
}

int64_t HeartbeatInterval(const std::string& text) {
  if (text.empty()) return kDefaultHeartbeatIntervalSec;
  int64_t value = 0;
  if (!ParseInt64(text, &value)) {
    Log("Invalid VELKOR_HEARTBEAT_INTERVAL_SEC format, defaulting to 30s.");
    return kDefaultHeartbeatIntervalSec;
  }
  // A leading plus passes ParseInt64, so "+60" is accepted as 60, while "-30" parses and is then
  // rejected here.
  if (value != 15 && value != 30 && value != 60 && value != 120) {
    Logf(
        "Invalid VELKOR_HEARTBEAT_INTERVAL_SEC (%lld). Must be 15, 30, 60, or 120. Defaulting to "
        "30s.",
        static_cast<long long>(value));
    return kDefaultHeartbeatIntervalSec;
  }
  return value;
}

uint64_t MaxBufferedBodyBytes(const std::string& text) {
  if (text.empty()) return kDefaultMaxBufferedBodyBytes;
  uint64_t value = 0;
  bool digits = text.find_first_not_of("0123456789") == std::string::npos;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Zero is refused along with signs, other characters and values above 2^64 - 1, so any value
  // parsed from the text is at least 1.
  if (!digits || ec != std::errc() || end != text.data() + text.size() || value == 0) {
    Logf(
        "Invalid VELKOR_MAX_BUFFERED_BODY_BYTES (%s). Must be a positive number of bytes. "
        "Defaulting to %llu.",
        text.c_str(), static_cast<unsigned long long>(kDefaultMaxBufferedBodyBytes));
    return kDefaultMaxBufferedBodyBytes;
  }
  return value;
}

std::string ReadAgentId(const std::string& config_dir) {
  const std::string path = config_dir + "/agent_id";
  // When the file can be read, its content is returned with surrounding white space trimmed, even
  // if trimming leaves nothing.
  if (Result<std::string> content = ReadWholeFile(path)) {
    return std::string(TrimSpace(content.value()));
  }
  std::string id = NewUuidV4();
  // A failure to create the directory surfaces as the write error below.
  MakeDirs(config_dir, 0750).IgnoreError();
  // On a failed write the new id is still used for this run, but the next start finds no file and
  // generates another.
  if (Status err = WriteFileAtomic(path, id, 0600); !err.ok()) {
    Logf("Warning: Failed to persist agent_id to disk: %s", err.message().c_str());
  }
  return id;
}

}  // namespace

DeliverySettings LoadDeliverySettings(const EnvLookup& env) {
  DeliverySettings settings;
  if (std::string dlq_dir = env("DLQ_DIR"); !dlq_dir.empty()) settings.dlq_dir = std::move(dlq_dir);
  settings.dead_letter_dir = env("VELKOR_DEAD_LETTER_DIR");
  if (std::string cap = env("VELKOR_WAL_MAX_BYTES"); !cap.empty()) {
    int64_t value = 0;
    // ParseInt64 accepts a leading plus, so it is refused separately: "+100", "0" and "-5" all
    // leave wal_max_bytes at 0, meaning no cap.
    if (!ParseInt64(cap, &value) || value < 1 || cap[0] == '+') {
      Logf("Invalid VELKOR_WAL_MAX_BYTES (%s): must be a whole number of bytes; no cap.",
           cap.c_str());
    } else {
      settings.wal_max_bytes = static_cast<uint64_t>(value);
    }
  }
  return settings;
}

UploaderEnvironment LoadUploaderEnvironment(const EnvLookup& env) {
  auto first_set = [&env](const char* name, const char* fallback) {
    std::string value = env(name);
    // The fallback is read only when the first variable is empty, and a null fallback returns that
    // empty value.
    return value.empty() && fallback ? env(fallback) : value;
  };
  UploaderEnvironment uploaders;
  uploaders.aws_endpoint = first_set("AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL");
  uploaders.aws_region = first_set("AWS_REGION", "AWS_DEFAULT_REGION");
  uploaders.gcs_emulator_host = first_set("STORAGE_EMULATOR_HOST", nullptr);
  uploaders.datadog_intake_url = first_set("VELKOR_DATADOG_INTAKE_URL", nullptr);
  return uploaders;
}

std::string ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  return std::string(value ? value : "");
}

Result<Config> LoadFrom(const EnvLookup& env, const std::string& config_dir) {
  Config cfg;
  // Trimming before the emptiness check makes a key of white space alone count as missing.
  cfg.agent_api_key = std::string(TrimSpace(env("VELKOR_AGENT_API_KEY")));
  std::string api_url = env("VELKOR_API_URL");
  std::string port = env("VELKOR_PORT");
  // Returning here, before ReadAgentId, keeps a run without a key from creating or writing the
  // agent_id file.
  if (cfg.agent_api_key.empty()) {
    return Error("VELKOR_AGENT_API_KEY environment variable is missing");
  }
  cfg.heartbeat_interval_sec = HeartbeatInterval(env("VELKOR_HEARTBEAT_INTERVAL_SEC"));
  cfg.max_buffered_body_bytes = MaxBufferedBodyBytes(env("VELKOR_MAX_BUFFERED_BODY_BYTES"));
  cfg.tls_cert_file = env("VELKOR_TLS_CERT_FILE");
  cfg.tls_key_file = env("VELKOR_TLS_KEY_FILE");
  cfg.agent_id = ReadAgentId(config_dir);
  cfg.api_url = api_url.empty() ? std::string(VELKOR_DEFAULT_API_URL) : std::move(api_url);
  cfg.port = port.empty() ? std::string(kDefaultPort) : std::move(port);
  cfg.metrics_addr = env("VELKOR_METRICS_ADDR");
  cfg.delivery = LoadDeliverySettings(env);
  cfg.uploaders = LoadUploaderEnvironment(env);
  cfg.kubernetes_service_host = env("KUBERNETES_SERVICE_HOST");
  return cfg;
}

Result<Config> Load() { return LoadFrom(ProcessEnv); }

}  // namespace velkor::config
