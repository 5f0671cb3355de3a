// What each back end needs from the configuration before it can start, checked without
// starting anything. Pure functions of their argument (and, for the metadata password,
// of the environment); safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace ndfs::drivers {

// One setting that would stop the back end: its dotted key and why, as a text that names
// the key.
struct SettingProblem {
  std::string key;
  std::string text;
  bool operator==(const SettingProblem&) const = default;
};

// The problems that would stop the configured back end: an unsupported
// storage.driver.type (the same exact, case-sensitive choice InitFileSystemDriver
// makes), a setting the chosen driver needs that is empty, a storage.directory that is
// not absolute (mount points and the heartbeat live below it), an NFS export that is not
// "host:/path", and for JuiceFS Redis ports outside 1-65535 and a database that is not a
// number. Empty when the back end has what it needs.
std::vector<SettingProblem> CheckDriverSettings(const config::Configuration& c);

// Whether the JuiceFS back end would run its metadata service with the built-in default
// password (no password configured and none in NDFS_DEFAULT_META_PASSWORD, or that very
// password written out). Always false for other back ends.
bool UsesBuiltInMetaPassword(const config::Configuration& c);

}  // namespace ndfs::drivers
