#include "controllers/validate.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "utils/file/probe.h"
#include "utils/file/resolve_path.h"
#include "utils/file/trusted_path.h"
#include "utils/os/path.h"
#include "utils/strings/escape.h"

namespace ndfs::controllers {

const std::vector<std::string> kSystemDirectories = {
    "/",    "/bin", "/boot",   "/dev", "/etc",  "/home", "/lib", "/lib32", "/lib64", "/libx32",
    "/opt", "/proc", "/root", "/run", "/sbin", "/srv",  "/sys", "/tmp",  "/usr",   "/var"};

namespace {

using ndfs::file::EndState;
using ndfs::file::IsWithin;
using ndfs::file::ResolvePath;

ndfs::Error invalid(std::string_view field, const std::string& value, std::string_view reason) {
  return ndfs::NewError(fmt::format("invalid {} {}: {}", field, QuoteValue(value), reason));
}

// Checks shared by host and volume paths that need no file-system access. Control
// characters are refused so that no path value can forge a log line.
std::string shapeProblem(const std::string& value) {
  if (value.find('\0') != std::string::npos) return "contains a NUL byte";
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return "contains a control character";
  }
  if (value.size() > kMaxPathValue) return fmt::format("is longer than {} bytes", kMaxPathValue);
  return "";
}

bool strictlyBelow(const std::string& path, const std::string& dir) {
  return path != dir && IsWithin(path, dir);
}

// Where a configured directory really is; its literal form when it cannot be resolved
// (a missing directory still names the place a path would have to be in).
std::string resolvedDir(const std::string& dir) {
  ndfs::file::ResolvedPath r = ResolvePath(dir);
  return r.err ? ndfs::os::CleanPath(dir) : r.path;
}

struct SystemDirectory {
  std::string name;  // as listed
  std::string path;  // the listed or the real place (/bin may be a link to /usr/bin)
  bool belowToo;     // paths below it are system places too
};

// The system directories, each under its listed and its real place, and every other
// top-level "lib..." entry of this system.
std::vector<SystemDirectory> systemDirectories() {
  std::vector<SystemDirectory> out;
  auto add = [&out](const std::string& name) {
    const bool belowToo = name != "/" && name != "/tmp";
    out.push_back({name, name, belowToo});
    if (std::string real = resolvedDir(name); real != name) out.push_back({name, real, belowToo});
  };
  for (const std::string& name : kSystemDirectories) add(name);
  if (DIR* root = ::opendir("/")) {
    while (const dirent* entry = ::readdir(root)) {
      const std::string name = std::string("/") + entry->d_name;
      if (name.starts_with("/lib") &&
          std::find(kSystemDirectories.begin(), kSystemDirectories.end(), name) ==
              kSystemDirectories.end()) {
        add(name);
      }
    }
    ::closedir(root);
  }
  return out;
}

// Whether `base` may hold paths below a system directory: it is no system directory and
// holds none.
bool exempts(const std::string& base, const std::vector<SystemDirectory>& system) {
  for (const SystemDirectory& dir : system) {
    if (IsWithin(dir.path, base)) return false;
  }
  return true;
}

// Why the resolved `path` lies in a place the policy does not permit, or "".
std::string locationProblem(const std::string& path, const PathPolicy& policy) {
  if (path == "/") return "is the root directory";
  const std::vector<SystemDirectory> system = systemDirectories();
  std::vector<std::string> bases;
  if (!policy.storageDirectory.empty()) bases.push_back(resolvedDir(policy.storageDirectory));
  for (const std::string& dir : policy.allowedPaths) {
    if (!dir.empty() && dir.front() == '/') bases.push_back(resolvedDir(dir));
  }
  bool exempt = false;
  bool within = false;
  for (const std::string& base : bases) {
    if (!IsWithin(path, base)) continue;
    within = true;
    if (exempts(base, system)) exempt = true;
  }
  for (const SystemDirectory& dir : system) {
    if (path == dir.path) return "is the system directory " + dir.name;
    // Mounted over a parent, the system directory would come from the volume.
    if (strictlyBelow(dir.path, path)) return "is a parent of the system directory " + dir.name;
    if (dir.belowToo && strictlyBelow(path, dir.path) && !exempt) {
      return "lies below the system directory " + dir.name;
    }
  }
  if (policy.restricted && !within) {
    return "lies outside storage.directory and security.allowedPaths";
  }
  return "";
}

// Why the directory `walk` may not be used, or "".
std::string walkProblem(const ndfs::file::TrustedWalk& walk) {
  if (!walk.err) return "";
  return (walk.untrusted ? "is not a trusted path: " : "cannot be checked: ") + walk.err.Text();
}

std::string notDirectory(const ndfs::file::TrustedWalk& walk) {
  return fmt::format("leads through {}, which is not a directory", QuoteValue(walk.path));
}

// The trust part of a mount point's check: fills `resolved` with where the walk led.
std::string mountPointProblem(const std::string& value, std::string& resolved) {
  ndfs::file::TrustedWalk walk =
      ndfs::file::WalkTrustedPath(value, ndfs::file::WalkEnd::kMountPoint);
  if (std::string problem = walkProblem(walk); !problem.empty()) return problem;
  resolved = walk.path;
  if (walk.end == EndState::kNotDirectory) return notDirectory(walk);
  return "";
}

// The trust part of a backup target's check: its directory is walked, the file itself
// is looked at from that directory's descriptor without following it.
std::string backupTargetProblem(const std::string& value, std::string& resolved) {
  if (!ndfs::file::EndsInFileName(value)) return "does not end in a file name";
  std::string name;
  ndfs::file::TrustedWalk walk = ndfs::file::WalkTrustedParent(value, name);
  if (std::string problem = walkProblem(walk); !problem.empty()) return problem;
  switch (walk.end) {
    case EndState::kDirectory:
      break;
    case EndState::kNotDirectory:
      return notDirectory(walk);
    case EndState::kMissing:
      // Nothing to look at yet; writing there fails in the driver, which needs it.
      resolved = walk.path + "/" + name;
      return "";
    case EndState::kMounted:  // only for mount points
    case EndState::kDead:
      return fmt::format("has a directory {} that does not answer", QuoteValue(walk.path));
  }
  resolved = walk.path == "/" ? "/" + name : walk.path + "/" + name;
  struct stat st {};
  if (::fstatat(walk.deepest.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return "";
    return "cannot be checked: " + ndfs::ErrnoText(errno);
  }
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  // In a sticky directory that others write to, only an entry of root's is ours.
  struct stat dirSt {};
  if (::fstat(walk.deepest.Get(), &dirSt) != 0) return "cannot be checked: " + ndfs::ErrnoText(errno);
  if (ndfs::file::IsForeignEntry(dirSt, st)) {
    return fmt::format("is not a trusted path: it belongs to uid {} in the sticky directory {}",
                       st.st_uid, QuoteValue(walk.path));
  }
  return "";
}

struct Verdict {
  std::string reason;  // empty: accepted
  std::string resolved;
};

// The part of the check that touches the file system; runs on a probe thread because any
// lookup on the way may meet a hung mount.
Verdict judge(const std::string& value, HostPathUse use, const PathPolicy& policy) {
  Verdict verdict;
  // Where the text leads, links in any directory followed: refusals by place name it.
  ndfs::file::ResolvedPath r = ResolvePath(value);
  if (r.err) {
    verdict.reason = "cannot be resolved: " + r.err.Text();
    return verdict;
  }
  auto located = [&value](const std::string& path, const std::string& why) {
    return path == value ? why : fmt::format("leads to {}, which {}", QuoteValue(path), why);
  };
  if (std::string why = locationProblem(r.path, policy); !why.empty()) {
    verdict.reason = located(r.path, why);
    return verdict;
  }
  if (use == HostPathUse::kCloneEnd) {
    verdict.resolved = r.path;
    return verdict;
  }
  std::string resolved;
  verdict.reason = use == HostPathUse::kMountPoint ? mountPointProblem(value, resolved)
                                                   : backupTargetProblem(value, resolved);
  if (!verdict.reason.empty()) return verdict;
  // The walk, not the text, decides where the command acts: judged again by place.
  if (std::string why = locationProblem(resolved, policy); !why.empty()) {
    verdict.reason = located(resolved, why);
    return verdict;
  }
  verdict.resolved = resolved;
  return verdict;
}

}  // namespace

std::string QuoteValue(std::string_view value) { return ndfs::strings::Quoted(value); }

PathPolicy PolicyFromConfig(const ndfs::config::Configuration& config) {
  PathPolicy policy;
  const std::string& directory = config.Storage.Directory;
  if (!directory.empty() && directory.front() == '/') {
    policy.storageDirectory = ndfs::os::CleanPath(directory);
  } else if (!directory.empty()) {
    // The drivers create and mount relative paths against the working directory.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      policy.storageDirectory = ndfs::os::JoinPath(cwd, directory);
    }
  }
  std::string_view list = config.Security.AllowedPaths;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(start, end - start);
    const std::size_t first = entry.find_first_not_of(" \t");
    entry = first == std::string_view::npos
                ? std::string_view()
                : entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    if (!entry.empty()) {
      policy.restricted = true;
      policy.allowedPaths.emplace_back(entry);
    }
    start = end + 1;
  }
  return policy;
}

ndfs::Error CheckHostPath(std::string_view field, const std::string& value, HostPathUse use,
                          const PathPolicy& policy, std::string& resolved) {
  if (std::string problem = shapeProblem(value); !problem.empty()) {
    return invalid(field, value, problem);
  }
  if (value.empty() || value.front() != '/') {
    return invalid(field, value, "must be an absolute path");
  }

  const std::string key = fmt::format("host-path {} {}", static_cast<int>(use), value);
  auto wait = ndfs::file::AwaitProbe<Verdict>(
      key, std::chrono::steady_clock::now() + policy.limit,
      [value, use, policy] { return judge(value, use, policy); });
  switch (wait.status) {
    case ndfs::file::ProbeStatus::kTimedOut:
      return invalid(field, value,
                     fmt::format("cannot be resolved: no answer from its file system within {} s",
                                 std::chrono::duration_cast<std::chrono::seconds>(policy.limit)
                                     .count()));
    case ndfs::file::ProbeStatus::kNotStarted:
      return invalid(field, value, "cannot be resolved: " + wait.startError);
    case ndfs::file::ProbeStatus::kFinished:
      break;
  }
  if (!wait.value.reason.empty()) return invalid(field, value, wait.value.reason);
  resolved = wait.value.resolved;
  return {};
}

ndfs::Error CheckVolumePath(std::string_view field, const std::string& value) {
  if (std::string problem = shapeProblem(value); !problem.empty()) {
    return invalid(field, value, problem);
  }
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find('/', start);
    if (end == std::string::npos) end = value.size();
    if (value.compare(start, end - start, "..") == 0) {
      return invalid(field, value, "must not contain a \"..\" element");
    }
    start = end + 1;
  }
  return {};
}

ndfs::Error CheckNotOption(std::string_view field, const std::string& value) {
  if (!value.starts_with('-')) return {};
  return invalid(field, value, "must not begin with \"-\"");
}

}  // namespace ndfs::controllers
