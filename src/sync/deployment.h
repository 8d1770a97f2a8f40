#pragma once
// Where the agent runs: "kubernetes", "docker" or "binary", decided anew on
// every call.
#include <string>

namespace velkor::sync {

struct DeploymentProbe {
  // KUBERNETES_SERVICE_HOST as configuration read it.
  std::string kubernetes_service_host;
  // The file whose presence marks a container.
  std::string dockerenv_path = "/.dockerenv";
};

// kubernetes_service_host non-empty: "kubernetes"; else the marker file can be
// stat'ed: "docker"; else "binary".
std::string DetectDeploymentType(const DeploymentProbe& probe = {});

}  // namespace velkor::sync
