/*
 * Handles the agent's commands. Each handler binds its request record, runs its argument checks in
 * a chain where each runs only if the earlier ones passed, and calls the active file system driver
 * only when all pass. finish() then turns the outcome into the reply's Success and Error. Host
 * paths are checked against the path policy built from dfsConfig, and the driver receives the path
 * CheckHostPath writes out, not the raw request value. Ping also echoes the configuration without
 * secrets and reports the mount point's health.
 */
#include "controllers/commands.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "config/config.h"
#include "controllers/bind.h"
#include "controllers/validate.h"
#include "drivers/driver.h"
#include "objects/messages.h"
#include "utils/metriccollector/agent_metrics.h"
#include "utils/file/health_check.h"
#include "utils/file/path_lock.h"
#include "utils/os/path.h"

namespace ndfs::controllers {
namespace {

using ndfs::objects::AgentRequest;

// A missing driver sets err and returns null, so callers' `if (auto* driver = ...)` skips the call
// and that error becomes the reply's.
ndfs::drivers::FileSystemDriver* activeDriver(ndfs::Error& err) {
  ndfs::drivers::FileSystemDriver* driver = ndfs::drivers::fsDriver.get();
  if (driver == nullptr) err = ndfs::NewError("no file system driver is set up");
  return driver;
}

// Fills the reply's common fields from the outcome of a command.
template <class Rsp>
Reply finish(std::unique_ptr<Rsp> rsp, const ndfs::Error& err) {
  // Success is exactly the absence of an error, and Error is empty on success.
  rsp->Success = !err;
  rsp->Error = err ? err.Text() : std::string();
  return rsp;
}

}  // namespace

// The health check runs before binding: an unhealthy mount returns "type,message" at once, and a
// bad body then goes unreported.
Reply Ping(const AgentRequest& request, const ndfs::file::HealthCheckOptions& check) {
  auto rsp = std::make_unique<ndfs::objects::PingRsp>();
  const auto& config = ndfs::config::dfsConfig;
  rsp->Config = ndfs::config::ConfigToJson(config, /*includeSecrets=*/false);

  const std::string dir =
      ndfs::os::JoinPath(config.Storage.Directory, config.Storage.Driver.MountPoint);
  const ndfs::file::HealthCheckResult health = ndfs::file::CheckMountPointHealth(dir, check);
  // The health metric is updated on every ping, whatever the request body holds.
  ndfs::metriccollector::SetMountHealthy(dir, health.ErrorMsg.empty());
  if (!health.ErrorMsg.empty()) {
    rsp->Success = false;
    rsp->Error = fmt::format("{},{}", health.ErrorType, health.ErrorMsg);
    return rsp;
  }
  // Set before binding, so a ping with a body that fails to bind still carries the usage.
  rsp->UsedCapacity = health.Usage;

  ndfs::objects::PingReq req;
  return finish(std::move(rsp), ShouldBindReq(request, req));
}

Reply Mount(const AgentRequest& request) {
  ndfs::objects::MountReq req;
  auto rsp = std::make_unique<ndfs::objects::MountRsp>();
  ndfs::Error err = ShouldBindReq(request, req);
  const PathPolicy policy = PolicyFromConfig(ndfs::config::dfsConfig);
  std::string mountPath;
  if (!err) err = CheckNotOption("mount_path", req.MountPath);
  // mountPath receives CheckHostPath's output, and that value is both the lock key and the
  // driver's argument.
  if (!err) err = CheckHostPath("mount_path", req.MountPath, HostPathUse::kMountPoint, policy,
                                 mountPath);
  if (!err) err = CheckVolumePath("sub_dir", req.SubDir);
  if (!err) {
    // A second mount of the same place waits here and then finds the first one's mount.
    ndfs::file::PathLock lock(mountPath);
    // The lock is held across the driver's Mount and released when this block ends.
    if (auto* driver = activeDriver(err)) err = driver->Mount(mountPath, req.SubDir, {});
  }
  return finish(std::move(rsp), err);
}

Reply SetQuota(const AgentRequest& request) {
  ndfs::objects::SetQuotaReq req;
  auto rsp = std::make_unique<ndfs::objects::SetQuotaRsp>();
  ndfs::Error err = ShouldBindReq(request, req);
  if (!err) err = CheckNotOption("mount_path", req.MountPath);
  // Only a volume-path check applies here, and the driver receives req.MountPath as sent.
  if (!err) err = CheckVolumePath("mount_path", req.MountPath);
  if (!err) {
    if (auto* driver = activeDriver(err)) err = driver->SetQuota(req.MountPath, req.Capacity);
  }
  return finish(std::move(rsp), err);
}

Reply Clone(const AgentRequest& request) {
  ndfs::objects::CloneReq req;
  auto rsp = std::make_unique<ndfs::objects::CloneRsp>();
  ndfs::Error err = ShouldBindReq(request, req);
  const PathPolicy policy = PolicyFromConfig(ndfs::config::dfsConfig);
  std::string srcPath, dstPath;
  if (!err) err = CheckNotOption("src_path", req.SrcPath);
  if (!err) err = CheckNotOption("dst_path", req.DstPath);
  // Both ends pass the same host-path check with kCloneEnd, and the driver gets the two output
  // paths.
  if (!err) err = CheckHostPath("src_path", req.SrcPath, HostPathUse::kCloneEnd, policy, srcPath);
  if (!err) err = CheckHostPath("dst_path", req.DstPath, HostPathUse::kCloneEnd, policy, dstPath);
  if (!err) {
    if (auto* driver = activeDriver(err)) err = driver->Clone(srcPath, dstPath);
  }
  return finish(std::move(rsp), err);
}

Reply SetupStorageMetadataBackup(const AgentRequest& request) {
  ndfs::objects::BackupReq req;
  auto rsp = std::make_unique<ndfs::objects::BackupRsp>();
  ndfs::Error err = ShouldBindReq(request, req);
  std::string path;
  if (!err) err = CheckNotOption("path", req.Path);
  if (!err) {
    err = CheckHostPath("path", req.Path, HostPathUse::kBackupTarget,
                        PolicyFromConfig(ndfs::config::dfsConfig), path);
  }
  if (!err) {
    if (auto* driver = activeDriver(err)) err = driver->BackupMetadata(path);
  }
  return finish(std::move(rsp), err);
}

// These handlers return a null Reply without binding the request or touching the driver.
Reply Connect(const AgentRequest&) { return nullptr; }
Reply ConnectStorage(const AgentRequest&) { return nullptr; }
Reply UMount(const AgentRequest&) { return nullptr; }
Reply RestoreStorageMetadata(const AgentRequest&) { return nullptr; }

}  // namespace ndfs::controllers
