// Writing a file into a directory held by descriptor, so that no path text another user
// could redirect is followed: the content goes to a new file created with
// O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, under a random name in that directory, is synced,
// and is then renamed onto the target name. Stateless; safe from any thread; the caller
// owns the directory descriptor.
#pragma once

#include <functional>
#include <string>

#include "utils/errors/error.h"
#include "utils/errors/result.h"
#include "utils/os/fd.h"

namespace ndfs::file {

// Fills a new file in `dirFd` through `write` (given its descriptor, open for writing),
// syncs it and renames it onto `name`. On any failure the new file is removed and `name`
// keeps what it held. `dirPath` only names the directory in messages. Returns write's
// error or "<step> \"<dirPath>/<file>\": <reason>".
ndfs::Error ReplaceFileAt(int dirFd, const std::string& dirPath, const std::string& name,
                          const std::function<ndfs::Error(int fd)>& write);

// A scratch file in `dirFd`, open for reading and writing: created as above and unlinked
// at once, so it has no name and vanishes with its descriptor.
ndfs::Result<ndfs::os::UniqueFd> ScratchFileAt(int dirFd, const std::string& dirPath);

}  // namespace ndfs::file
