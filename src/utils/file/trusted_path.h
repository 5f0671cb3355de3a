// Walks of host paths that no user but root can change. A directory is trusted when it
// belongs to root (or to the agent's own user) and nobody else may write to it; a sticky
// directory of root's (such as /tmp) is trusted too, but each entry in it must then
// belong to root as well. A path whose every directory on the way, from "/" down, is
// trusted cannot be redirected under the agent by another user, so what a walk found
// stays true while the agent acts on the path. The walk opens each element with
// O_NOFOLLOW from the descriptor of the directory before it, and follows only links that
// such a directory holds. Stateless; safe from any thread. It blocks on the file systems
// on the way: callers that must not hang on a dead mount run it through AwaitProbe.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "utils/errors/error.h"
#include "utils/errors/result.h"
#include "utils/os/fd.h"

namespace ndfs::file {

// What the walk does with the last element of the path when it is a directory.
enum class WalkEnd {
  kThrough,     // the agent works inside it: it must be trusted like every directory before
  kMountPoint,  // the agent mounts on it: it may also be the root of a mounted file system
};

// What the last element of the walked path turned out to be.
enum class EndState {
  kDirectory,     // a trusted directory; `deepest` is it
  kMounted,       // the root of a file system mounted there (kMountPoint); `deepest` is it
  kDead,          // a mount whose file system does not answer; `deepest` is its parent
  kNotDirectory,  // an entry that is no directory (the last one, or one with more elements
                  // after it, which are ignored): `path` names it, `deepest` is its parent
  kMissing,       // missing; `missing` holds it and the missing directories above it
};

struct TrustedWalk {
  std::string path;                  // where the whole path leads: absolute and clean
  ndfs::os::UniqueFd deepest;        // O_PATH descriptor of the deepest directory opened
  std::string deepestPath;           // that directory's path
  std::vector<std::string> missing;  // the elements below it that do not exist yet
  EndState end = EndState::kMissing;
  bool untrusted = false;  // `err` says which element another user could change
  ndfs::Error err;         // why the walk stopped; the other fields are then unset
};

// Walks the absolute `path` from "/": "." and ".." elements and links resolved as the
// kernel would, every directory passed through checked as described above. Errors: an
// untrusted element ("\"/a/b\" can be written by other users", "\"/a/b\" belongs to uid
// N", "\"/tmp/x\" in the sticky directory \"/tmp\" belongs to uid N"; `untrusted` set),
// a link chain longer than 40 ("too many levels of symbolic links"), or a failing system
// call ("open \"/a/b\": <reason>"); a dead mount with more elements after it is one.
TrustedWalk WalkTrustedPath(const std::string& path, WalkEnd end);

// Whether `path` ends in a file name: its last element, trailing slashes ignored, is
// neither empty nor "." nor "..".
bool EndsInFileName(const std::string& path);

// Walks the directory of the file `path` with WalkEnd::kThrough and sets `name` to the
// file's name. Fails with "does not end in a file name" unless EndsInFileName(path).
TrustedWalk WalkTrustedParent(const std::string& path, std::string& name);

// Creates `walk.missing` one below the other from `walk.deepest` (mkdirat with mode 0755
// before the umask; each new directory opened O_NOFOLLOW|O_DIRECTORY and checked like the
// walk's before the next is made). A directory that appears meanwhile counts as created
// when it passes the same check. Returns the descriptor of the last one (of
// `walk.deepest` when nothing is missing), or "mkdir \"<path>\": <reason>" or an
// untrusted-element error.
ndfs::Result<ndfs::os::UniqueFd> CreateMissingDirs(TrustedWalk& walk);

// Whether `uid` is root or the agent's own user.
bool IsTrustedOwner(unsigned uid);

// Whether another user could replace the entry with status `entry` of the (trusted)
// directory with status `dir`: a sticky directory that others may write to, and an entry
// that is not root's or the agent's.
bool IsForeignEntry(const struct stat& dir, const struct stat& entry);

}  // namespace ndfs::file
