#include "utils/file/health_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <functional>
#include <memory>
#include <utility>

#include "utils/file/mount_table.h"
#include "utils/file/mtab_reader.h"
#include "utils/file/probe.h"
#include "utils/log/log.h"
#include "utils/os/fd.h"
#include "utils/os/io.h"
#include "utils/os/path.h"
#include "utils/os/unique_file.h"
#include "utils/time/rfc3339.h"

namespace ndfs::file {
namespace {

using Clock = std::chrono::steady_clock;

std::string absolutePath(const std::string& path, ndfs::Error& err) {
  if (!path.empty() && path[0] == '/') return ndfs::os::CleanPath(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) {
    err = ndfs::ErrnoError(errno, "getwd");
    return "";
  }
  return ndfs::os::CleanPath(ndfs::os::JoinPath(buf, path));
}

// Runs `probe` for the stage on `path`, sharing a probe of the same stage and path that
// is still running, and waits for it until `deadline`.
ProbeResult<ndfs::Error> awaitProbe(const std::string& stage, const std::string& path,
                                    Clock::time_point deadline,
                                    std::function<ndfs::Error()> probe) {
  ndfs::Error absErr;
  std::string absolute = absolutePath(path, absErr);
  return AwaitProbe<ndfs::Error>("health " + stage + " " + (absErr ? path : absolute), deadline,
                                 std::move(probe));
}

ndfs::Error notStarted(const std::string& stage, const ProbeResult<ndfs::Error>& wait) {
  return ndfs::NewError("failed to start " + stage + " probe: " + wait.startError);
}

ndfs::Error checkmtabMount(Clock::time_point deadline, const std::string& path,
                           const std::string& mtabPath) {
  if (Clock::now() >= deadline) return ndfs::NewError("mtab check timed out");
  ndfs::Error absErr;
  std::string absolute = absolutePath(path, absErr);
  if (absErr) return ndfs::WrapError(absErr, "failed to get absolute path");

  MtabReader reader;
  if (ndfs::Error err = reader.Open(mtabPath)) return ndfs::WrapError(err, "failed to open mtab");
  std::string line;
  while (reader.Next(line)) {
    if (!line.empty() && line[0] == '#') continue;
    std::vector<std::string> fields = SplitFields(line);
    if (fields.size() < 2) continue;
    // The table escapes blanks and the like; the path we were given does not.
    if (DecodeMtabField(fields[1]) == absolute) return {};
  }
  if (reader.Err()) return ndfs::WrapError(reader.Err(), "error reading mtab");
  return ndfs::NewError("path " + absolute + " not found in mtab");
}

ndfs::Error checkAccessibility(Clock::time_point deadline, const std::string& path) {
  auto wait = awaitProbe("accessibility", path, deadline, [path]() -> ndfs::Error {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ndfs::ErrnoError(errno, "stat " + path);
    return {};
  });
  if (wait.status == ProbeStatus::kTimedOut) return ndfs::NewError("accessibility check timed out");
  if (wait.status == ProbeStatus::kNotStarted) return notStarted("accessibility", wait);
  if (wait.value) return ndfs::WrapError(wait.value, "path is not accessible");
  return {};
}

// Reads every entry of the directory open as `dirFd`, as a listing would.
ndfs::Error listDirectory(int dirFd, const std::string& path) {
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return ndfs::ErrnoError(errno, "open " + path);
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    const int code = errno;
    ::close(listFd);
    return ndfs::ErrnoError(code, "open " + path);
  }
  errno = 0;
  while (::readdir(dir) != nullptr) {
  }
  int code = errno;
  ::closedir(dir);
  if (code != 0) return ndfs::ErrnoError(code, "readdirent " + path);
  return {};
}

// Lists the directory, then creates, writes and removes one probe file in it. The mount
// point is shared with every user of the file system: the directory is opened once and
// the probe is made and removed relative to it, as a new file (O_EXCL|O_NOFOLLOW) under a
// random name, so nothing planted there is followed and nothing else is removed.
ndfs::Error hangProbe(const std::string& path) {
  ndfs::os::UniqueFd dirFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.Valid()) {
    return ndfs::WrapError(ndfs::ErrnoError(errno, "open " + path), "failed to read directory");
  }
  if (ndfs::Error err = listDirectory(dirFd.Get(), path)) {
    return ndfs::WrapError(err, "failed to read directory");
  }
  auto probe = ndfs::os::CreateUniqueFile(dirFd.Get(), path, "health-check-", "", 0600);
  if (!probe) return ndfs::WrapError(probe.error(), "failed to create temp file");
  const std::string name = ndfs::os::JoinPath(path, probe->name);
  ndfs::Error writeErr = ndfs::os::WriteAll(
      probe->fd.Get(), ndfs::timeutil::FormatRfc3339(std::time(nullptr)), "write " + name);
  probe->fd.Reset();  // a failed close says nothing the write and the removal do not
  // The file goes even when the write failed, so no probe leaves a file behind.
  bool removed = ::unlinkat(dirFd.Get(), probe->name.c_str(), 0) == 0;
  int removeCode = errno;
  if (writeErr) return ndfs::WrapError(writeErr, "failed to write timestamp to temp file");
  if (!removed) {
    return ndfs::WrapError(ndfs::ErrnoError(removeCode, "remove " + name),
                           "failed to remove temp file");
  }
  return {};
}

ndfs::Error checkHang(Clock::time_point deadline, const std::string& path) {
  auto wait = awaitProbe("hang", path, deadline, [path] { return hangProbe(path); });
  if (wait.status == ProbeStatus::kTimedOut) {
    return ndfs::NewError("hang check timed out, directory may be hung");
  }
  if (wait.status == ProbeStatus::kNotStarted) return notStarted("hang", wait);
  return wait.value;
}

}  // namespace

DiskUsage GetDiskUsage(std::chrono::steady_clock::time_point deadline, const std::string& path,
                       ndfs::env::Env* env) {
  // The mount may stop answering between the hang check and this call (cached attributes
  // let the earlier stages pass): statfs gets the same bound as every other probe.
  ndfs::Error absErr;
  const std::string absolute = absolutePath(path, absErr);
  auto wait = AwaitProbe<DiskUsage>("health usage " + (absErr ? path : absolute), deadline,
                                    [path, env] {
                                      DiskUsage usage;
                                      struct statfs st;
                                      if (env->StatFs(path, st) != 0) {
                                        usage.err = ndfs::WrapError(ndfs::ErrnoError(errno),
                                                                    "statfs failed");
                                        return usage;
                                      }
                                      usage.used = static_cast<std::uint64_t>(st.f_bsize) *
                                                   (static_cast<std::uint64_t>(st.f_blocks) -
                                                    static_cast<std::uint64_t>(st.f_bfree));
                                      return usage;
                                    });
  if (wait.status == ProbeStatus::kTimedOut) {
    DiskUsage usage;
    usage.err = ndfs::NewError("statfs failed: no answer within the time limit");
    return usage;
  }
  if (wait.status == ProbeStatus::kNotStarted) {
    DiskUsage usage;
    usage.err = ndfs::NewError("statfs failed: " + wait.startError);
    return usage;
  }
  return wait.value;
}

HealthCheckResult CheckMountPointHealth(const std::string& dirPath,
                                        const HealthCheckOptions& config) {
  HealthCheckResult result;
  result.CheckedAt = std::chrono::system_clock::now();
  result.TargetPath = dirPath;

  auto fail = [&result](const char* type, const ndfs::Error& err) {
    result.IsHealthy = false;
    result.ErrorType = type;
    result.ErrorMsg = err.Text();
    result.Usage = 0;
    return result;
  };

  if (ndfs::Error err = checkmtabMount(Clock::now() + config.limit, dirPath, config.mtabPath)) {
    return fail("MTAB_CHECK_ERROR", err);
  }
  log::Infof("checking dir: {} mtab success", dirPath);

  if (ndfs::Error err = checkAccessibility(Clock::now() + config.limit, dirPath)) {
    return fail("ACCESSIBILITY_ERROR", err);
  }
  log::Infof("checking dir: {} accessibility success", dirPath);

  if (ndfs::Error err = checkHang(Clock::now() + config.limit, dirPath)) {
    return fail("HANG_CHECK_ERROR", err);
  }
  log::Infof("checking dir: {} hang success", dirPath);

  DiskUsage usage = GetDiskUsage(Clock::now() + config.limit, dirPath, config.env);
  if (usage.err) return fail("GET_DISK_USAGE_ERROR", usage.err);
  result.Usage = usage.used;
  return result;
}

}  // namespace ndfs::file
