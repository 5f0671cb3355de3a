#include "utils/os/dir.h"

#include <sys/stat.h>

#include <cerrno>

namespace ndfs::os {

ndfs::Error MkdirAll(const std::string& dir, mode_t perm) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ndfs::ErrnoError(ENOTDIR, "mkdir " + dir);
  }
  // The parent is what comes before the last element, trailing slashes aside.
  std::size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  const std::size_t slash = end == 0 ? std::string::npos : dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (ndfs::Error err = MkdirAll(dir.substr(0, slash), perm)) return err;
  }
  if (::mkdir(dir.c_str(), perm) != 0) {
    const int code = errno;
    // Someone else may have made it in the meantime.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return ndfs::ErrnoError(code, "mkdir " + dir);
  }
  return {};
}

}  // namespace ndfs::os
