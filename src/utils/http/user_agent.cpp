/*
 * Builds the User-Agent once, on the first call, and returns that same static string afterwards.
 */
#include "utils/http/user_agent.h"

#include "utils/version/version.h"

namespace ndfs::http {

const std::string& UserAgent() {
  static const std::string agent = "ndfs/" + ndfs::Version();
  return agent;
}

}  // namespace ndfs::http
