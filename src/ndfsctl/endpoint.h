// Where the agent is: the -agent option. Stateless; thread-safe.
#pragma once

#include <string>

#include "utils/errors/error.h"

namespace ndfs::ctl {

// The agent's default port when -agent names none.
inline constexpr int kDefaultAgentPort = 8866;

struct Endpoint {
  bool tls = false;  // https
  std::string host;  // a name or an address literal, without brackets
  int port = kDefaultAgentPort;

  // "http://host:port" or "https://host:port", IPv6 literals in brackets.
  std::string BaseUrl() const;
};

// Parses "[http://|https://]host[:port][/]", IPv6 literals in brackets ("[::1]:8866").
// Errors name what is wrong (unknown scheme, a path, a bad port, a missing host).
ndfs::Error ParseEndpoint(const std::string& text, Endpoint& out);

// `address` ready to stand as the host of a URL: IPv6 literals in brackets, a zone's '%'
// written as "%25".
std::string UrlHost(const std::string& address);

}  // namespace ndfs::ctl
