// The file-system driver interface and the choice of back end. Exactly one driver is
// active per process (`fsDriver`), set once by InitFileSystemDriver on the start-up
// thread and read without locks afterwards. Operations may run concurrently; drivers
// keep no mutable state after start-up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utils/errors/error.h"

namespace ndfs::drivers {

class FileSystemDriver {
 public:
  virtual ~FileSystemDriver() = default;
  virtual ndfs::Error Init() = 0;
  virtual ndfs::Error ConnectStorage(const std::string& fsName) = 0;
  virtual ndfs::Error Mount(const std::string& mountPath, const std::string& subDir,
                            const std::vector<std::string>& params = {}) = 0;
  virtual ndfs::Error Umount(const std::string& mountPath) = 0;
  virtual ndfs::Error SetQuota(const std::string& path, const std::string& capacity) = 0;
  virtual ndfs::Error Clone(const std::string& srcPath, const std::string& dstPath) = 0;
  virtual ndfs::Error BackupMetadata(const std::string& path) = 0;
  virtual ndfs::Error RestoreMetadata(const std::string& metaPath) = 0;
};

inline constexpr const char* kDefaultJuiceFsName = "nbjuicefs";
inline constexpr const char* kDefaultNfsName = "nbnfs";

// The process-wide active driver; null until InitFileSystemDriver succeeded.
extern std::unique_ptr<FileSystemDriver> fsDriver;

// Chooses the back end from `fsType` ("nfs" or "juicefs", exact) and sets fsDriver.
// Returns "unsupported file system type" (an Err) for any other text, or the JuiceFS
// start-up error. A failed storage connection is thrown as ndfs::Abort.
ndfs::Error InitFileSystemDriver(const std::string& fsType);


}  // namespace ndfs::drivers
