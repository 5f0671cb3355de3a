// The file-system driver interface and the choice of back end. Exactly one driver is
// active per process (`fsDriver`), set once by InitFileSystemDriver on the start-up
// thread and read without locks afterwards. A driver receives its settings when it is
// made and keeps no mutable state after start-up, so every operation below may run on
// several threads at once; two operations on the same path are not ordered by the
// driver (callers hold their own per-path locks).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utils/errors/error.h"

namespace ndfs::drivers {

class FileSystemDriver {
 public:
  virtual ~FileSystemDriver() = default;

  // Prepares the back end's services (JuiceFS: the Redis metadata service, its
  // exporters and the metrics collector). Start-up thread only, before any other
  // operation. Blocks on package installation and service start. Returns the set-up
  // error; the driver is unusable after one.
  virtual ndfs::Error Init() = 0;

  // Creates or attaches the volume `fsName` (JuiceFS: `juicefs format`; NFS: mounts the
  // export at its start-up place). Blocks on the back end's program and the network.
  // Returns the program's or the mount's error.
  virtual ndfs::Error ConnectStorage(const std::string& fsName) = 0;

  // Mounts the volume (or its `subDir`, where the back end knows sub-directories) at
  // `mountPath`, creating the directory with its parents (CreateDirIfNotExist: only on a
  // trusted path). Succeeds at once without running anything when the mount table lists
  // a mount of this back end there. A dead mount of this volume there is detached first
  // (and counted as healed once mounted again); a dead mount of anything else fails the
  // call ("mount point holds another file system"). At StartupMountPath() the start-up
  // options come first. `params` are extra program options (JuiceFS only; pass {} for
  // none). Blocks on the mount table, the mount program and the network. Returns a
  // directory, mount-table or program error ("exit status N").
  virtual ndfs::Error Mount(const std::string& mountPath, const std::string& subDir,
                            const std::vector<std::string>& params) = 0;

  // Where the start-up mount lies, as a command resolves its path (MountPointPlace).
  virtual std::string StartupMountPath() const = 0;

  // Unmounts `mountPath`: gently first where the back end can, then forced, retried with
  // pauses. Blocks on the unmount and the retry pauses (seconds). Returns the last error.
  virtual ndfs::Error Umount(const std::string& mountPath) = 0;

  // Sets the quota of the directory `path` to `capacity`, both passed to the back end's
  // program as they are. Blocks on that program. NFS: does nothing, succeeds.
  virtual ndfs::Error SetQuota(const std::string& path, const std::string& capacity) = 0;

  // Copies `srcPath` to `dstPath` inside the volume without copying data where the back
  // end can. Blocks on the back end's program. NFS: does nothing, succeeds.
  virtual ndfs::Error Clone(const std::string& srcPath, const std::string& dstPath) = 0;

  // Writes the volume's metadata to the file `path` / loads it from `metaPath`. Block on
  // the back end's program and the metadata service. NFS: do nothing, succeed. JuiceFS
  // writes the backup itself: a new 0600 file in the trusted directory of `path`, renamed
  // onto it once complete; the program never sees the path.
  virtual ndfs::Error BackupMetadata(const std::string& path) = 0;
  virtual ndfs::Error RestoreMetadata(const std::string& metaPath) = 0;
};

inline constexpr const char* kDefaultJuiceFsName = "nbjuicefs";
inline constexpr const char* kDefaultNfsName = "nbnfs";

// The process-wide active driver; null until InitFileSystemDriver succeeded.
extern std::unique_ptr<FileSystemDriver> fsDriver;

// Chooses the back end from `fsType` ("nfs" or "juicefs", exact), makes it from the
// process configuration and sets fsDriver. Returns "unsupported file system type" (an
// Err) for any other text, or the back end's start-up error. A failed storage
// connection is thrown as ndfs::Abort.
ndfs::Error InitFileSystemDriver(const std::string& fsType);

}  // namespace ndfs::drivers
