#include "drivers/juicefs/metadata_drivers/redis_server_files.h"

#include <sys/stat.h>

namespace ndfs::drivers::juicefs::metadata {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string FindRedisConfig(const std::string& configured, const std::string& root) {
  if (!configured.empty()) return configured;
  // A file at the RHEL path is what the operator set up (or what an earlier start
  // created), so it wins; otherwise the distribution's own file is the one its server
  // reads: writing the password anywhere else would leave that server open.
  if (exists(root + kRedisConf)) return kRedisConf;
  if (exists(root + kDistRedisConf)) return kDistRedisConf;
  return kRedisConf;
}

// `systemctl enable` reloads systemd even when the unit is enabled already, and a reload
// resets every unit's start limit: the agent's own would never be reached by a node that
// fails its start after this step. So it runs only when the unit is not enabled.
const char* RedisRestartLine(const std::vector<std::string>& unitDirs) {
  if (ndfs::systemd::UnitFileExists("redis-server.service", unitDirs)) {
    return "systemctl is-enabled --quiet redis-server || systemctl enable redis-server;"
           "systemctl restart redis-server";
  }
  return "systemctl is-enabled --quiet redis || systemctl enable redis;systemctl restart redis";
}

}  // namespace ndfs::drivers::juicefs::metadata
