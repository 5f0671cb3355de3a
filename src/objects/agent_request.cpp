/*
 * Scans the headers in arrival order, so the first of duplicate headers wins.
 */
#include "objects/agent_request.h"

#include "utils/strings/ascii.h"

namespace ndfs::objects {

std::string AgentRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ndfs::strings::EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

}  // namespace ndfs::objects
