/*
 * Sets up the Redis metadata service for JuiceFS. Setup installs the tools, then for each
 * configured host that is one of this node's addresses it edits the Redis configuration and
 * restarts the server. It then derives the URL, endpoints and metric nodes from the parsed
 * `storageIp` and starts the memory metrics collector and the exporter units. Shell commands are
 * fixed texts; sed gets the file path as its own argument.
 */
#include "drivers/juicefs/metadata_drivers/redis_driver.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "drivers/juicefs/metadata_drivers/exporter_units.h"
#include "drivers/juicefs/metadata_drivers/redis_conf.h"
#include "drivers/juicefs/metadata_drivers/redis_server_files.h"
#include "utils/cmd/cmd.h"
#include "utils/log/log.h"
#include "utils/net/nic.h"

namespace ndfs::drivers::juicefs::metadata {

// Built with empty settings; Setup only writes its `urls`.
RedisDriver redisDriver{RedisSettings{}};

namespace {

// The shell runs only fixed command lines; no configured value ever becomes part of one.
ndfs::Error runShell(const std::string& commandLine) {
  // Only the command's error is kept; its output is dropped.
  return ndfs::cmd::GetCmdOutput("/bin/bash", {"-c", commandLine}).err;
}

// The edits of the Redis configuration file, in order; the agent appends the password
// itself between the third and the fourth. The file's path is a setting, so sed gets it
// as an argument of its own, never inside a shell line.
constexpr const char* kConfigEditsBefore[] = {
    "s#stop-writes-on-bgsave-error yes#stop-writes-on-bgsave-error no#g",
    "s#daemonize no#daemonize yes#g",
    "s#bind 127.0.0.1#bind 0.0.0.0#g",
};
constexpr const char* kConfigEditsAfter[] = {
    "s#dir ./#dir /var/lib/redis#g",
    "s#logfile \"\"#logfile /var/log/redis/redis.log#g",
};
constexpr const char* kConfigStepsAfter[] = {
    "mkdir -p /var/log/redis;mkdir -p /var/lib/redis",
    "echo \"vm.overcommit_memory = 1\" >> /etc/sysctl.conf;sysctl -p",
};

// "--" keeps a path beginning with "-" from being read as a sed option. The result is ignored, so
// a failed edit leaves the file as it was and the set-up goes on.
void editRedisConf(const char* expression, const std::string& confPath) {
  (void)ndfs::cmd::GetCmdOutput("sed", {"-i", "-e", expression, "--", confPath});
}

bool parseDecimal(const std::string& text, int& out) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // One leading "+" is accepted: "+6380" gives 6380, while "+" alone leaves begin == end and
  // fails.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  // The whole text must be consumed: for "12a", from_chars stops at 'a', so ptr != end and the
  // parse fails.
  return ec == std::errc() && ptr == end && begin != end;
}

// The index-th part of `text` split at `sep`; empty when there are fewer parts.
std::string_view fieldAt(std::string_view text, char sep, size_t index) {
  // Skips `index` separators: fieldAt("a:1:x", ':', 1) gives "1", and fieldAt("a", ':', 1) gives
  // "".
  for (size_t i = 0; i < index; ++i) {
    auto at = text.find(sep);
    if (at == std::string_view::npos) return {};
    text.remove_prefix(at + 1);
  }
  return text.substr(0, text.find(sep));
}

ndfs::Error startRedis() { return runShell(RedisRestartLine()); }

}  // namespace

std::string DefaultMetaPassword() {
  const char* value = std::getenv(kDefaultMetaPasswordEnv);
  return value != nullptr && *value != '\0' ? value : kDefaultMetaPassword;
}

RedisTopology ParseStorageIp(const std::string& storageIp) {
  RedisTopology topology;
  std::string_view text = storageIp;
  std::string_view hostList = fieldAt(text, '/', 0);
  // "h1:5000,h2/3" gives db "3" and "h1" gives "0"; a trailing "/" gives an empty db.
  topology.db = text.find('/') == std::string_view::npos ? "0" : std::string(fieldAt(text, '/', 1));
  while (true) {
    auto comma = hostList.find(',');
    std::string_view entry = hostList.substr(0, comma);
    // An entry is always pushed, even when it is empty, so "" gives one host with an empty address
    // and port.
    topology.hosts.push_back(
        {std::string(fieldAt(entry, ':', 0)), std::string(fieldAt(entry, ':', 1))});
    if (comma == std::string_view::npos) break;
    hostList.remove_prefix(comma + 1);
  }
  return topology;
}

int ParseNodePort(const std::string& port) {
  // An empty setting gives 6379, "6380" gives 6380 and "abc" gives 0.
  if (port.empty()) return 6379;
  int value = 0;
  return parseDecimal(port, value) ? value : 0;
}

RedisLayout BuildRedisLayout(const RedisTopology& topology, const std::string& masterName,
                             const std::string& password, int nodePort) {
  RedisLayout layout;
  if (topology.hosts.size() == 1) {
    const auto& host = topology.hosts[0];
    std::string endpoint = host.address + ":" + (host.port.empty() ? "6379" : host.port);
    layout.endpoints.push_back(endpoint);
    layout.url = "redis://" + endpoint + "/" + topology.db;
    layout.nodes.push_back({host.address, nodePort, password, 0});
    return layout;
  }
  int db = 0;
  // For "3a", from_chars has already stored 3 before the check fails, so db is reset to 0 here.
  if (!parseDecimal(topology.db, db)) db = 0;
  std::string sentinels;
  for (const auto& host : topology.hosts) {
    std::string endpoint = host.address + ":" + (host.port.empty() ? "5000" : host.port);
    sentinels += (sentinels.empty() ? "" : ",") + endpoint;
    layout.endpoints.push_back(endpoint);
    layout.nodes.push_back({host.address, nodePort, password, db});
  }
  layout.url = "redis://" + masterName + "," + sentinels + "/" + topology.db;
  return layout;
}

bool IsRedisHost(const std::string& address, const std::vector<std::string>& localIps) {
  // An interface without an IPv4 address lists as an empty text; an empty entry (a
  // stray comma) must not match it.
  return !address.empty() && ndfs::net::IsLocalIp(address, localIps);
}

RedisDriver NewRedisDriver(RedisSettings settings) { return RedisDriver(std::move(settings)); }

ndfs::Error installRedis() {
  if (!runShell(std::string("redis-cli") + " " + "--version")) {
    ndfs::log::Infof("redis already installed");
    return {};
  }
  return runShell("yum install redis -y");
}

void configRedis(const std::string& redisPassword, const std::string& confPath) {
  for (const char* edit : kConfigEditsBefore) editRedisConf(edit, confPath);
  // The password is written after the first three sed edits. On failure the file stays unchanged
  // and the set-up still continues.
  if (auto err = SetRequirePass(confPath, redisPassword)) {
    ndfs::log::Warnf("failed to set the Redis password in {}: {}", confPath, err);
  }
  for (const char* edit : kConfigEditsAfter) editRedisConf(edit, confPath);
  // Each step runs through the shell, and its status is ignored.
  for (const char* step : kConfigStepsAfter) (void)runShell(step);
}

ndfs::Error RedisDriver::Setup(MetadataEndpoint& out) {
  // The install runs before the master-name check, so an empty name still triggers the install.
  if (auto err = installRedis()) return err;
  if (settings_.masterName.empty()) return ndfs::NewError("redis master name is empty");

  RedisTopology topology = ParseStorageIp(settings_.storageIp);
  // The configuration check warns at start when this is the built-in password.
  std::string password = settings_.password.empty() ? DefaultMetaPassword() : settings_.password;
  auto localIps = ndfs::net::GetLocalIps();
  for (const auto& host : topology.hosts) {
    // Each matching entry configures and restarts the server again; entries naming other nodes are
    // skipped.
    if (!IsRedisHost(host.address, localIps)) continue;
    const std::string confPath = FindRedisConfig(settings_.configFile);
    ndfs::log::Infof("configuring the local Redis server in {}", confPath);
    configRedis(password, confPath);
    if (auto err = startRedis()) return err;
  }

  RedisLayout layout =
      BuildRedisLayout(topology, settings_.masterName, password, ParseNodePort(settings_.port));
  // This writes the process-wide instance, not `this`.
  redisDriver.urls = layout.endpoints;
  // The collector is already running when the exporter start below fails.
  ndfs::metriccollector::StartMetricCollector(layout.nodes);
  if (auto err = startRedisExporters(password, settings_.exporterProgram)) return err;
  // `out` is filled only when every step succeeded.
  out = {layout.url, password};
  return {};
}

}  // namespace ndfs::drivers::juicefs::metadata
