// Fresh task ids for the commands ndfsctl sends. Thread-safe.
#pragma once

#include <string>

#include "utils/errors/error.h"

namespace ndfs::ctl {

// A random (version 4) UUID in lower-case 8-4-4-4-12 form, from the kernel's random
// source. Fails only when that source cannot be read.
ndfs::Error NewTaskId(std::string& out);

}  // namespace ndfs::ctl
