// Whole-buffer writes to file descriptors for the logger and its file writer. Each call
// is independent and safe from any thread; lines written together never interleave
// only because their callers hold their own locks.
#pragma once

#include <string_view>

#include "utils/errors/error.h"
#include "utils/os/io.h"

namespace ndfs::log {

// Writes all of `data` to `fd`; its one home is utils/os.
using ndfs::os::WriteAll;

// Writes `text` to standard error, ignoring failures: there is nowhere left to report them.
void WriteStderr(std::string_view text);

}  // namespace ndfs::log
