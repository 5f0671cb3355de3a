#include "utils/os/fd.h"

#include <cerrno>

namespace ndfs::os {

ndfs::Error UniqueFd::Close(const std::string& name) {
  const int fd = Release();
  if (fd < 0) return {};
  // Linux frees the descriptor even when close fails; retrying could close another one.
  if (::close(fd) != 0) return ndfs::ErrnoError(errno, "close " + name);
  return {};
}

}  // namespace ndfs::os
