// The User-Agent that every callback carries: "ndfs/<version>". Immutable once built;
// safe from any thread.
#pragma once

#include <string>

namespace ndfs::http {

const std::string& UserAgent();

}  // namespace ndfs::http
