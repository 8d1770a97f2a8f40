#pragma once
// The process's limit on open file descriptors. Every client connection holds
// one, so the common soft default of 1024 lets a thousand idle clients lock
// everyone else out of the listener; the hard limit is what the host allows.
#include "common/result.h"

namespace velkor {

// Lifts the soft RLIMIT_NOFILE to the hard limit (or the kernel's ceiling when
// the hard limit is unlimited). Never lowers it.
Status RaiseOpenFileLimit();

}  // namespace velkor
