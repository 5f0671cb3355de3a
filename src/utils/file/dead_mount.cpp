#include "utils/file/dead_mount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>

#include "utils/file/mtab_reader.h"
#include "utils/file/probe.h"
#include "utils/log/log.h"
#include "utils/os/path.h"

namespace ndfs::file {
namespace {

// Bounds the detach rounds: each removes one mount stacked on the path.
constexpr int kMaxStackedMounts = 16;

// Whether the table lists any mount at exactly `path`, whatever its type.
bool listed(const std::string& path, const std::string& mtabPath) {
  MtabReader reader;
  if (reader.Open(mtabPath)) return false;
  const std::string want = ndfs::os::CleanPath(path);
  std::string line;
  while (reader.Next(line)) {
    std::vector<std::string> fields = SplitFields(line);
    if (fields.size() >= 2 && ndfs::os::CleanPath(DecodeMtabField(fields[1])) == want) return true;
  }
  return false;
}

// The status query may be answered from the kernel's attribute cache for a while after a
// FUSE server died; the file-system statistics are always asked of the server.
int probeErrno(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return errno;
  return 0;
}

bool isDead(int code) { return code == ENOTCONN || code == ESTALE || code == EIO; }

}  // namespace

MountPointState PrepareMountPoint(const std::string& mountPath, const std::string& mountType,
                                  const std::string& mtabPath, std::chrono::milliseconds limit) {
  MountPointState state;
  for (int round = 0; round < kMaxStackedMounts && listed(mountPath, mtabPath); ++round) {
    auto wait = AwaitProbe<int>("mount point " + mountPath,
                                std::chrono::steady_clock::now() + limit,
                                [mountPath] { return probeErrno(mountPath); });
    if (wait.status == ProbeStatus::kTimedOut) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      log::Warnf("mount point {} does not answer within {} s; left as it is", mountPath, seconds);
      state.err = ndfs::NewError(
          fmt::format("mount point {} does not answer within {} s", mountPath, seconds));
      return state;
    }
    if (wait.status == ProbeStatus::kNotStarted) {
      state.err =
          ndfs::NewError("failed to probe mount point " + mountPath + ": " + wait.startError);
      return state;
    }
    if (!isDead(wait.value)) break;
    log::Warnf("mount point {} is dead ({}); detaching it", mountPath, ndfs::ErrnoText(wait.value));
    if (::umount2(mountPath.c_str(), MNT_DETACH) != 0) {
      state.err = ndfs::WrapError(ndfs::ErrnoError(errno),
                                  "failed to detach dead mount " + mountPath);
      log::Errorf("{}", state.err);
      return state;
    }
    log::Infof("detached dead mount {}; it will be mounted again", mountPath);
  }
  const ndfs::Result<bool> found = IsMounted(mountPath, mountType, mtabPath);
  state.mounted = found.ok() && *found;
  return state;
}

}  // namespace ndfs::file
