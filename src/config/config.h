// The agent's settings, read once at start-up from the YAML file named by -conf into
// the process-wide `dfsConfig`. Written only on the start-up thread before any reader
// exists; read without locks afterwards. Every value is text, as written in the file.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "utils/errors/error.h"
#include "utils/errors/result.h"

namespace ndfs::config {

// The object-storage section.
struct Backend {
  std::string Type;
  std::string Endpoint;
  std::string AccessKey;
  std::string SecretKey;
};

struct Configuration {
  std::string Version;
  struct {
    std::string Directory;
    struct {
      std::string MountPoint;
      std::string Type;
      struct {
        std::string Driver;
        std::string StorageIp;
        std::string MasterName;
        std::string Password;
        std::string Port;
      } Metadata;
      std::string BackupMeta;
    } Driver;
    ::ndfs::config::Backend Backend;  // qualified: the member shares the type's name
  } Storage;
  struct {
    std::string Addr;
    std::string MaxConnsPerClient;  // connections one client address may hold; not echoed
  } HTTP;
  struct {
    std::string Addr;
    std::string Listen;  // the agent's own /metrics endpoint; not echoed
    std::string Public;  // "true": /metrics admits anyone even when the API does not; not echoed
  } Metrics;

  // Settings added after the management service's echo was fixed: they are read from
  // the file like the others but never appear in ConfigToJson's output.
  struct {
    std::string TokenFile;      // bearer token required from callers when set
    std::string TlsCertFile;    // serve the command API over TLS with this chain...
    std::string TlsKeyFile;     // ...and this private key
    std::string ClientCAFile;   // require client certificates signed by this CA
    std::string AllowedPaths;   // comma-separated directories every host path must lie below
    std::string CallbackHosts;  // comma-separated hosts, addresses or CIDR blocks
  } Security;
  struct {
    std::string SpoolDir;  // durable callbacks when set
    std::string RetryFor;  // Go duration; how long a spooled result keeps being retried
    std::string SpoolMax;  // results kept at most
  } Delivery;
  struct {
    std::string Level;  // minimum level of the log file; empty: debug
  } Log;
  // Files and programs of this node that differ between distributions.
  struct {
    std::string RedisConfig;    // the Redis server's configuration file; "" to look for it
    std::string RedisExporter;  // the program the Redis exporter units run
  } Node;

  // The base directory of the agent's storage on this node.
  const std::string& GetRootDirectory() const { return Storage.Directory; }
};

// The process-wide settings.
extern Configuration dfsConfig;

// What decoding a configuration text found besides the values.
struct DecodeReport {
  // Malformed YAML (an unclosed quoted scalar included) or values of the wrong shape,
  // each "line N...: reason". Any one makes the file unusable.
  std::vector<std::string> errors;
  // Keys that match no setting, each "line N: unknown key \"a.b\"" (a key of a section
  // that is itself unknown is not listed again). The agent ignores them.
  std::vector<std::string> unknownKeys;
  // Each setting and section the file names, by its dotted key ("storage.driver.type"):
  // the line (from 1) of its last occurrence, the one that counts.
  std::map<std::string, int> keyLines;
};

// Reads the YAML file at `path` into `dfsConfig`. Returns the read error when the file
// cannot be read (dfsConfig stays empty). A file that is not valid YAML for the record
// is logged at fatal level ("Error unmarshaling YAML: ...") and ends the process with 1.
// Keys that match no setting are ignored here; when `report` is given it receives them
// (and the lines of the known keys) for the caller to check and report.
ndfs::Error ParseConfig(const std::string& path, DecodeReport* report = nullptr);

// The whole file at `path`, as ParseConfig reads it; the error names the path and the
// system's reason.
ndfs::Result<std::string> ReadConfigFile(const std::string& path);

// Decodes YAML text into `out` without touching dfsConfig, with exactly ParseConfig's
// rules, and reports every problem it found.
DecodeReport DecodeConfigText(const std::string& text, Configuration& out);

// Calls `visit` with every setting of `config` (not the sections), in declaration order:
// its dotted YAML key and its value.
void ForEachSetting(
    const Configuration& config,
    const std::function<void(const std::string& key, const std::string& value)>& visit);

// DecodeConfigText's errors as one error value (joined with "; "), or none.
ndfs::Error DecodeConfig(const std::string& text, Configuration& out);

// The JSON form of a configuration (keys in declaration order, "Metadata", "HTTP",
// "Metrics" and "Addr" capitalised), without the settings that are not echoed
// (http.maxConnsPerClient, metrics.listen, metrics.public and the security, delivery,
// log and node sections). The ping reply passes secrets = false, which writes the
// metadata password and the back-end secret key as empty texts.
std::string ConfigToJson(const Configuration& config, bool includeSecrets);

}  // namespace ndfs::config
