#include "utils/file/trusted_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

#include "utils/file/resolve_path.h"

namespace ndfs::file {
namespace {

using ndfs::os::UniqueFd;

// Links followed before a walk gives up, as the kernel's limit.
constexpr int kMaxLinks = 40;
// The mode of the directories the agent creates.
constexpr mode_t kNewDirMode = 0755;

// One directory of the walk: opened, checked, with the path that led to it.
struct Level {
  UniqueFd fd;
  std::string path;
  struct stat st {};
};

std::string quoted(const std::string& path) { return fmt::format("{:?}", path); }

std::string below(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

bool isSticky(const struct stat& st) { return (st.st_mode & S_ISVTX) != 0; }

// Why another user could change what the directory holds, or "" when none can.
std::string throughProblem(const Level& dir) {
  if (!IsTrustedOwner(dir.st.st_uid)) {
    return fmt::format("{} belongs to uid {}", quoted(dir.path), dir.st.st_uid);
  }
  // A sticky directory of root's lets others add entries but not replace ours: each
  // entry on the way is checked for its owner instead.
  if ((dir.st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !isSticky(dir.st)) {
    return fmt::format("{} can be written by other users", quoted(dir.path));
  }
  return "";
}

// Why the entry `path` of `parent` could be replaced by another user, or "".
std::string entryProblem(const Level& parent, const std::string& path, const struct stat& st) {
  if (IsForeignEntry(parent.st, st)) {
    return fmt::format("{} in the sticky directory {} belongs to uid {}", quoted(path),
                       quoted(parent.path), st.st_uid);
  }
  return "";
}

TrustedWalk failed(ndfs::Error err, bool untrusted = false) {
  TrustedWalk walk;
  walk.err = std::move(err);
  walk.untrusted = untrusted;
  return walk;
}

TrustedWalk untrustedWalk(const std::string& why) { return failed(ndfs::NewError(why), true); }

ndfs::Error systemError(int code, const char* call, const std::string& path) {
  return ndfs::ErrnoError(code, fmt::format("{} {}", call, quoted(path)));
}

std::deque<std::string> elements(std::string_view path) {
  std::vector<std::string> list = PathElements(path);
  return {list.begin(), list.end()};
}

bool onlyDots(const std::deque<std::string>& rest) {
  for (const std::string& e : rest) {
    if (e != ".") return false;
  }
  return true;
}

ndfs::Error readLinkAt(int fd, const std::string& path, std::string& target) {
  char buf[PATH_MAX];
  // An O_PATH descriptor of the link itself, read through the empty name.
  ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
  if (n < 0) return systemError(errno, "readlink", path);
  if (static_cast<std::size_t>(n) >= sizeof buf) return systemError(ENAMETOOLONG, "readlink", path);
  target.assign(buf, static_cast<std::size_t>(n));
  return {};
}

}  // namespace

bool IsTrustedOwner(unsigned uid) { return uid == 0 || uid == ::geteuid(); }

bool IsForeignEntry(const struct stat& dir, const struct stat& entry) {
  return isSticky(dir) && (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
         !IsTrustedOwner(entry.st_uid);
}

TrustedWalk WalkTrustedPath(const std::string& path, WalkEnd end) {
  if (path.empty() || path.front() != '/') return failed(ndfs::NewError("not an absolute path"));

  // levels[0] is "/"; levels holds no link, so popping it is the real "..".
  std::vector<Level> levels;
  {
    Level root;
    root.path = "/";
    root.fd = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.fd.Valid() || ::fstat(root.fd.Get(), &root.st) != 0) {
      return failed(systemError(errno, "open", "/"));
    }
    levels.push_back(std::move(root));
  }
  std::deque<std::string> todo = elements(path);
  std::vector<std::string> missing;
  int links = 0;
  bool dead = false;
  std::string lastName;  // the entry after levels.back() that ended the walk (dead or no dir)

  // No other user can change a directory that passed throughProblem, nor a root-owned
  // entry of a root-owned sticky directory: so nothing this walk relied on can change
  // before the caller acts, and the check cannot be raced. That is why only such
  // directories are looked into, and why every element is opened from its parent's
  // descriptor with O_NOFOLLOW instead of through the path text.
  while (!todo.empty()) {
    std::string element = std::move(todo.front());
    todo.pop_front();
    if (element == ".") continue;
    if (!missing.empty()) {
      // Below a missing directory nothing exists: the rest is only cleaned.
      if (element != "..") {
        missing.push_back(std::move(element));
      } else {
        missing.pop_back();
      }
      continue;
    }
    if (element == "..") {
      if (levels.size() > 1) levels.pop_back();
      continue;
    }
    const Level& dir = levels.back();
    if (std::string problem = throughProblem(dir); !problem.empty()) return untrustedWalk(problem);
    const std::string here = below(dir.path, element);
    UniqueFd fd(::openat(dir.fd.Get(), element.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) {
      if (errno == ENOENT) {
        missing.push_back(std::move(element));
        continue;
      }
      return failed(systemError(errno, "open", here));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
      const int code = errno;
      if (IsDeadMountError(code) && onlyDots(todo)) {
        dead = true;
        lastName = element;
        break;
      }
      return failed(systemError(code, "stat", here));
    }
    if (std::string problem = entryProblem(dir, here, st); !problem.empty()) {
      return untrustedWalk(problem);
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        return failed(ndfs::NewError(fmt::format("{}: too many levels of symbolic links",
                                                 quoted(here))));
      }
      std::string target;
      if (ndfs::Error err = readLinkAt(fd.Get(), here, target)) return failed(err);
      if (!target.empty() && target.front() == '/') levels.resize(1);
      std::deque<std::string> more = elements(target);
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      lastName = element;
      break;
    }
    levels.push_back(Level{std::move(fd), here, st});
  }

  TrustedWalk walk;
  Level& last = levels.back();
  if (!missing.empty()) {
    walk.end = EndState::kMissing;
  } else if (!lastName.empty()) {
    walk.end = dead ? EndState::kDead : EndState::kNotDirectory;
  } else if (end == WalkEnd::kMountPoint && levels.size() > 1 &&
             last.st.st_dev != levels[levels.size() - 2].st.st_dev) {
    // Another file system is mounted here: the mount finds it or replaces it, and
    // nothing is looked up inside it.
    walk.end = EndState::kMounted;
  } else {
    if (std::string problem = throughProblem(last); !problem.empty()) return untrustedWalk(problem);
    walk.end = EndState::kDirectory;
  }
  walk.deepestPath = last.path;
  walk.deepest = std::move(last.fd);
  walk.missing = std::move(missing);
  walk.path = walk.deepestPath;
  if (!lastName.empty()) walk.path = below(walk.path, lastName);
  for (const std::string& name : walk.missing) walk.path = below(walk.path, name);
  return walk;
}

namespace {

// `path` without trailing slashes, and its last element.
std::pair<std::string, std::string> splitLast(const std::string& path) {
  std::string trimmed = path.substr(0, path.find_last_not_of('/') + 1);
  std::string name = trimmed.substr(trimmed.rfind('/') + 1);
  return {std::move(trimmed), std::move(name)};
}

}  // namespace

bool EndsInFileName(const std::string& path) {
  const std::string name = splitLast(path).second;
  return !name.empty() && name != "." && name != "..";
}

TrustedWalk WalkTrustedParent(const std::string& path, std::string& name) {
  if (!EndsInFileName(path)) return failed(ndfs::NewError("does not end in a file name"));
  auto [trimmed, last] = splitLast(path);
  name = last;
  return WalkTrustedPath(trimmed.substr(0, trimmed.size() - name.size()), WalkEnd::kThrough);
}

ndfs::Result<UniqueFd> CreateMissingDirs(TrustedWalk& walk) {
  if (walk.missing.empty()) return std::move(walk.deepest);
  Level dir;
  dir.path = walk.deepestPath;
  dir.fd = std::move(walk.deepest);
  if (::fstat(dir.fd.Get(), &dir.st) != 0) return systemError(errno, "stat", dir.path);
  for (const std::string& name : walk.missing) {
    if (std::string problem = throughProblem(dir); !problem.empty()) {
      return ndfs::NewError(problem);
    }
    const std::string here = below(dir.path, name);
    if (::mkdirat(dir.fd.Get(), name.c_str(), kNewDirMode) != 0 && errno != EEXIST) {
      return systemError(errno, "mkdir", here);
    }
    Level next;
    next.path = here;
    next.fd = UniqueFd(
        ::openat(dir.fd.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!next.fd.Valid()) return systemError(errno, "open", here);
    if (::fstat(next.fd.Get(), &next.st) != 0) return systemError(errno, "stat", here);
    // One that appeared meanwhile may be another user's (in a sticky directory).
    if (std::string problem = entryProblem(dir, here, next.st); !problem.empty()) {
      return ndfs::NewError(problem);
    }
    dir = std::move(next);
  }
  // The last one is the caller's to work in or mount on; one made by someone else
  // meanwhile must pass as the walk's directories do.
  if (std::string problem = throughProblem(dir); !problem.empty()) return ndfs::NewError(problem);
  walk.missing.clear();
  walk.deepestPath = dir.path;
  return std::move(dir.fd);
}

}  // namespace ndfs::file
