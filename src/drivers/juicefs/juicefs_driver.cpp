#include "drivers/juicefs/juicefs_driver.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "drivers/juicefs/metadata_drivers/redis_driver.h"
#include "utils/cmd/cmd.h"
#include "utils/errors/err.h"
#include "utils/file/dead_mount.h"
#include "utils/file/gzip_copy.h"
#include "utils/file/mount_table.h"
#include "utils/file/replace_file.h"
#include "utils/file/trusted_path.h"
#include "utils/log/log.h"
#include "utils/metriccollector/agent_metrics.h"
#include "utils/os/path.h"
#include "utils/retry/retry.h"
#include "utils/strings/escape.h"
#include "utils/strings/mask.h"
#include "utils/systemd/units.h"

namespace ndfs::drivers::juicefs {
namespace {

constexpr const char* kJuiceFsProgram = "/usr/local/bin/juicefs";
constexpr const char* kMountType = "fuse.juicefs";
constexpr const char* kDefaultMetricsAddr = "0.0.0.0:9567";
constexpr const char* kCacheDirName = "ndfs-cache";
// The part of a failed run's output that its log line carries.
constexpr std::size_t kMaxLoggedOutput = 512;
// How the mount table lists the volume's mounts: the program names its source after the
// volume.
const ndfs::file::VolumeMount kVolumeMount{kMountType,
                                           std::string("JuiceFS:") + kDefaultJuiceFsName};
using EnvList = std::vector<std::pair<std::string, std::string>>;
// What a mount daemon talks to: the network (object store, remote Redis) and, on a Redis
// host, the local Redis server (Debian's unit and RHEL's). Under systemd they stay up
// until the volume is unmounted at shutdown.
const std::vector<std::string> kMountNeeds = {"network-online.target", "redis-server.service",
                                              "redis.service"};

// Secrets reach the program through its environment only (any local user can read a
// process's argument list); they are still masked in case the program echoes them.
ndfs::cmd::CmdOptions juiceOptions(const std::string& secretKey, const std::string& metaPassword,
                                   const EnvList& extraEnv) {
  ndfs::cmd::CmdOptions options;
  for (const auto& secret : {secretKey, metaPassword}) {
    if (!secret.empty()) options.secrets.push_back(secret);
  }
  if (!metaPassword.empty()) options.env.emplace_back("META_PASSWORD", metaPassword);
  options.env.insert(options.env.end(), extraEnv.begin(), extraEnv.end());
  return options;
}

// With `stdoutFd` set, the program's standard output goes there instead of memory.
ndfs::Error runJuiceCmd(const std::vector<std::string>& args, const std::string& secretKey,
                        const std::string& metaPassword, const EnvList& extraEnv = {},
                        int stdoutFd = -1, const std::string& program = kJuiceFsProgram) {
  auto options = juiceOptions(secretKey, metaPassword, extraEnv);
  options.stdoutFd = stdoutFd;
  auto out = ndfs::cmd::GetCmdOutput(program, args, options);
  if (out.err) {
    // One line that says why: the end of what the program wrote (its reason comes last),
    // with the thread's task id as a field (ndfs::log::TaskScope).
    ndfs::log::Errorf(
        "run juicefs cmd failed, error: {} {}",
        ndfs::strings::OneLine(ndfs::strings::MaskSecrets(out.stderr_, options.secrets),
                               kMaxLoggedOutput),
        ndfs::strings::Escaped(ndfs::strings::MaskSecrets(out.err.Text(), options.secrets)));
  }
  return out.err;
}

// The S3 keys, as the environment that `juicefs format` reads them from; other back ends
// pass none even when keys are configured.
ndfs::Error validBackendParams(const ndfs::config::Backend& backend, EnvList& keyEnv) {
  if (backend.Type != "s3") return {};
  if (backend.AccessKey.empty() || backend.SecretKey.empty()) {
    return ndfs::errors::Errorf(ndfs::Error(), "s3 accessKey or secretKey is empty");
  }
  keyEnv = {{"ACCESS_KEY", backend.AccessKey}, {"SECRET_KEY", backend.SecretKey}};
  return {};
}

// `juicefs format` takes keys from its environment only when it creates a volume; an
// existing volume keeps the keys it was formatted with, and `juicefs config` reads new
// ones from its command line only. So a changed access key is caught here, before the
// format, and start-up stops with the one command that applies it. The stored secret
// key is never shown, so a change of the secret alone cannot be seen here: the format's
// storage test then fails with the object store's refusal.
ndfs::Error checkStoredAccessKey(const ndfs::config::Backend& backend, const std::string& metadata,
                                 const std::string& metaPassword) {
  auto out = ndfs::cmd::GetCmdOutput(kJuiceFsProgram, {"config", metadata},
                                     juiceOptions(backend.SecretKey, metaPassword, {}));
  // Not formatted yet, or the metadata service is unreachable: the format decides.
  if (out.err) return {};
  auto settings = nlohmann::json::parse(out.stdout_, nullptr, false);
  if (!settings.is_object()) return {};
  auto found = settings.find("AccessKey");
  std::string stored;
  if (found != settings.end() && found->is_string()) stored = found->get<std::string>();
  const std::string& configured = backend.AccessKey;
  if (stored == configured) return {};
  auto quoted = [](const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return ndfs::NewError(fmt::format(
      "the volume's stored access key {} differs from storage.backend.accessKey {}; juicefs "
      "keeps an existing volume's keys, so apply the new ones once by hand: "
      "META_PASSWORD=<metadata password> {} config {} --access-key <new access key> "
      "--secret-key <new secret key>",
      quoted(stored), quoted(configured), kJuiceFsProgram, metadata));
}

ndfs::Error forceUnmount(const std::string& mountPath) {
  if (umount2(mountPath.c_str(), MNT_FORCE) != 0)
    return ndfs::ErrnoError(errno, "umount " + mountPath);
  return {};
}

}  // namespace

JuiceFsDriver::JuiceFsDriver(JuiceFsSettings settings)
    : settings_(std::move(settings)),
      startupPath_(ndfs::os::JoinPath(settings_.storageDirectory, settings_.mountPoint)),
      startupPlace_(ndfs::file::MountPointPlace(startupPath_)) {}

ndfs::Error JuiceFsDriver::Init() {
  metadata::MetadataEndpoint endpoint;
  auto driver = metadata::NewRedisDriver(settings_.redis);
  ndfs::Error err = driver.Setup(endpoint);
  if (err) {
    ndfs::log::Errorf("redis setup failed, {}", err);
  } else {
    ndfs::log::Infof("redis setup success");
  }
  // The URL holds no password, so it can be logged as it is.
  ndfs::log::Infof("get metadata url: {}", endpoint.url);
  if (err) return err;
  Metadata = endpoint.url;
  metaPassword_ = endpoint.password;
  return {};
}

ndfs::Error JuiceFsDriver::ConnectStorage(const std::string& fsName) {
  const auto& backend = settings_.backend;
  EnvList keyEnv;
  if (auto err = validBackendParams(backend, keyEnv)) return err;
  if (!keyEnv.empty()) {
    if (auto err = checkStoredAccessKey(backend, Metadata, metaPassword_)) return err;
  }
  return runJuiceCmd({"format", "--storage", backend.Type, "--bucket", backend.Endpoint, Metadata,
                      fsName, "--trash-days=0"},
                     backend.SecretKey, metaPassword_, keyEnv);
}

ndfs::Error JuiceFsDriver::Mount(const std::string& mountPath, const std::string& subDir,
                                 const std::vector<std::string>& params) {
  // A failed lookup counts as not mounted: mounting again is the way forward. A dead
  // mount in the way (its juicefs process gone) is detached first.
  ndfs::file::MountPointState existing = ndfs::file::PrepareMountPoint(mountPath, kVolumeMount);
  if (existing.err) return existing.err;
  if (existing.mounted) return {};
  if (auto err = ndfs::file::CreateDirIfNotExist(mountPath)) return err;
  std::vector<std::string> args = {"mount", Metadata, mountPath, "-d"};
  if (!subDir.empty()) args.insert(args.end(), {"--subdir", subDir});
  const std::string& metricsAddr = settings_.metricsAddr;
  args.insert(args.end(), {"--metrics", metricsAddr.empty() ? kDefaultMetricsAddr : metricsAddr});
  // The start-up mount keeps its cache and its metadata backups wherever the mount comes
  // from: start-up, a heal of its dead mount, or /mount.
  const std::string place = ndfs::os::CleanPath(mountPath);
  if (place == startupPath_ || place == startupPlace_) {
    args.insert(args.end(),
                {"--cache-dir=" + ndfs::os::JoinPath(settings_.storageDirectory, kCacheDirName),
                 "--backup-meta", settings_.backupMeta});
  }
  args.insert(args.end(), params.begin(), params.end());
  ndfs::Error err;
  if (ndfs::systemd::Booted()) {
    // The mount daemon outlives this run; in a scope of its own it is not part of the
    // agent's unit, which then stops and restarts alone.
    auto scoped = ndfs::systemd::MountInScope(mountPath, kJuiceFsProgram, args, kMountNeeds);
    err = runJuiceCmd(scoped.args, settings_.backend.SecretKey, metaPassword_, {}, -1,
                      scoped.program);
  } else {
    err = runJuiceCmd(args, settings_.backend.SecretKey, metaPassword_);
  }
  if (!err && existing.detached > 0) ndfs::metriccollector::CountMountHeal();
  return err;
}

ndfs::Error JuiceFsDriver::Umount(const std::string& mountPath) {
  if (auto err = runJuiceCmd({"umount", mountPath}, settings_.backend.SecretKey, metaPassword_)) {
    ndfs::log::Errorf("soft unmount juicefs: {} failed, error: {}",
                      ndfs::strings::Escaped(mountPath), ndfs::strings::Escaped(err.Text()));
    ndfs::Error last =
        ndfs::retry::RetryNoCheck([&] { return forceUnmount(mountPath); }, 3, settings_.env);
    if (last) {
      ndfs::log::Errorf("force unmount juicefs: {} failed, error: {}",
                        ndfs::strings::Escaped(mountPath), ndfs::strings::Escaped(last.Text()));
      return last;
    }
  }
  ndfs::log::Infof("unmount juicefs: {} success", ndfs::strings::Escaped(mountPath));
  return {};
}

ndfs::Error JuiceFsDriver::SetQuota(const std::string& path, const std::string& capacity) {
  return runJuiceCmd({"quota", "set", Metadata, "--path", path, "--capacity", capacity},
                     settings_.backend.SecretKey, metaPassword_);
}

ndfs::Error JuiceFsDriver::Clone(const std::string& srcPath, const std::string& dstPath) {
  return runJuiceCmd({"clone", srcPath, dstPath}, settings_.backend.SecretKey, metaPassword_);
}

ndfs::Error JuiceFsDriver::BackupMetadata(const std::string& path) { return dumpTo(path, {}); }

ndfs::Error JuiceFsDriver::RestoreMetadata(const std::string& metaPath) {
  return runJuiceCmd({"load", Metadata, metaPath}, settings_.backend.SecretKey, metaPassword_);
}

ndfs::Error JuiceFsDriver::DumpMetadata(const std::string& dstPath,
                                        const std::vector<std::string>& args) {
  return dumpTo(dstPath, args);
}

// juicefs itself would write "<path>.tmp" through any link planted there, readable by
// all, and rename it onto `path`: so it only ever writes to its standard output, and the
// agent makes the file from the checked directory's descriptor (replace_file.h).
ndfs::Error JuiceFsDriver::dumpTo(const std::string& path, const std::vector<std::string>& options) {
  std::string name;
  ndfs::file::TrustedWalk dir = ndfs::file::WalkTrustedParent(path, name);
  if (dir.err) return ndfs::WrapError(dir.err, fmt::format("metadata backup {:?}", path));
  if (dir.end != ndfs::file::EndState::kDirectory) {
    return ndfs::NewError(fmt::format("metadata backup {:?}: no directory {:?}", path, dir.path));
  }
  std::vector<std::string> args = {"dump", Metadata};
  args.insert(args.end(), options.begin(), options.end());
  auto dump = [&](int fd) {
    return runJuiceCmd(args, settings_.backend.SecretKey, metaPassword_, {}, fd);
  };
  const int dirFd = dir.deepest.Get();
  return ndfs::file::ReplaceFileAt(dirFd, dir.path, name, [&](int fd) -> ndfs::Error {
    // juicefs compresses dumps named "*.gz"; from its standard output that is ours to do.
    if (!name.ends_with(".gz")) return dump(fd);
    auto raw = ndfs::file::ScratchFileAt(dirFd, dir.path);
    if (!raw.ok()) return raw.error();
    if (ndfs::Error err = dump(raw->Get())) return err;
    if (::lseek(raw->Get(), 0, SEEK_SET) != 0) return ndfs::ErrnoError(errno, "seek");
    return ndfs::file::GzipCopy(raw->Get(), fd);
  });
}

JuiceFsSettings JuiceFsSettingsFrom(const ndfs::config::Configuration& config) {
  const auto& meta = config.Storage.Driver.Metadata;
  return {config.Storage.Backend,
          config.Metrics.Addr,
          config.Storage.Directory,
          config.Storage.Driver.MountPoint,
          config.Storage.Driver.BackupMeta,
          {meta.StorageIp, meta.MasterName, meta.Password, meta.Port, config.Node.RedisConfig,
           config.Node.RedisExporter}};
}

ndfs::Result<std::unique_ptr<JuiceFsDriver>> NewJuiceFsDriver(JuiceFsSettings settings) {
  const std::string mountPoint = ndfs::os::JoinPath(settings.storageDirectory, settings.mountPoint);
  auto driver = std::make_unique<JuiceFsDriver>(std::move(settings));
  if (auto err = driver->Init()) return err;
  if (auto connectErr = driver->ConnectStorage(kDefaultJuiceFsName)) {
    throw ndfs::Abort(connectErr);
  }
  if (auto err = driver->Mount(mountPoint, "", {})) return err;
  return driver;
}

}  // namespace ndfs::drivers::juicefs
