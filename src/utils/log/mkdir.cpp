// MkdirForFile: creates the directory that is to hold a file, with its missing parents.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log/log.h"

namespace ndfs::log {
namespace {

// Lexical cleaning of a slash-separated path: repeated slashes, "." elements and ".."
// elements with the element before them are removed; "" becomes ".".
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string dirPart(std::string_view filepath) {
  std::size_t slash = filepath.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return cleanPath(filepath.substr(0, slash));
}

ndfs::Error mkdirAll(const std::string& dir, mode_t perm) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return ErrnoError(ENOTDIR, "mkdir " + dir);
  }
  std::size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (ndfs::Error err = mkdirAll(dir.substr(0, slash), perm)) return err;
  }
  if (::mkdir(dir.c_str(), perm) != 0) {
    int code = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return ErrnoError(code, "mkdir " + dir);
  }
  return {};
}

}  // namespace

ndfs::Error MkdirForFile(const std::string& filepath, mode_t perm) {
  return mkdirAll(dirPart(filepath), perm);
}

}  // namespace ndfs::log
