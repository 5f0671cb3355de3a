// The request as a command handler sees it: a snapshot taken by the dispatcher, so
// that a handler running on its own task never touches the server's request or
// connection. A plain value; copies are independent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ndfs::objects {

struct AgentRequest {
  std::string method;
  std::string url;  // the request target as received: path and query, not decoded
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first value of header `name`, matched without regard to letter case; empty
  // when the header is missing.
  std::string Header(std::string_view name) const;
};

}  // namespace ndfs::objects
