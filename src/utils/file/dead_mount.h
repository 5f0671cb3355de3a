// Self-healing of mount points before a mount: a mount that the mount table lists but
// whose file system no longer answers (its FUSE daemon died: ENOTCONN; a stale NFS
// handle: ESTALE; EIO) is a dead mount. A dead mount of this agent's own volume is
// detached lazily, so the driver can mount again; a dead mount of anything else is left
// as it is and reported, a healthy mount is left alone, and one that does not answer at
// all (hung) is reported, never detached. Stateless apart from the shared probe table;
// safe from any thread. Callers serialise mounts of one path themselves (PathLock).
#pragma once

#include <chrono>
#include <string>

#include "utils/errors/error.h"
#include "utils/file/mount_table.h"

namespace ndfs::file {

// How long the mount point may take to answer its status query.
inline constexpr std::chrono::seconds kMountProbeLimit{10};

// The error of a dead mount that is not the agent's own.
inline constexpr const char* kForeignMountError = "mount point holds another file system";

// How the mount table lists a mount of the agent's own volume.
struct VolumeMount {
  std::string type;    // "fuse.juicefs", "nfs"
  std::string source;  // "JuiceFS:<volume name>"; the NFS export "host:/path"
};

enum class MountState {
  kNotMounted,  // the table lists no mount at the path
  kLive,        // the mount on top answers
  kDead,        // the mount on top answers with a dead mount's error
  kHung,        // the mount on top does not answer within the limit
  kNotProbed,   // no probe could run (too many are waiting for hung file systems)
};

struct MountProbe {
  MountState state = MountState::kNotMounted;
  std::string type;    // the mount on top as the table lists it (unless kNotMounted)
  std::string source;
  int code = 0;        // the dead mount's errno (kDead)
  std::string error;   // why no probe ran (kNotProbed)
};

// Looks at the mount on top at exactly `mountPath` (the last one the table lists there)
// and asks it for its status, waiting at most `limit`. Changes nothing; a probe that
// times out is left to end when the file system lets it.
MountProbe ProbeMountPoint(const std::string& mountPath, const std::string& mtabPath = kMtabPath,
                           std::chrono::milliseconds limit = kMountProbeLimit);

// Whether `probe` found a mount of `volume`: the same type and source (a trailing "/" of
// the source aside).
bool IsVolumeMount(const MountProbe& probe, const VolumeMount& volume);

struct MountPointState {
  bool mounted = false;  // a live mount of the wanted type is there: nothing to do
  int detached = 0;      // dead mounts of the volume detached on the way
  ndfs::Error err;       // the mount point cannot be mounted on (the caller must stop)
};

// Detaches the dead mounts of `volume` stacked at exactly `mountPath` (one after the
// other, top first), logging each, then tells whether a mount of a type beginning with
// `volume.type` is there, as IsMounted does. Fails, detaching nothing more, with
// "mount point PATH does not answer within N s" (hung), kForeignMountError (a dead mount
// of another volume or another file system is on top), or "failed to detach dead mount
// PATH: <reason>".
MountPointState PrepareMountPoint(const std::string& mountPath, const VolumeMount& volume,
                                  const std::string& mtabPath = kMtabPath,
                                  std::chrono::milliseconds limit = kMountProbeLimit);

// Where a mount at the absolute `mountPath` lies: its parent directory resolved as
// ResolvePath does (links followed), its last element kept, so the mount itself (dead or
// hung, maybe) is never asked. The place a command resolving `mountPath` would name; the
// cleaned `mountPath` when the parent cannot be resolved.
std::string MountPointPlace(const std::string& mountPath);

}  // namespace ndfs::file
