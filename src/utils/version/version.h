// The agent's release version and the source revision it was built from, both fixed at
// build time. Immutable; safe to call from any thread.
#pragma once

#include <string>

namespace ndfs {

// The project's release version, e.g. "1.0.0".
const std::string& Version();

// The git revision of the source tree at build time: an abbreviated commit hash, with
// "-dirty" appended when tracked files had changes; "unknown" when the tree was built
// outside a git checkout.
const std::string& Revision();

}  // namespace ndfs
