// The TCP connection that carries a command to the agent. It is opened before the
// request is built, so that the callback listener can take the local address of the very
// route the request uses (a name may resolve to IPv6 and IPv4 addresses, and only one of
// them may reach the agent). Owns its socket; not thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "ndfsctl/endpoint.h"
#include "utils/errors/error.h"
#include "utils/os/fd.h"

namespace ndfs::ctl {

class AgentConnection {
 public:
  AgentConnection() = default;
  AgentConnection(AgentConnection&& other) noexcept = default;
  AgentConnection& operator=(AgentConnection&& other) noexcept = default;

  // Connects to the endpoint's addresses in the resolver's order until one answers,
  // giving each at most 10 s and stopping at `deadline`. Errors: the name does not
  // resolve, or "connect to <address>:<port>: <reason>" for the last address tried.
  static ndfs::Error Open(const Endpoint& endpoint,
                          std::chrono::steady_clock::time_point deadline, AgentConnection& out);

  // The connected socket, now owned by the caller; -1 when already released.
  int Release() { return fd_.Release(); }
  const std::string& LocalAddress() const { return localAddress_; }  // numeric
  const std::string& AgentAddress() const { return agentAddress_; }  // numeric

 private:
  ndfs::os::UniqueFd fd_;
  std::string localAddress_;
  std::string agentAddress_;
};

}  // namespace ndfs::ctl
