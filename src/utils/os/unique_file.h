// New files in directories that other users may write (the shared volume): each is
// created relative to an open directory under a name that carries kernel randomness,
// with O_CREAT|O_EXCL|O_NOFOLLOW, so a file or link planted there is never opened,
// followed or truncated. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "utils/errors/result.h"
#include "utils/os/fd.h"

namespace ndfs::os {

struct UniqueFile {
  UniqueFd fd;       // open for reading and writing
  std::string name;  // the entry's name in its directory
};

// Creates "<prefix><random decimal number><suffix>" in the directory open as `dirFd`,
// with mode `mode` before the umask. A name already taken (by anything, a link included)
// is left alone and another drawn. Fails with "open <dirPath>/<name>: <reason>";
// `dirPath` only names the directory in the message.
ndfs::Result<UniqueFile> CreateUniqueFile(int dirFd, std::string_view dirPath,
                                          std::string_view prefix, std::string_view suffix,
                                          mode_t mode);

}  // namespace ndfs::os
