// FUSE mounts without a server, for tests of dead mounts: cheap, and listed in the mount
// table under any source and type; and a count of the mounts at a path. Call inside a
// private mount namespace. Tests only.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "utils/cmd/cmd.h"

namespace ndfs::testing {

// How many mounts the kernel's table lists at exactly `path` (stacked ones count each).
inline int MountCount(const std::string& path) {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, rest;
  int count = 0;
  while (mounts >> device >> point && std::getline(mounts, rest)) count += point == path;
  return count;
}

// Mounts a FUSE file system at `path` that the mount table lists with `source` and
// `type` ("fuse.<name>") and whose server is gone from the start: the device is closed
// right after the mount, so the mount answers ENOTCONN as one whose daemon was killed.
// Cheap enough to make by the hundred. Returns "" or why it failed.
inline std::string MountDeadFuse(const std::string& path, const std::string& source,
                                 const std::string& type) {
  if (::access("/dev/fuse", F_OK) != 0) ndfs::cmd::GetCmdOutput("modprobe", {"fuse"});
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("open /dev/fuse: ") + std::strerror(errno);
  const std::string options =
      "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
  const int rc = ::mount(source.c_str(), path.c_str(), type.c_str(), MS_NOSUID | MS_NODEV,
                         options.c_str());
  const int err = errno;
  ::close(fd);
  return rc == 0 ? "" : std::string("mount: ") + std::strerror(err);
}

}  // namespace ndfs::testing
