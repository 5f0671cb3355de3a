/*
 * Standard-error fallback for the logger's reports of its own failures.
 */
#include "utils/log/output.h"

#include <unistd.h>

#include "utils/os/io.h"

namespace ndfs::log {

void WriteStderr(std::string_view text) { (void)ndfs::os::WriteAll(STDERR_FILENO, text, "stderr"); }

}  // namespace ndfs::log
