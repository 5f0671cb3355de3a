// Mount-table lookups and mount-point directory creation used by the drivers.
// Stateless; safe from any thread. The table path is a parameter so tests can point
// it at a file of their own.
#pragma once

#include <string>

#include "utils/errors/error.h"
#include "utils/errors/result.h"

namespace ndfs::file {

inline constexpr const char* kMtabPath = "/etc/mtab";

// Whether a file system whose type begins with `mountType` is mounted exactly at
// `mountPath`. Mount points are compared after decoding the table's octal escapes and
// cleaning both sides; the type stays a prefix test ("nfs" matches nfs4). Lines with
// fewer than six fields never match. Logs "find mounted path: %s" at info on a match.
// Fails only when the table cannot be opened; a read error part-way means "not mounted".
// Mind that the result converts to true when it holds a value, whichever: test *result.
ndfs::Result<bool> IsMounted(const std::string& mountPath, const std::string& mountType,
                             const std::string& mtabPath = kMtabPath);

// Creates `dirName` with its missing parents (mode 0755 before umask) when it does not
// exist, logging "Directory %s created.". The path must be trusted (trusted_path.h): each
// directory is made with mkdirat from the checked descriptor of the one above it, never by
// walking the text again. An existing path (even a file, or one below a file, or a dead
// mount) is success with "Directory %s already exists.". Returns "\"PATH\" is not a
// trusted path: <which element>" or the walk's or creation's error, without a log line.
ndfs::Error CreateDirIfNotExist(const std::string& dirName);

// Decodes the octal escapes the kernel writes in mount-table fields (\040, \011, \012, \134).
std::string DecodeMtabField(const std::string& field);

}  // namespace ndfs::file
