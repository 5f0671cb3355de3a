// Directory creation. Safe from any thread; two callers creating the same tree at once
// both succeed.
#pragma once

#include <sys/types.h>

#include <string>

#include "utils/errors/error.h"

namespace ndfs::os {

// Creates `dir` with its missing parents, each with mode `perm` before the umask. A
// directory that already exists, or appears meanwhile, counts as created; an existing
// non-directory fails with "mkdir <path>: Not a directory". Other failures return
// "mkdir <path>: <reason>" for the element that could not be made.
ndfs::Error MkdirAll(const std::string& dir, mode_t perm);

}  // namespace ndfs::os
