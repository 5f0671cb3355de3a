#include "drivers/requirements.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "drivers/juicefs/metadata_drivers/exporter_units.h"
#include "drivers/juicefs/metadata_drivers/redis_driver.h"
#include "utils/strings/escape.h"

namespace ndfs::drivers {
namespace {

using Setting = std::pair<std::string_view, const std::string*>;

void requireAll(std::string_view driver, std::initializer_list<Setting> settings,
                std::vector<SettingProblem>& problems) {
  for (const auto& [key, value] : settings) {
    if (value->empty()) {
      problems.push_back(
          {std::string(key), fmt::format("{} is not set ({} needs it)", key, driver)});
    }
  }
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

bool validPort(std::string_view text) {
  if (!allDigits(text) || text.size() > 5) return false;
  const int port = std::stoi(std::string(text));
  return port >= 1 && port <= 65535;
}

void invalid(std::vector<SettingProblem>& problems, std::string_view key, const std::string& value,
             std::string_view why) {
  problems.push_back(
      {std::string(key), fmt::format("{} {}: {}", key, ndfs::strings::Quoted(value), why)});
}

// The mount points, the cache and the heartbeat are all made below this directory; a
// relative one would depend on the directory the agent happens to start in.
void requireAbsoluteDirectory(const config::Configuration& c,
                              std::vector<SettingProblem>& problems) {
  const std::string& dir = c.Storage.Directory;
  if (!dir.empty() && dir.front() != '/') {
    invalid(problems, "storage.directory", dir, "not an absolute directory");
  }
}

// mount.nfs takes the export as "host:/path"; anything else fails only once mount runs.
void checkNfsExport(const std::string& endpoint, std::vector<SettingProblem>& problems) {
  if (endpoint.empty()) return;  // reported as not set
  const auto colon = endpoint.find(":/");
  if (colon == std::string::npos || colon == 0) {
    invalid(problems, "storage.backend.endpoint", endpoint, "not an NFS export \"host:/path\"");
  }
}

// Each host's port and the database are written into the metadata URL as they are; a
// wrong one fails only when juicefs or the exporter first connects.
void checkRedisSettings(const config::Configuration& c, std::vector<SettingProblem>& problems) {
  const auto& meta = c.Storage.Driver.Metadata;
  if (!meta.Port.empty() && !validPort(meta.Port)) {
    invalid(problems, "storage.driver.metadata.port", meta.Port, "not a port (1-65535)");
  }
  if (meta.StorageIp.empty()) return;  // reported as not set
  const auto topology = juicefs::metadata::ParseStorageIp(meta.StorageIp);
  for (const auto& host : topology.hosts) {
    if (!host.port.empty() && !validPort(host.port)) {
      invalid(problems, "storage.driver.metadata.storageIp", meta.StorageIp,
              fmt::format("port {} of host {} is not a port (1-65535)",
                          ndfs::strings::Quoted(host.port), ndfs::strings::Quoted(host.address)));
    }
  }
  if (!topology.db.empty() && !allDigits(topology.db)) {
    invalid(problems, "storage.driver.metadata.storageIp", meta.StorageIp,
            fmt::format("database {} is not a number", ndfs::strings::Quoted(topology.db)));
  }
}

// The node's own files: the Redis configuration is edited as root, the exporter program
// goes into the exporter units' ExecStart line.
void checkNodeSettings(const config::Configuration& c, std::vector<SettingProblem>& problems) {
  const auto& node = c.Node;
  if (!node.RedisConfig.empty() && node.RedisConfig.front() != '/') {
    invalid(problems, "node.redisConfig", node.RedisConfig, "not an absolute path");
  }
  if (!node.RedisExporter.empty() &&
      !juicefs::metadata::IsPlainExporterProgram(node.RedisExporter)) {
    invalid(problems, "node.redisExporter", node.RedisExporter,
            "not an absolute path without blanks or control characters");
  }
}

}  // namespace

std::vector<SettingProblem> CheckDriverSettings(const config::Configuration& c) {
  std::vector<SettingProblem> problems;
  const auto& s = c.Storage;
  const std::string& type = s.Driver.Type;
  if (type == "nfs") {
    // The export is mounted below the storage directory at start.
    requireAll("the nfs driver",
               {{"storage.directory", &s.Directory},
                {"storage.backend.endpoint", &s.Backend.Endpoint}},
               problems);
    requireAbsoluteDirectory(c, problems);
    checkNfsExport(s.Backend.Endpoint, problems);
  } else if (type == "juicefs") {
    // An empty mount point would mount the volume on the storage directory itself.
    requireAll("the juicefs driver",
               {{"storage.directory", &s.Directory},
                {"storage.driver.mountPoint", &s.Driver.MountPoint},
                {"storage.driver.metadata.storageIp", &s.Driver.Metadata.StorageIp},
                {"storage.driver.metadata.masterName", &s.Driver.Metadata.MasterName},
                {"storage.backend.type", &s.Backend.Type},
                {"storage.backend.endpoint", &s.Backend.Endpoint}},
               problems);
    if (s.Backend.Type == "s3") {
      requireAll("the s3 back end",
                 {{"storage.backend.accessKey", &s.Backend.AccessKey},
                  {"storage.backend.secretKey", &s.Backend.SecretKey}},
                 problems);
    }
    requireAbsoluteDirectory(c, problems);
    checkRedisSettings(c, problems);
    checkNodeSettings(c, problems);
  } else {
    problems.push_back({"storage.driver.type",
                        fmt::format("storage.driver.type {}: unsupported file system type "
                                    "(\"juicefs\" or \"nfs\")",
                                    ndfs::strings::Quoted(type))});
  }
  return problems;
}

bool UsesBuiltInMetaPassword(const config::Configuration& c) {
  if (c.Storage.Driver.Type != "juicefs") return false;
  const std::string& configured = c.Storage.Driver.Metadata.Password;
  const std::string inForce =
      configured.empty() ? juicefs::metadata::DefaultMetaPassword() : configured;
  return inForce == juicefs::metadata::kDefaultMetaPassword;
}

}  // namespace ndfs::drivers
