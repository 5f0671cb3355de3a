/*
 * Mounts one NFS export via the mount program. The constructor fixes the start-up path,
 * <rootDirectory>/bentoml. ConnectStorage mounts the export there and ignores the file-system
 * name. Mount skips the work when the export is already mounted there, and otherwise creates the
 * directory and mounts. Umount makes repeated forced unmount attempts. Quota, clone and metadata
 * backup are no-ops that report success.
 */
#include "drivers/nfs/nfs_driver.h"

#include <sys/mount.h>

#include <cerrno>

#include "config/config.h"
#include "utils/cmd/cmd.h"
#include "utils/file/dead_mount.h"
#include "utils/file/mount_table.h"
#include "utils/log/log.h"
#include "utils/metriccollector/agent_metrics.h"
#include "utils/os/path.h"
#include "utils/retry/retry.h"
#include "utils/strings/escape.h"

namespace ndfs::drivers::nfs {
namespace {

// NFS version 3 over TCP without locking, with 1 MiB read and write sizes.
constexpr const char* kMountOptions =
    "vers=3,tcp,async,nolock,mountproto=tcp,rsize=1048576,wsize=1048576";
constexpr const char* kNfsType = "nfs";
constexpr const char* kStartupSubDir = "bentoml";
constexpr int kUmountAttempts = 3;

}  // namespace

NfsSettings NfsSettingsFrom(const ndfs::config::Configuration& config) {
  return {config.Storage.Backend.Endpoint, config.GetRootDirectory()};
}

// StartupMountPath returns this MountPointPlace form, while the internal mount and unmount use the
// plain joined path.
NfsDriver::NfsDriver(NfsSettings settings)
    : settings_(std::move(settings)),
      startupPlace_(ndfs::file::MountPointPlace(
          ndfs::os::JoinPath(settings_.rootDirectory, kStartupSubDir))) {}

std::string NfsDriver::startupMountPath() const {
  return ndfs::os::JoinPath(settings_.rootDirectory, kStartupSubDir);
}

ndfs::Error NfsDriver::Init() { return {}; }

ndfs::Error NfsDriver::ConnectStorage(const std::string& /*fsName*/) {
  return Mount(startupMountPath(), "", {});
}

ndfs::Error NfsDriver::Mount(const std::string& mountPath, const std::string& /*subDir*/,
                             const std::vector<std::string>& /*params*/) {
  // A failed lookup counts as not mounted: mounting again is the safe side. A dead mount
  // in the way is detached first.
  // The kernel lists the export as it was named to mount.
  ndfs::file::MountPointState existing =
      ndfs::file::PrepareMountPoint(mountPath, {kNfsType, settings_.endpoint});
  if (existing.err) return existing.err;
  // An existing mount is kept as it is; `subDir` and `params` are never used.
  if (existing.mounted) return {};
  if (auto err = ndfs::file::CreateDirIfNotExist(mountPath)) return err;
  // The endpoint and the path stay single arguments whatever blanks or shell
  // characters they hold: no shell is involved.
  ndfs::Error err =
      ndfs::cmd::GetCmdOutput(
          "mount", {"-t", kNfsType, "-o", kMountOptions, settings_.endpoint, mountPath})
          .err;
  // A heal is counted only when a dead mount was detached and the new mount succeeded.
  if (!err && existing.detached > 0) ndfs::metriccollector::CountMountHeal();
  return err;
}

ndfs::Error NfsDriver::Umount(const std::string& mountPath) {
  const ndfs::Error err = ndfs::retry::RetryNoCheck(
      [&mountPath]() -> ndfs::Error {
        // Each attempt takes errno from its own forced unmount; settings_.env sleeps between the
        // attempts.
        if (::umount2(mountPath.c_str(), MNT_FORCE) != 0) return ndfs::ErrnoError(errno);
        return {};
      },
      kUmountAttempts, settings_.env);
  if (err) {
    ndfs::log::Errorf("unmount nfs: {} failed, error: {}", ndfs::strings::Escaped(mountPath),
                      ndfs::strings::Escaped(err.Text()));
    return err;
  }
  ndfs::log::Infof("unmount nfs: {} success", ndfs::strings::Escaped(mountPath));
  return {};
}

// These accept any arguments and always succeed.
ndfs::Error NfsDriver::SetQuota(const std::string&, const std::string&) { return {}; }
ndfs::Error NfsDriver::Clone(const std::string&, const std::string&) { return {}; }
ndfs::Error NfsDriver::BackupMetadata(const std::string&) { return {}; }
ndfs::Error NfsDriver::RestoreMetadata(const std::string&) { return {}; }

ndfs::Error NfsDriver::DisConnectStorage() { return Umount(startupMountPath()); }

ndfs::Result<std::unique_ptr<NfsDriver>> NewNfsDriver(NfsSettings settings) {
  auto driver = std::make_unique<NfsDriver>(std::move(settings));
  // A failed connection throws, so the returned Result always holds a driver.
  if (auto err = driver->ConnectStorage(kDefaultNfsName)) throw ndfs::Abort(err);
  return driver;
}

}  // namespace ndfs::drivers::nfs
