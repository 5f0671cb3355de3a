#include "controllers/validate.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "utils/file/probe.h"
#include "utils/file/resolve_path.h"
#include "utils/os/path.h"
#include "utils/strings/escape.h"

namespace ndfs::controllers {

const std::vector<std::string> kSystemDirectories = {
    "/",     "/bin", "/boot", "/dev", "/etc", "/lib",     "/lib32",     "/lib64",  "/libx32",
    "/proc", "/root", "/run", "/sbin", "/sys", "/usr", "/var/lib", "/var/spool", "/var/log"};

namespace {

using ndfs::file::IsWithin;
using ndfs::file::ResolvePath;

ndfs::Error invalid(std::string_view field, const std::string& value, std::string_view reason) {
  return ndfs::NewError(fmt::format("invalid {} {}: {}", field, QuoteValue(value), reason));
}

// Checks shared by host and volume paths that need no file-system access.
std::string shapeProblem(const std::string& value) {
  if (value.find('\0') != std::string::npos) return "contains a NUL byte";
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

struct Verdict {
  std::string reason;  // empty: accepted
  std::string resolved;
};

// The part of the check that touches the file system; runs on a probe thread because any
// lstat on the way may meet a hung mount.
Verdict judge(const std::string& value, HostPathUse use, const PathPolicy& policy) {
  Verdict verdict;
  ndfs::file::ResolvedPath r = ResolvePath(value);
  if (r.err) {
    verdict.reason = "cannot be resolved: " + r.err.Text();
    return verdict;
  }
  verdict.resolved = r.path;
  // Say where the path leads when that is not what was sent.
  const std::string lead =
      r.path == value ? "" : fmt::format("leads to {}, which ", QuoteValue(r.path));
  auto refuse = [&verdict, &lead](const std::string& why) {
    verdict.reason = lead + why;
    return verdict;
  };

  if (r.path == "/") return refuse("is the root directory");
  const std::string storage =
      policy.storageDirectory.empty() ? "" : resolvedDir(policy.storageDirectory);
  for (const std::string& literal : kSystemDirectories) {
    if (literal == "/") continue;
    // /bin may be a link to /usr/bin: its real place counts as well as its name.
    for (const std::string& system : {literal, resolvedDir(literal)}) {
      if (!IsWithin(r.path, system)) continue;
      if (!storage.empty() && strictlyBelow(storage, system) && IsWithin(r.path, storage)) {
        continue;
      }
      return refuse(r.path == system ? "is the system directory " + literal
                                     : "lies below the system directory " + literal);
    }
  }

  if (policy.restricted) {
    bool allowed = false;
    for (const std::string& dir : policy.allowedPaths) {
      if (dir.empty() || dir.front() != '/') continue;
      if (IsWithin(r.path, resolvedDir(dir))) {
        allowed = true;
        break;
      }
    }
    if (!allowed) return refuse("lies outside security.allowedPaths");
  }

  if (use == HostPathUse::kBackupTarget && r.lastWasLink) {
    verdict.reason = "is a symbolic link";
    return verdict;
  }
  if (use == HostPathUse::kBackupTarget && r.exists) {
    if (S_ISDIR(r.mode)) return refuse("is a directory");
    if (!S_ISREG(r.mode)) return refuse("is not a regular file");
    if (r.links > 1) return refuse("has more than one hard link");
  }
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
