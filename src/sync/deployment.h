#pragma once
// Where the agent runs: "kubernetes", "docker" or "binary", decided anew on
// every call.
#include <functional>
#include <string>

namespace velkor::sync {

struct DeploymentProbe {
  // Environment lookup; empty string when unset. Defaults to getenv.
  std::function<std::string(const char* name)> env;
  // The file whose presence marks a container.
  std::string dockerenv_path = "/.dockerenv";
};

// KUBERNETES_SERVICE_HOST non-empty: "kubernetes"; else the marker file can be
// stat'ed: "docker"; else "binary".
std::string DetectDeploymentType(const DeploymentProbe& probe = {});

}  // namespace velkor::sync
