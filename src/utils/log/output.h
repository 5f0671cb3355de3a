// The logger's last resort for its own failures. Safe from any thread; a text written in
// one call never interleaves only because its callers hold their own locks.
#pragma once

#include <string_view>

namespace ndfs::log {

// Writes `text` to standard error, ignoring failures: there is nowhere left to report them.
void WriteStderr(std::string_view text);

}  // namespace ndfs::log
