/*
 * Lifts the soft descriptor limit to the hard one, or to the kernel's fs.nr_open ceiling when the
 * hard limit is unlimited; a getrlimit or setrlimit failure comes back as an Error with the
 * strerror text.
 */
#include "common/fd_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace velkor {
namespace {

// fs.nr_open: the most descriptors one process may ever have.
rlim_t KernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  // An unreadable, unparsable or zero value falls back to 1 << 20 descriptors.
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return 1 << 20;
}

}  // namespace

Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error(std::string("getrlimit: ") + std::strerror(errno));
  }
  rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? KernelCeiling() : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return Status::Ok();
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error(std::string("setrlimit: ") + std::strerror(errno));
  }
  return Status::Ok();
}

}  // namespace velkor
