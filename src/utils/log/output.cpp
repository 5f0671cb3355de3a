#include "utils/log/output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace ndfs::log {

ndfs::Error WriteAll(int fd, std::string_view data, std::string_view context) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, std::string(context));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void WriteStderr(std::string_view text) { (void)WriteAll(STDERR_FILENO, text, "stderr"); }

}  // namespace ndfs::log
