#include "drivers/requirements.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "utils/json/json_writer.h"

namespace ndfs::drivers {
namespace {

using Setting = std::pair<std::string_view, const std::string*>;

void requireAll(std::string_view driver, std::initializer_list<Setting> settings,
                std::vector<std::string>& problems) {
  for (const auto& [key, value] : settings) {
    if (value->empty()) problems.push_back(fmt::format("{} is not set ({} needs it)", key, driver));
  }
}

}  // namespace

std::vector<std::string> CheckDriverSettings(const config::Configuration& c) {
  std::vector<std::string> problems;
  const auto& s = c.Storage;
  const std::string& type = s.Driver.Type;
  if (type == "nfs") {
    // The export is mounted below the storage directory at start.
    requireAll("the nfs driver",
               {{"storage.directory", &s.Directory}, {"storage.backend.endpoint", &s.Backend.Endpoint}},
               problems);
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
  } else {
    ndfs::json::Writer quoted;
    quoted.String(type);
    problems.push_back(fmt::format(
        "storage.driver.type {}: unsupported file system type (\"juicefs\" or \"nfs\")",
        quoted.Take()));
  }
  return problems;
}

}  // namespace ndfs::drivers
