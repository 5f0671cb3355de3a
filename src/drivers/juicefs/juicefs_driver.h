// The JuiceFS back end: sets up the Redis metadata service, formats and mounts the
// volume and serves quota, clone and metadata backup through the juicefs program.
// `Metadata` is set by Init and read-only afterwards; operations may run concurrently.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "drivers/driver.h"
#include "drivers/juicefs/metadata_drivers/redis_driver.h"
#include "utils/env/env.h"
#include "utils/errors/result.h"

namespace ndfs::drivers::juicefs {

// What the driver's operations and its Redis set-up need from the configuration, copied
// when it is made.
struct JuiceFsSettings {
  ndfs::config::Backend backend;
  std::string metricsAddr;       // juicefs --metrics; "" for the program's default port
  std::string storageDirectory;  // holds the start-up mount point and the cache
  std::string mountPoint;        // the start-up mount, below storageDirectory
  std::string backupMeta;        // juicefs --backup-meta for the start-up mount
  metadata::RedisSettings redis;  // the metadata service that Init sets up
  ndfs::env::Env* env = ndfs::env::Env::Default();  // sleeps between forced unmounts
};

JuiceFsSettings JuiceFsSettingsFrom(const ndfs::config::Configuration& config);

class JuiceFsDriver : public FileSystemDriver {
 public:
  explicit JuiceFsDriver(JuiceFsSettings settings);

  ndfs::Error Init() override;
  ndfs::Error ConnectStorage(const std::string& fsName) override;
  // Under systemd (ndfs::systemd::Booted) juicefs runs through systemd-run in the
  // transient scope "ndfs-mount-<escaped path>.scope" (ndfs::systemd::MountInScope), so
  // its mount daemon is not part of the agent's own unit; elsewhere it runs directly.
  // Same juicefs arguments either way.
  ndfs::Error Mount(const std::string& mountPath, const std::string& subDir,
                    const std::vector<std::string>& params) override;
  std::string StartupMountPath() const override { return startupPlace_; }
  ndfs::Error Umount(const std::string& mountPath) override;
  ndfs::Error SetQuota(const std::string& path, const std::string& capacity) override;
  ndfs::Error Clone(const std::string& srcPath, const std::string& dstPath) override;
  ndfs::Error BackupMetadata(const std::string& path) override;
  ndfs::Error RestoreMetadata(const std::string& metaPath) override;
  ndfs::Error DumpMetadata(const std::string& dstPath, const std::vector<std::string>& args);

  std::string Metadata;  // the metadata URL, without its password

 private:
  // Writes `juicefs dump` with `options` to the file `path`, whose directory must be
  // trusted: a new 0600 file renamed into place once complete.
  ndfs::Error dumpTo(const std::string& path, const std::vector<std::string>& options);

  // Handed to every juicefs run as META_PASSWORD, never as an argument. Set with
  // Metadata by Init and read-only afterwards.
  std::string metaPassword_;
  const JuiceFsSettings settings_;
  // The start-up mount point as configured and where it lies (they differ when the
  // storage directory's path holds a link).
  const std::string startupPath_;
  const std::string startupPlace_;
  friend class JuiceFsDriverTestPeer;
};

// The start-up sequence with `settings`: Init, ConnectStorage("nbjuicefs") (a failure is
// thrown as ndfs::Abort), then the start-up Mount (which adds its options: the cache
// directory "<storage directory>/ndfs-cache" and --backup-meta). Returns the driver, or
// the Init or Mount error.
ndfs::Result<std::unique_ptr<JuiceFsDriver>> NewJuiceFsDriver(JuiceFsSettings settings);

}  // namespace ndfs::drivers::juicefs
