// Where this node's Redis server keeps its configuration and which systemd unit runs it.
// Distributions differ: RHEL 8 has /etc/redis.conf and the unit redis; Debian and newer
// RHEL have /etc/redis/redis.conf, and Debian's unit is redis-server (with redis only as
// an alias, which exists only while redis-server is enabled). Stateless.
#pragma once

#include <string>
#include <vector>

#include "utils/systemd/units.h"

namespace ndfs::drivers::juicefs::metadata {

inline constexpr const char* kRedisConf = "/etc/redis.conf";
inline constexpr const char* kDistRedisConf = "/etc/redis/redis.conf";

// The Redis server's configuration file: `configured` when not empty; else kRedisConf
// when it exists, else kDistRedisConf when it exists, else kRedisConf (which the set-up
// then creates). `root` is put before every path looked at (tests); the result never
// carries it.
std::string FindRedisConfig(const std::string& configured, const std::string& root = "");

// The shell line that enables (when it is not enabled yet) and restarts the Redis
// server: for the unit redis-server when a unit file of that name is in `unitDirs`, else
// for redis. Both are fixed texts; the line's status is the restart's.
const char* RedisRestartLine(const std::vector<std::string>& unitDirs = ndfs::systemd::kUnitDirs);

}  // namespace ndfs::drivers::juicefs::metadata
