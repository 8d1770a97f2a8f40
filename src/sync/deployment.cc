/*
 * Classifies where the agent runs, checking the Kubernetes host variable before the container
 * marker file.
 */
#include "sync/deployment.h"

#include <sys/stat.h>

namespace velkor::sync {

std::string DetectDeploymentType(const DeploymentProbe& probe) {
  if (!probe.kubernetes_service_host.empty()) return "kubernetes";
  struct stat st {};
  if (::stat(probe.dockerenv_path.c_str(), &st) == 0) return "docker";
  return "binary";
}

}  // namespace velkor::sync
