// The agent's one edit of the Redis server configuration that it writes itself: the
// `requirepass` directive. The password is written in redis.conf's double-quoted form,
// so any password parses and none can add a directive. Stateless; each call replaces
// the file as a whole, so two concurrent calls on one file are not supported.
#pragma once

#include <string>

#include "utils/errors/error.h"

namespace ndfs::drivers::juicefs::metadata {

// `value` as one double-quoted redis.conf argument: backslash, double quote, line feed,
// carriage return and tab escaped as \\ \" \n \r \t, other control bytes as \xHH.
std::string QuoteRedisConfValue(const std::string& value);

// Makes "requirepass <quoted password>" the file's last line and its only active
// requirepass directive (earlier ones, from earlier starts or by hand, are dropped;
// commented-out ones stay). The file is replaced atomically (a temporary file beside it,
// then renamed over it); an existing file keeps its owner and group and its mode capped
// at 0640 (it now holds a password), and a symbolic link is followed to its target. A
// missing file is created with mode 0640, owner root and group "redis" when that group
// exists (root otherwise). Returns the failing step's error; the file is then unchanged.
ndfs::Error SetRequirePass(const std::string& path, const std::string& password);

}  // namespace ndfs::drivers::juicefs::metadata
