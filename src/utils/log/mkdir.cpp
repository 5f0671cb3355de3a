// MkdirForFile: creates the directory that is to hold a file, with its missing parents.
#include <string>
#include <string_view>

#include "utils/log/log.h"
#include "utils/os/dir.h"
#include "utils/os/path.h"

namespace ndfs::log {
namespace {

std::string dirPart(std::string_view filepath) {
  std::size_t slash = filepath.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return ndfs::os::CleanPath(filepath.substr(0, slash));
}

}  // namespace

ndfs::Error MkdirForFile(const std::string& filepath, mode_t perm) {
  return ndfs::os::MkdirAll(dirPart(filepath), perm);
}

}  // namespace ndfs::log
