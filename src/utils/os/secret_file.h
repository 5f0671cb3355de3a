// Secrets kept in files (an access token, a TLS private key): read only from a file that
// no one but the agent's own user can have written or can read. Each call is independent
// and safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "utils/errors/result.h"

namespace ndfs::os {

// Reads the file at `path` whole when it is a regular file, not a symbolic link, owned by
// the process's effective user, without any permission for group or others, and at most
// `maxBytes` long. Otherwise fails with the reason alone (the caller names the setting
// and the file): "a symbolic link", "not a regular file", "owned by uid <n>, not by the
// agent's user (uid <m>)", "open to group or others (mode <mode>): allow its owner only
// (chmod 600)", "larger than <maxBytes> bytes", or the system's reason. The caller owns
// the text and should wipe it once used.
ndfs::Result<std::string> ReadSecretFile(const std::string& path, std::size_t maxBytes);

}  // namespace ndfs::os
