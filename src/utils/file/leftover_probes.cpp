/*
 * Removes old health-check probe files from a directory. RemoveOldProbeFiles reads the directory
 * once and takes names of "health-check-" followed only by digits. It unlinks each such regular
 * file whose modification time is at or before now minus maxAge, logs it and returns the removed
 * paths. StartProbeFileCleanup runs one pass with kProbeFileMaxAge on a detached thread and turns
 * any exception into a log line, so its caller never waits for the scan.
 */
#include "utils/file/leftover_probes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <thread>

#include "utils/errors/error.h"
#include "utils/log/log.h"
#include "utils/time/rfc3339.h"

namespace ndfs::file {
namespace {

// The names the health check gives its probe files (see health_check.cpp).
constexpr std::string_view kProbePrefix = "health-check-";

// "health-check-123" matches; "health-check-" and "health-check-12a" do not.
bool isProbeName(std::string_view name) {
  if (name.substr(0, kProbePrefix.size()) != kProbePrefix) return false;
  const std::string_view digits = name.substr(kProbePrefix.size());
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> RemoveOldProbeFiles(const std::string& dir,
                                             std::chrono::system_clock::time_point now,
                                             std::chrono::system_clock::duration maxAge) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // No mount point yet, or no access: nothing of ours can be there.
    if (errno != ENOENT) {
      ndfs::log::Warnf("failed to look for leftover health-check probe files: {}",
                       ndfs::ErrnoError(errno, "open " + dir).Text());
    }
    return removed;
  }
  const int dirFd = ::dirfd(d);
  // Whole seconds. With now at 1000 s and maxAge at 600 s the cutoff is 400: a file modified at
  // 400 is removed, one modified at 401 is kept.
  const auto cutoff = std::chrono::system_clock::to_time_t(now - maxAge);
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (!isProbeName(name)) continue;
    struct stat info {};
    // Relative to the open directory and without following links: a link planted in a
    // shared directory must not make the agent remove anything elsewhere.
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Directories, links and other non-regular entries stay, whatever their name.
    if (!S_ISREG(info.st_mode) || info.st_mtime > cutoff) continue;
    const std::string path = dir + "/" + name;
    // A failed unlink is logged and the scan goes on with the next entry.
    if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
      ndfs::log::Warnf("failed to remove leftover health-check probe file: {}",
                       ndfs::ErrnoError(errno, "remove " + path).Text());
      continue;
    }
    ndfs::log::Infof("removed leftover health-check probe file {} (last modified {})", path,
                     ndfs::timeutil::FormatRfc3339(info.st_mtime));
    removed.push_back(path);
  }
  ::closedir(d);
  return removed;
}

void StartProbeFileCleanup(const std::string& dir) {
  // `dir` is captured by copy because the detached thread may outlive the caller's string.
  std::thread([dir] {
    try {
      RemoveOldProbeFiles(dir, std::chrono::system_clock::now(), kProbeFileMaxAge);
    } catch (const std::exception& e) {
      ndfs::log::Errorf("leftover health-check probe file clean-up failed: {}", e.what());
    } catch (...) {
      ndfs::log::Errorf("leftover health-check probe file clean-up failed");
    }
  }).detach();
}

}  // namespace ndfs::file
