// The one validation of a configuration, shared by start-up and -check-config so that
// the two cannot disagree: every check start-up makes before it touches the node, and
// the warnings it only logs. Reads the files the settings name (token, TLS files, spool
// directory, the configuration file's mode) and the environment
// (NDFS_DEFAULT_META_PASSWORD); changes nothing. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "utils/errors/error.h"

namespace ndfs::app {

// One thing found in a configuration. A problem stops start-up; a warning does not.
struct ConfigFinding {
  bool warning = false;
  std::string text;  // names the key; led by "line N: " where the file gives the key's line
  bool operator==(const ConfigFinding&) const = default;
};

// Everything found in `config`, decoded from the file at `path` with `report`:
// - problems: decoding errors (then nothing else is checked but the unknown keys),
//   log.level, the driver's settings (drivers::CheckDriverSettings), http.addr,
//   http.maxConnsPerClient, metrics.addr, metrics.listen, metrics.public, the security
//   settings (routes::CheckSecurity), relative security.allowedPaths entries, and the
//   delivery settings (http::CheckDeliverySettings), each setting checked on its own;
// - warnings: keys that match no setting, values that hold the example's placeholder
//   "CHANGE-ME", the built-in metadata password, and secrets in a file that group or
//   others may read.
// In that order; empty for a configuration the agent starts with as it stands.
std::vector<ConfigFinding> ValidateConfig(const std::string& path,
                                          const ndfs::config::Configuration& config,
                                          const ndfs::config::DecodeReport& report);

// A finding as -check-config and start-up write it: "<path>: <text>", with "warning: "
// before the text of a warning.
std::string FindingLine(const std::string& path, const ConfigFinding& finding);

// Start-up's use of ValidateConfig: logs each warning at warning level ("configuration
// <path>: <text>") and returns an error whose text is the FindingLine of every problem,
// one per line; no error when there is none.
ndfs::Error ValidateAtStart(const std::string& path, const ndfs::config::Configuration& config,
                            const ndfs::config::DecodeReport& report);

}  // namespace ndfs::app
