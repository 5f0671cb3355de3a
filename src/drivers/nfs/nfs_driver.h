// The NFS back end: mounts one configured NFS version 3 export through the system's
// mount program. Stateless; operations may run concurrently.
#pragma once

#include <memory>

#include "drivers/driver.h"

namespace ndfs::drivers::nfs {

class NfsDriver : public FileSystemDriver {
 public:
  ndfs::Error Init() override;
  ndfs::Error ConnectStorage(const std::string& fsName) override;
  ndfs::Error Mount(const std::string& mountPath, const std::string& subDir,
                    const std::vector<std::string>& params = {}) override;
  ndfs::Error Umount(const std::string& mountPath) override;
  ndfs::Error SetQuota(const std::string& path, const std::string& capacity) override;
  ndfs::Error Clone(const std::string& srcPath, const std::string& dstPath) override;
  ndfs::Error BackupMetadata(const std::string& path) override;
  ndfs::Error RestoreMetadata(const std::string& metaPath) override;
  // Unmounts the start-up mount; nothing in the agent calls it.
  ndfs::Error DisConnectStorage();

  std::string Metadata;  // never filled by this driver
};

// Creates the driver and connects the storage; a failure is thrown as ndfs::Abort.
std::unique_ptr<NfsDriver> NewNfsDriver();

}  // namespace ndfs::drivers::nfs
