// Helpers for the logging tests: a temporary directory removed afterwards, a time zone
// and a working directory that are put back when the test ends, and file reading.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "test_support/scoped_zone.h"

namespace ndfs::log::testing {

// mkdtemp fills in the X's of the template in place, hence data(). The destructor removes the
// whole tree and ignores any error. Copying is deleted so only one object removes the directory.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "ndfs-log-XXXXXX").string();
    path_ = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Joins with a plain slash and returns a string, so the result can be concatenated or passed
  // wherever a path string is expected.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using ndfs::testing::ScopedZone;

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(saved_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path saved_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string ReadLink(const std::string& path) {
  std::error_code err;
  std::filesystem::path target = std::filesystem::read_symlink(path, err);
  // A missing path or one that is not a link gives an empty string, so a comparison fails instead
  // of throwing.
  return err ? std::string() : target.string();
}

inline bool Exists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling link still counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace ndfs::log::testing
