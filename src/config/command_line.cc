/*
 * Parses the agent's few command-line flags and produces its help text from one table of
 * environment settings. ParseCommandLine looks only at the first argument and maps it to an
 * action. HelpText combines UsageText with Settings and aligns every entry in two columns, so
 * adding a row to Settings is enough for --help to list it.
 */
#include "config/command_line.h"

#include <algorithm>

#ifndef VELKOR_DEFAULT_API_URL
// A build can predefine this macro, and --help then shows that value as the default.
#define VELKOR_DEFAULT_API_URL "https://api.velkor.io"
#endif

namespace velkor::config {

CommandLine ParseCommandLine(const std::vector<std::string_view>& args) {
  // Every branch returns, so only args[0] is examined: {"--help", "x"} gives kHelp, while {"x",
  // "--help"} is a usage error naming "x".
  for (std::string_view arg : args) {
    if (arg == "--version") return {CommandLineAction::kVersion, {}};
    if (arg == "--help" || arg == "-h") return {CommandLineAction::kHelp, {}};
    return {CommandLineAction::kUsageError, std::string(arg)};
  }
  // No arguments gives the default CommandLine, which is kRun with an empty bad_argument.
  return {};
}

std::vector<Setting> Settings() {
  return {
      {"VELKOR_AGENT_API_KEY", "(required)",
       "credential toward the control plane; white space around it is removed"},
      {"VELKOR_API_URL", VELKOR_DEFAULT_API_URL,
       "base URL of the control plane, without a trailing slash"},
      {"VELKOR_PORT", "10080", "ingest port, on every interface"},
      {"VELKOR_HEARTBEAT_INTERVAL_SEC", "30", "seconds between heartbeats: 15, 30, 60 or 120"},
      {"DLQ_DIR", "/tmp/velkor_wal", "directory under which the write-ahead log is kept"},
      {"VELKOR_METRICS_ADDR", "(off)",
       "host:port of the Prometheus endpoint GET /metrics, e.g. 127.0.0.1:9464"},
      {"VELKOR_WAL_MAX_BYTES", "(no cap)",
       "disk cap of the write-ahead log in bytes; at the cap new payloads get 503"},
      {"VELKOR_DEAD_LETTER_DIR", "(off)",
       "directory of the dead-letter store for entries that would be discarded"},
      {"KUBERNETES_SERVICE_HOST", "(unset)",
       "set by Kubernetes; the heartbeat then reports deployment \"kubernetes\""},
      {"AWS_ENDPOINT_URL_S3", "(unset: AWS)", "S3 endpoint base URL, path-style"},
      {"AWS_ENDPOINT_URL", "(unset: AWS)", "S3 endpoint when AWS_ENDPOINT_URL_S3 is unset"},
      {"AWS_REGION", "(unset)", "S3 region when a sink names none"},
      {"AWS_DEFAULT_REGION", "(unset)", "S3 region when AWS_REGION is unset"},
      {"STORAGE_EMULATOR_HOST", "(unset: Google)", "base URL of a Google Cloud Storage emulator"},
      {"VELKOR_DATADOG_INTAKE_URL", "(unset: the site's intake)", "Datadog intake base URL"},
  };
}

std::string UsageText() {
  return "Usage: velkor-agent [--help | --version]\n"
         "       velkor-agent dead-letter list | replay [--route ID]\n"
         "Every setting comes from the environment; --help lists them.\n";
}

std::string HelpText(std::string_view version) {
  std::string out = "velkor-agent " + std::string(version) +
                    ": receives logs over HTTP, routes them by path and delivers them.\n\n";
  out += UsageText();
  out += "\nEnvironment (an empty variable counts as unset):\n";
  std::vector<Setting> settings = Settings();
  // Names are padded to the longest one plus two spaces, and the meaning line is indented by width
  // + 4, so "default" and the meaning start in the same column. With width 29, VELKOR_PORT (11
  // characters) gets 20 spaces of padding, and both columns begin at column 33.
  size_t width = 0;
  for (const Setting& s : settings) width = std::max(width, s.name.size());
  for (const Setting& s : settings) {
    out += "  ";
    out += s.name;
    out.append(width - s.name.size() + 2, ' ');
    out += "default " + s.default_value + "\n";
    out.append(width + 4, ' ');
    out += s.meaning;
    out += "\n";
  }
  out +=
      "\nThe usual proxy variables (http_proxy, https_proxy, no_proxy) apply to outgoing "
      "requests.\nState (config/agent_id, config/local_cache.enc) is kept in the working "
      "directory.\n";
  return out;
}

}  // namespace velkor::config
