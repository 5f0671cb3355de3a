// Checks of the path values that commands take, made before any driver work runs. Host
// paths where the agent mounts or writes as root must be trusted (see
// utils/file/trusted_path.h) and lie in a permitted place; clone paths, which juicefs
// resolves inside one of its own mounts, only the latter; paths inside the volume only
// lose the forms that could climb out of it. Every refusal reads
// `invalid <field> "<value>": <reason>`. Stateless apart from the shared probe table;
// safe from any thread.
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

// Directories a host path must not be, nor be a parent of; nor lie below, except for "/"
// and "/tmp" and except below storage.directory or a security.allowedPaths entry that is
// itself below the system directory. Every top-level "lib..." entry counts as one.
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
  kMountPoint,    // a directory to mount on: trusted; when it exists, a directory (or the
                  // root of a file system mounted there)
  kBackupTarget,  // a file the agent writes: its directory exists and is trusted; the file,
                  // when it exists, is a regular file and no link
  kCloneEnd,      // a clone source or destination: any kind of entry, not checked for trust
};

// Checks the host path `value` of the request key `field` and fills `resolved` with where
// it leads: absolute, no control character, at most kMaxPathValue bytes; "." and ".." and
// links resolved; not a system directory, nor a parent of one, nor below one (see
// kSystemDirectories); with security.allowedPaths set, below storage.directory or one of
// its entries; then the rules of HostPathUse. A path that does not answer within
// policy.limit (a hung mount on its way) is refused too.
ndfs::Error CheckHostPath(std::string_view field, const std::string& value, HostPathUse use,
                          const PathPolicy& policy, std::string& resolved);

// Checks a path inside the volume (read there by the file system, not by this node):
// no control character, at most kMaxPathValue bytes, no ".." element.
ndfs::Error CheckVolumePath(std::string_view field, const std::string& value);

// Refuses a value that begins with "-": outside programs would read it as an option.
ndfs::Error CheckNotOption(std::string_view field, const std::string& value);

// `value` in double quotes, with quotes, backslashes, control characters, DEL, C1
// controls, line separators and invalid UTF-8 escaped (ndfs::strings::Quoted).
std::string QuoteValue(std::string_view value);

}  // namespace ndfs::controllers
