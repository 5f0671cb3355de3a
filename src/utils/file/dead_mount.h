// Self-healing of mount points before a mount: a mount that the mount table lists but
// whose file system no longer answers (its FUSE daemon died: ENOTCONN; a stale NFS
// handle: ESTALE; EIO) is a dead mount. It is detached lazily, so the driver can mount
// again; a healthy mount is left alone, and one that does not answer at all (hung) is
// reported, never detached. Stateless apart from the shared probe table; safe from any
// thread. Callers serialise mounts of one path themselves (PathLock).
#pragma once

#include <chrono>
#include <string>

#include "utils/errors/error.h"
#include "utils/file/mount_table.h"

namespace ndfs::file {

// How long the mount point may take to answer its status query.
inline constexpr std::chrono::seconds kMountProbeLimit{10};

struct MountPointState {
  bool mounted = false;  // a live mount of the wanted type is there: nothing to do
  ndfs::Error err;       // the mount point cannot be mounted on (the caller must stop)
};

// Detaches the dead mounts listed at exactly `mountPath` (stacked ones one after the
// other), logging each, then tells whether a mount of a type beginning with `mountType`
// is there, as IsMounted does. Fails with "mount point PATH does not answer within N s"
// (nothing detached) or "failed to detach dead mount PATH: <reason>".
MountPointState PrepareMountPoint(const std::string& mountPath, const std::string& mountType,
                                  const std::string& mtabPath = kMtabPath,
                                  std::chrono::milliseconds limit = kMountProbeLimit);

}  // namespace ndfs::file
