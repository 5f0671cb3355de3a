#include "utils/file/dead_mount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <string_view>

#include "utils/file/mtab_reader.h"
#include "utils/file/probe.h"
#include "utils/file/resolve_path.h"
#include "utils/log/log.h"
#include "utils/strings/escape.h"
#include "utils/os/path.h"

namespace ndfs::file {
namespace {

// Bounds the detach rounds: each removes one mount stacked on the path.
constexpr int kMaxStackedMounts = 16;

// Fills the type and source of the last mount the table lists at exactly `path`: the one
// on top, since the kernel lists mounts in the order they were made. False when none.
bool topMount(const std::string& path, const std::string& mtabPath, MountProbe& out) {
  MtabReader reader;
  if (reader.Open(mtabPath)) return false;
  const std::string want = ndfs::os::CleanPath(path);
  bool found = false;
  std::string line;
  while (reader.Next(line)) {
    std::vector<std::string> fields = SplitFields(line);
    if (fields.size() < 3 || ndfs::os::CleanPath(DecodeMtabField(fields[1])) != want) continue;
    out.source = DecodeMtabField(fields[0]);
    out.type = DecodeMtabField(fields[2]);
    found = true;
  }
  return found;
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

std::string_view withoutTrailingSlashes(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

MountProbe ProbeMountPoint(const std::string& mountPath, const std::string& mtabPath,
                           std::chrono::milliseconds limit) {
  MountProbe probe;
  if (!topMount(mountPath, mtabPath, probe)) return probe;
  // One key per path: PrepareMountPoint asks again right after each detach, which works
  // because a finished probe never hands its outcome to a later caller.
  auto wait = AwaitProbe<int>("mount point " + mountPath, std::chrono::steady_clock::now() + limit,
                              [mountPath] { return probeErrno(mountPath); });
  switch (wait.status) {
    case ProbeStatus::kTimedOut:
      probe.state = MountState::kHung;
      break;
    case ProbeStatus::kNotStarted:
      probe.state = MountState::kNotProbed;
      probe.error = wait.startError;
      break;
    case ProbeStatus::kFinished:
      probe.state = isDead(wait.value) ? MountState::kDead : MountState::kLive;
      probe.code = wait.value;
      break;
  }
  return probe;
}

bool IsVolumeMount(const MountProbe& probe, const VolumeMount& volume) {
  return probe.type == volume.type &&
         withoutTrailingSlashes(probe.source) == withoutTrailingSlashes(volume.source);
}

MountPointState PrepareMountPoint(const std::string& mountPath, const VolumeMount& volume,
                                  const std::string& mtabPath, std::chrono::milliseconds limit) {
  MountPointState state;
  for (int round = 0; round < kMaxStackedMounts; ++round) {
    const MountProbe probe = ProbeMountPoint(mountPath, mtabPath, limit);
    if (probe.state == MountState::kHung) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      log::Warnf("mount point {} does not answer within {} s; left as it is", mountPath, seconds);
      state.err = ndfs::NewError(
          fmt::format("mount point {} does not answer within {} s", mountPath, seconds));
      return state;
    }
    if (probe.state == MountState::kNotProbed) {
      state.err = ndfs::NewError("failed to probe mount point " + mountPath + ": " + probe.error);
      return state;
    }
    if (probe.state != MountState::kDead) break;
    // Whoever mounted something else here (another volume, another user's FUSE file
    // system) may still want it, dead or not: only the agent's own mounts are its to undo.
    if (!IsVolumeMount(probe, volume)) {
      log::Warnf("mount point {} is dead ({}) and holds another file system ({} from {}); left "
                 "as it is",
                 mountPath, ndfs::ErrnoText(probe.code), ndfs::strings::Escaped(probe.type),
                 ndfs::strings::Escaped(probe.source));
      state.err = ndfs::NewError(kForeignMountError);
      return state;
    }
    log::Warnf("mount point {} is dead ({}); detaching it", mountPath, ndfs::ErrnoText(probe.code));
    if (::umount2(mountPath.c_str(), MNT_DETACH) != 0) {
      state.err = ndfs::WrapError(ndfs::ErrnoError(errno),
                                  "failed to detach dead mount " + mountPath);
      log::Errorf("{}", state.err);
      return state;
    }
    ++state.detached;
    log::Infof("detached dead mount {}; it will be mounted again", mountPath);
  }
  const ndfs::Result<bool> found = IsMounted(mountPath, volume.type, mtabPath);
  state.mounted = found.ok() && *found;
  return state;
}

std::string MountPointPlace(const std::string& mountPath) {
  const std::string clean = ndfs::os::CleanPath(mountPath);
  const std::size_t slash = clean.rfind('/');
  if (clean.empty() || clean.front() != '/' || slash == 0) return clean;
  const ResolvedPath parent = ResolvePath(clean.substr(0, slash));
  if (parent.err) return clean;
  return ndfs::os::JoinPath(parent.path, clean.substr(slash + 1));
}

}  // namespace ndfs::file
