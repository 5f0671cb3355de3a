/*
 * Fills a caller's buffer from getrandom(2), looping because one call may return fewer bytes than
 * asked and retrying when a signal interrupts it.
 */
#include "utils/os/random.h"

#include <sys/random.h>

#include <cerrno>

namespace ndfs::os {

ndfs::Error FillRandom(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t have = 0;
  while (have < size) {
    const ssize_t n = ::getrandom(bytes + have, size - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ndfs::ErrnoError(errno, "getrandom");
    have += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace ndfs::os
