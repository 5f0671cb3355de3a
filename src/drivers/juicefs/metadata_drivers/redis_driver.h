// The Redis metadata service set-up for the JuiceFS back end: installs the Redis
// tools, configures and restarts the local Redis server when this node is one of the
// configured Redis hosts, builds the metadata URL, starts the memory metrics exporter
// and the exporter services. Runs once, on the start-up thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "utils/errors/error.h"
#include "utils/metriccollector/metric_collector.h"

namespace ndfs::drivers::juicefs::metadata {

// The agent setting that replaces the built-in default metadata password.
inline constexpr const char* kDefaultMetaPasswordEnv = "NDFS_DEFAULT_META_PASSWORD";
inline constexpr const char* kDefaultMetaPassword = "orchid.lantern.vaults";

// The password used when the configuration has none: $NDFS_DEFAULT_META_PASSWORD when
// set and not empty, else "orchid.lantern.vaults".
std::string DefaultMetaPassword();

// One host entry of `storageIp`.
struct RedisHost {
  std::string address;  // text before the first ":"
  std::string port;     // text between the first and a second ":"; empty when absent
};

// `storageIp` read as hosts[/db[/ignored]]: the hosts split at every "," (empty entries
// kept) and the database text ("0" without a "/").
struct RedisTopology {
  std::vector<RedisHost> hosts;
  std::string db;
};
RedisTopology ParseStorageIp(const std::string& storageIp);

// Where the metadata lives. `url` never carries the password: "redis://<addr>:<port>/<db>"
// for one host, "redis://<masterName>,<sentinel list>/<db>" for several. Programs that
// use the URL get `password` through their environment.
struct MetadataEndpoint {
  std::string url;
  std::string password;
};

// The URL, the endpoint texts and the metric node records for a topology. One host:
// its port or "6379", and one node with database 0. Several hosts: each port or "5000"
// in the Sentinel list, and one node per host with the database text as a number (0
// when it does not parse). Every node's Port is `nodePort` (the configured `port`).
struct RedisLayout {
  std::string url;
  std::vector<std::string> endpoints;
  std::vector<ndfs::metriccollector::RedisNode> nodes;
};
RedisLayout BuildRedisLayout(const RedisTopology& topology, const std::string& masterName,
                             const std::string& password, int nodePort);

// The configured `port` key: a decimal integer, 0 when it does not parse, 6379 when empty.
int ParseNodePort(const std::string& port);

// Whether this node serves the Redis host entry `address`: its address is one of
// `localIps` (GetLocalIps). An empty address never is.
bool IsRedisHost(const std::string& address, const std::vector<std::string>& localIps);

// What the set-up needs from the configuration's storage.driver.metadata section, as
// written there.
struct RedisSettings {
  std::string storageIp;   // hosts[/db], read by ParseStorageIp
  std::string masterName;  // the Sentinel master; required
  std::string password;    // "" for DefaultMetaPassword()
  std::string port;        // the nodes' port for the memory metrics, read by ParseNodePort
  std::string configFile;  // the Redis server's configuration file; "" for FindRedisConfig's
  std::string exporterProgram;  // run by the exporter units; "" for kRedisExporterProgram
};

class RedisDriver {
 public:
  explicit RedisDriver(RedisSettings settings) : settings_(std::move(settings)) {}

  // Sets up the metadata service with the driver's settings. On success fills `out` and
  // records the endpoint texts in the process-wide redisDriver. Errors: the install
  // error, "redis master name is empty", the Redis restart error, the exporter error; a
  // failed exporter unit write throws ndfs::Abort.
  ndfs::Error Setup(MetadataEndpoint& out);

  std::vector<std::string> urls;
  std::string password;  // stays empty

 private:
  RedisSettings settings_;
};

RedisDriver NewRedisDriver(RedisSettings settings);

// The process-wide record of the last Setup's endpoints; nothing reads it.
extern RedisDriver redisDriver;

// Makes sure redis-cli exists, installing the package with yum otherwise.
ndfs::Error installRedis();

// Edits the Redis configuration file `confPath` (FindRedisConfig) and /etc/sysctl.conf
// for a Redis host. Each step's failure is ignored (a failed password write is logged).
// The password is written by the agent itself (SetRequirePass), never through a shell.
void configRedis(const std::string& redisPassword, const std::string& confPath);

}  // namespace ndfs::drivers::juicefs::metadata
