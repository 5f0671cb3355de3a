// The NFS back end: mounts one configured NFS version 3 export through the system's
// mount program. Stateless; operations may run concurrently.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "config/config.h"
#include "drivers/driver.h"
#include "utils/env/env.h"
#include "utils/errors/result.h"

namespace ndfs::drivers::nfs {

// What the driver needs from the configuration, copied when it is made.
struct NfsSettings {
  std::string endpoint;       // the export, "host:/path", one argument to mount
  std::string rootDirectory;  // the start-up mount goes to <rootDirectory>/bentoml
  ndfs::env::Env* env = ndfs::env::Env::Default();  // sleeps between unmount attempts
};

NfsSettings NfsSettingsFrom(const ndfs::config::Configuration& config);

class NfsDriver : public FileSystemDriver {
 public:
  explicit NfsDriver(NfsSettings settings);

  ndfs::Error Init() override;
  ndfs::Error ConnectStorage(const std::string& fsName) override;
  ndfs::Error Mount(const std::string& mountPath, const std::string& subDir,
                    const std::vector<std::string>& params) override;
  std::string StartupMountPath() const override { return startupPlace_; }
  ndfs::Error Umount(const std::string& mountPath) override;
  ndfs::Error SetQuota(const std::string& path, const std::string& capacity) override;
  ndfs::Error Clone(const std::string& srcPath, const std::string& dstPath) override;
  ndfs::Error BackupMetadata(const std::string& path) override;
  ndfs::Error RestoreMetadata(const std::string& metaPath) override;
  // Unmounts the start-up mount; nothing in the agent calls it.
  ndfs::Error DisConnectStorage();

  std::string Metadata;  // never filled by this driver

 private:
  std::string startupMountPath() const;

  const NfsSettings settings_;
  const std::string startupPlace_;  // where the start-up mount lies (MountPointPlace)
};

// Creates the driver with `settings` and connects the storage; a failed connection is
// thrown as ndfs::Abort, as for JuiceFS, so the result always holds the driver.
ndfs::Result<std::unique_ptr<NfsDriver>> NewNfsDriver(NfsSettings settings);

}  // namespace ndfs::drivers::nfs
