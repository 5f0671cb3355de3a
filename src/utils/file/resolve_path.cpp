/*
 * Resolves absolute host paths the way the kernel follows them, using lstat and readlink, along
 * with small path helpers. ResolvePath keeps a queue of elements still to visit and a list of
 * parts already settled. Each symbolic link it finds puts its target's elements at the front of
 * the queue, and an absolute target starts again from the root. Once an element is missing or sits
 * on a dead mount, the rest of the path is only cleaned lexically.
 */
#include "utils/file/resolve_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

namespace ndfs::file {
namespace {

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/" + parts[i];
  // No parts, as after "/..", give the root.
  return out.empty() ? "/" : out;
}

ndfs::Error readLink(const std::string& path, std::string& target) {
  std::vector<char> buf(PATH_MAX);
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return ndfs::ErrnoError(errno, "readlink " + path);
  // A result that fills the whole buffer may have been cut short, so it is treated as too long.
  if (static_cast<std::size_t>(n) >= buf.size()) {
    return ndfs::ErrnoError(ENAMETOOLONG, "readlink " + path);
  }
  target.assign(buf.data(), static_cast<std::size_t>(n));
  return {};
}

}  // namespace

std::vector<std::string> PathElements(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // The leading slash makes the first span empty, so "/a/b" and "a/b" give the same elements.
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool IsDeadMountError(int code) { return code == ENOTCONN || code == ESTALE || code == EIO; }

bool IsWithin(std::string_view path, std::string_view dir) {
  // The root contains every absolute path.
  if (dir == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(dir)) return false;
  // This is a boundary check: "/ab" is not within "/a", but "/a/b" is.
  return path.size() == dir.size() || path[dir.size()] == '/';
}

ResolvedPath ResolvePath(const std::string& path) {
  ResolvedPath result;
  if (path.empty() || path.front() != '/') {
    result.err = ndfs::NewError("not an absolute path");
    return result;
  }
  std::deque<std::string> todo;
  for (auto& e : PathElements(path)) todo.push_back(std::move(e));
  // parts[0, known) exist and hold no link; the elements after them were missing or
  // unreadable and are only cleaned.
  std::vector<std::string> parts;
  std::size_t known = 0;
  int links = 0;

  while (!todo.empty()) {
    std::string element = std::move(todo.front());
    todo.pop_front();
    if (element == ".") continue;
    if (element == "..") {
      // `parts` holds no link, so its lexical parent is the real one.
      if (!parts.empty()) parts.pop_back();
      // Stepping back past the last known part shrinks the known part along with parts.
      if (known > parts.size()) known = parts.size();
      continue;
    }
    // After a missing or dead element, nothing more is looked up; later elements are only
    // appended.
    if (known < parts.size()) {
      parts.push_back(std::move(element));
      continue;
    }
    // The candidate is built only from settled parts, which hold no link, so lstat sees the
    // element itself and not what it points to.
    const std::string candidate = joined(parts, parts.size()) + (parts.empty() ? "" : "/") +
                                  element;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      int code = errno;
      // ENOENT or a dead mount keeps the element but leaves known where it is; every other error
      // stops the resolution.
      if (code != ENOENT && !IsDeadMountError(code)) {
        result.err = ndfs::ErrnoError(code, "lstat " + candidate);
        return result;
      }
      parts.push_back(std::move(element));
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      parts.push_back(std::move(element));
      known = parts.size();
      continue;
    }
    // The 41st link followed fails.
    if (++links > kMaxSymlinks) {
      result.err = ndfs::NewError("lstat " + candidate + ": too many levels of symbolic links");
      return result;
    }
    std::string target;
    if (ndfs::Error err = readLink(candidate, target)) {
      result.err = err;
      return result;
    }
    // This is set whenever nothing is queued after the link, so a link that is the last element of
    // an earlier link's target also counts.
    if (todo.empty()) result.lastWasLink = true;
    if (!target.empty() && target.front() == '/') {
      parts.clear();
      known = 0;
    }
    std::vector<std::string> more = PathElements(target);
    // Target elements go in front of what is left: in "/a/b", where a links to "x/y", the queue
    // becomes x, y, b.
    todo.insert(todo.begin(), more.begin(), more.end());
  }

  result.path = joined(parts, parts.size());
  // known equals parts.size() only if no element was missing or dead.
  result.exists = known == parts.size();
  if (result.exists) {
    // Asked again: a ".." may have stepped back from the element looked at last.
    struct stat st {};
    // A second lstat is needed here; for example, "/a/b/.." last looked at b, but the result is
    // "/a".
    if (::lstat(result.path.c_str(), &st) != 0) {
      result.err = ndfs::ErrnoError(errno, "lstat " + result.path);
      return result;
    }
    result.mode = st.st_mode;
    result.links = st.st_nlink;
  }
  return result;
}

}  // namespace ndfs::file
