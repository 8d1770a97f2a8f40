#include "sync/deployment.h"

#include <sys/stat.h>

#include <cstdlib>

namespace velkor::sync {

std::string DetectDeploymentType(const DeploymentProbe& probe) {
  std::string k8s;
  if (probe.env) {
    k8s = probe.env("KUBERNETES_SERVICE_HOST");
  } else if (const char* v = std::getenv("KUBERNETES_SERVICE_HOST")) {
    k8s = v;
  }
  if (!k8s.empty()) return "kubernetes";
  struct stat st {};
  if (::stat(probe.dockerenv_path.c_str(), &st) == 0) return "docker";
  return "binary";
}

}  // namespace velkor::sync
