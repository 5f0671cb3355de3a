#include "utils/http/user_agent.h"

namespace ndfs::http {
namespace {
// The release version until the build records it in one place.
constexpr const char* kVersion = "1.0.0";
}  // namespace

const std::string& UserAgent() {
  static const std::string agent = std::string("ndfs/") + kVersion;
  return agent;
}

}  // namespace ndfs::http
