#include "utils/file/mount_table.h"

#include <sys/stat.h>

#include <cerrno>

#include "utils/file/mtab_reader.h"
#include "utils/file/path.h"
#include "utils/log/log.h"

namespace ndfs::file {
namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Creates `path` and its missing parents with mode 0777 (the umask applies). A directory
// that appears meanwhile (another task creating the same path) counts as created.
ndfs::Error mkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ndfs::ErrnoError(ENOTDIR, "mkdir " + path);
  }
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (ndfs::Error err = mkdirAll(path.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    int code = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return ndfs::ErrnoError(code, "mkdir " + path);
  }
  return {};
}

}  // namespace

std::string DecodeMtabField(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The kernel writes blank, tab, line feed and backslash as three octal digits.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        isOctal(field[i + 2]) && isOctal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

MountedResult IsMounted(const std::string& mountPath, const std::string& mountType,
                        const std::string& mtabPath) {
  MountedResult result;
  MtabReader reader;
  if (ndfs::Error err = reader.Open(mtabPath)) {
    result.err = err;
    return result;
  }
  const std::string want = CleanPath(mountPath);
  std::string line;
  // A read error (an over-long line included) quietly ends the search with "not mounted";
  // only a table that cannot be opened is reported.
  while (reader.Next(line)) {
    std::vector<std::string> fields = SplitFields(line);
    if (fields.size() < 6) continue;
    if (CleanPath(DecodeMtabField(fields[1])) != want) continue;
    if (fields[2].compare(0, mountType.size(), mountType) != 0) continue;
    log::Infof("find mounted path: {}", fields[1]);
    result.mounted = true;
    return result;
  }
  return result;
}

ndfs::Error CreateDirIfNotExist(const std::string& dirName) {
  struct stat st;
  if (::stat(dirName.c_str(), &st) != 0 && errno == ENOENT) {
    if (ndfs::Error err = mkdirAll(dirName)) return err;
    log::Infof("Directory {} created.", dirName);
    return {};
  }
  log::Infof("Directory {} already exists.", dirName);
  return {};
}

}  // namespace ndfs::file
