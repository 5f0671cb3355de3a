#include "controllers/commands.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "config/config.h"
#include "controllers/bind.h"
#include "drivers/driver.h"
#include "objects/messages.h"
#include "utils/metriccollector/agent_metrics.h"
#include "utils/file/health_check.h"
#include "utils/file/path.h"

namespace ndfs::controllers {
namespace {

using ndfs::objects::AgentRequest;

// A text in double quotes with control characters and invalid UTF-8 bytes escaped,
// so that an error message shows exactly what was sent.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// These values become positional arguments of outside programs; one that begins
// with "-" would be read there as an option, so the command is refused.
ndfs::Error checkNotOption(std::string_view key, const std::string& value) {
  if (!value.starts_with('-')) return {};
  return ndfs::NewError(fmt::format("invalid {} {}: must not begin with \"-\"", key, quote(value)));
}

ndfs::drivers::FileSystemDriver* activeDriver(ndfs::Error& err) {
  ndfs::drivers::FileSystemDriver* driver = ndfs::drivers::fsDriver.get();
  if (driver == nullptr) err = ndfs::NewError("no file system driver is set up");
  return driver;
}

// Fills the reply's common fields from the outcome of a command.
template <class Rsp>
Reply finish(std::unique_ptr<Rsp> rsp, const ndfs::Error& err) {
  rsp->Success = !err;
  rsp->Error = err ? err.Text() : std::string();
  return rsp;
}

}  // namespace

Reply Ping(const AgentRequest& request) {
  auto rsp = std::make_unique<ndfs::objects::PingRsp>();
  const auto& config = ndfs::config::dfsConfig;
  rsp->Config = ndfs::config::ConfigToJson(config, /*includeSecrets=*/false);

  const std::string dir =
      ndfs::file::JoinPath(config.Storage.Directory, config.Storage.Driver.MountPoint);
  const ndfs::file::HealthCheckResult health = ndfs::file::CheckMountPointHealth(dir);
  ndfs::metriccollector::SetMountHealthy(dir, health.ErrorMsg.empty());
  if (!health.ErrorMsg.empty()) {
    rsp->Success = false;
    rsp->Error = fmt::format("{},{}", health.ErrorType, health.ErrorMsg);
    return rsp;
  }
  rsp->UsedCapacity = health.Usage;

  ndfs::objects::PingReq req;
  return finish(std::move(rsp), ShouldBindReq(request, req));
}

Reply Mount(const AgentRequest& request) {
  ndfs::objects::MountReq req;
  auto rsp = std::make_unique<ndfs::objects::MountRsp>();
  ndfs::Error err = ShouldBindReq(request, req);
  if (!err) err = checkNotOption("mount_path", req.MountPath);
  if (!err) {
    if (auto* driver = activeDriver(err)) err = driver->Mount(req.MountPath, req.SubDir);
  }
  return finish(std::move(rsp), err);
}

Reply SetQuota(const AgentRequest& request) {
  ndfs::objects::SetQuotaReq req;
  auto rsp = std::make_unique<ndfs::objects::SetQuotaRsp>();
  ndfs::Error err = ShouldBindReq(request, req);
  if (!err) err = checkNotOption("mount_path", req.MountPath);
  if (!err) {
    if (auto* driver = activeDriver(err)) err = driver->SetQuota(req.MountPath, req.Capacity);
  }
  return finish(std::move(rsp), err);
}

Reply Clone(const AgentRequest& request) {
  ndfs::objects::CloneReq req;
  auto rsp = std::make_unique<ndfs::objects::CloneRsp>();
  ndfs::Error err = ShouldBindReq(request, req);
  if (!err) err = checkNotOption("src_path", req.SrcPath);
  if (!err) err = checkNotOption("dst_path", req.DstPath);
  if (!err) {
    if (auto* driver = activeDriver(err)) err = driver->Clone(req.SrcPath, req.DstPath);
  }
  return finish(std::move(rsp), err);
}

Reply SetupStorageMetadataBackup(const AgentRequest& request) {
  ndfs::objects::BackupReq req;
  auto rsp = std::make_unique<ndfs::objects::BackupRsp>();
  ndfs::Error err = ShouldBindReq(request, req);
  if (!err) err = checkNotOption("path", req.Path);
  if (!err) {
    if (auto* driver = activeDriver(err)) err = driver->BackupMetadata(req.Path);
  }
  return finish(std::move(rsp), err);
}

Reply Connect(const AgentRequest&) { return nullptr; }
Reply ConnectStorage(const AgentRequest&) { return nullptr; }
Reply UMount(const AgentRequest&) { return nullptr; }
Reply RestoreStorageMetadata(const AgentRequest&) { return nullptr; }

}  // namespace ndfs::controllers
