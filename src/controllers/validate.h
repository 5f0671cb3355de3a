// Checks of the path values that commands take, made before any driver work runs. Host
// paths (where the node's own file system is written or read) are resolved to where they
// really lead and confined; paths inside the volume only lose the forms that could climb
// out of it. Every refusal reads `invalid <field> "<value>": <reason>`. Stateless apart
// from the shared probe table; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "utils/errors/error.h"

namespace ndfs::controllers {

// The longest path value accepted, as the kernel's PATH_MAX.
inline constexpr std::size_t kMaxPathValue = 4096;
// How long resolving a path may wait for a mount on its way.
inline constexpr std::chrono::seconds kResolveLimit{10};

// Directories a host path must not be or lie below, unless it lies below the storage
// directory and that directory lies below the system directory. "/" only refuses itself.
extern const std::vector<std::string> kSystemDirectories;

struct PathPolicy {
  std::string storageDirectory;           // absolute; empty for none
  bool restricted = false;                // security.allowedPaths is set
  std::vector<std::string> allowedPaths;  // its entries; relative ones match nothing
  std::chrono::milliseconds limit = kResolveLimit;
};

// The policy of the process-wide settings: storage.directory (made absolute against the
// working directory) and security.allowedPaths (comma-separated, blanks trimmed).
PathPolicy PolicyFromConfig(const ndfs::config::Configuration& config);

enum class HostPathUse {
  kAny,           // a mount point, or a clone source or destination: any kind of entry
  kBackupTarget,  // a file to write: when it exists, a regular file with one link
};

// Checks the host path `value` of the request key `field` and fills `resolved` with where
// it leads: absolute, no NUL, at most kMaxPathValue bytes; "." and ".." and the links of
// its existing part resolved; not a system directory or below one; below an allowed path
// when the policy is restricted; for a backup target the rules of HostPathUse. A path that
// does not resolve within policy.limit (a hung mount on its way) is refused too.
ndfs::Error CheckHostPath(std::string_view field, const std::string& value, HostPathUse use,
                          const PathPolicy& policy, std::string& resolved);

// Checks a path inside the volume (read there by the file system, not by this node):
// no NUL, at most kMaxPathValue bytes, no ".." element.
ndfs::Error CheckVolumePath(std::string_view field, const std::string& value);

// Refuses a value that begins with "-": outside programs would read it as an option.
ndfs::Error CheckNotOption(std::string_view field, const std::string& value);

// `value` in double quotes, with quotes, backslashes, control characters, DEL, C1
// controls, line separators and invalid UTF-8 escaped (ndfs::strings::Quoted).
std::string QuoteValue(std::string_view value);

}  // namespace ndfs::controllers
