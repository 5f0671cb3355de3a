// Resolution of host paths to where they really lead, as the kernel would follow them:
// "." and ".." elements and symbolic links are resolved in the part of the path that
// exists; the rest (not created yet, or below a dead mount that cannot be read) is
// cleaned lexically. Stateless and safe from any thread, but it blocks in lstat and
// readlink: on a hung mount it returns only when the mount answers, so callers that must
// not hang run it through AwaitProbe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/error.h"

namespace ndfs::file {

// Links followed before a resolution gives up, as the kernel's limit.
inline constexpr int kMaxSymlinks = 40;

struct ResolvedPath {
  std::string path;          // absolute and clean; no symbolic link in its existing part
  bool exists = false;       // the whole resolved path exists
  bool lastWasLink = false;  // the last element of the given path named a symbolic link
  mode_t mode = 0;           // type and permission bits of the resolved path, when it exists
  nlink_t links = 0;         // its hard-link count, when it exists
  ndfs::Error err;           // why it could not be resolved (the other fields are then unset)
};

// Resolves the absolute `path` (a relative one is an error). A missing element, and one
// that answers ENOTCONN, ESTALE or EIO (a dead mount), ends the part that is resolved;
// any other failing lstat or readlink is returned as "lstat PATH: <reason>". More than
// kMaxSymlinks links give "too many levels of symbolic links".
ResolvedPath ResolvePath(const std::string& path);

// The non-empty elements of a slash-separated text, in order ("/a//b/" gives a, b).
std::vector<std::string> PathElements(std::string_view path);

// Whether an error code says the element is there but its file system no longer answers
// (a dead mount: ENOTCONN, ESTALE or EIO).
bool IsDeadMountError(int code);

// Whether the clean absolute `path` is `dir` or lies below it.
bool IsWithin(std::string_view path, std::string_view dir);

}  // namespace ndfs::file
