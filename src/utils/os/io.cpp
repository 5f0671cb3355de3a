/*
 * Wraps read(2) and write(2) so each call moves a whole buffer, retrying after EINTR and short
 * transfers. ReadFile opens a path and hands the descriptor to ReadAll; UniqueFd closes it on
 * every return.
 */
#include "utils/os/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/os/fd.h"

namespace ndfs::os {

ndfs::Error WriteAll(int fd, std::string_view data, std::string_view context) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ndfs::ErrnoError(errno, std::string(context));
    }
    // After a short write the view advances by n bytes, so the next loop only sends the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ndfs::Result<std::string> ReadAll(int fd, std::string_view context) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // A zero read marks the end, and everything appended so far is returned.
      return out;
    } else if (errno != EINTR) {
      return ndfs::ErrnoError(errno, std::string(context));
    }
  }
}

ndfs::Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return ndfs::ErrnoError(errno, "open " + path);
  return ReadAll(fd.Get(), "read " + path);
}

}  // namespace ndfs::os
