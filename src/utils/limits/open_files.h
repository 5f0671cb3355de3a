// The process's limit on open descriptors. Every pending connection and callback holds
// some, and the soft limit that a service starts with (1,024 under systemd) is far below
// what the agent may need under load, while the hard limit is usually generous.
#pragma once

#include <sys/resource.h>

#include "utils/errors/error.h"

namespace ndfs::limits {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard limit; an
// unlimited hard limit counts as the kernel's ceiling ("/proc/sys/fs/nr_open"). Logs at
// info level what the limit became. Returns the error of the failed call (the limit is
// then unchanged, which is logged too). Call once at start-up, before threads start.
ndfs::Error RaiseOpenFileLimit();

// The soft limit that RaiseOpenFileLimit aims for, given the current limits and the
// kernel's ceiling. Exposed for tests.
rlim_t OpenFileTarget(const rlimit& current, rlim_t kernelCeiling);

}  // namespace ndfs::limits
