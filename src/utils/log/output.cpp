#include "utils/log/output.h"

#include <unistd.h>

namespace ndfs::log {

void WriteStderr(std::string_view text) { (void)WriteAll(STDERR_FILENO, text, "stderr"); }

}  // namespace ndfs::log
