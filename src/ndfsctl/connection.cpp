/*
 * Resolves the agent's name and tries each address in turn with a non-blocking connect. Each
 * attempt is bounded by both the caller's deadline and a 10-second limit per address. The first
 * socket that connects, and whose local and remote addresses can both be written numerically,
 * becomes the connection. A failure at any step moves on to the next address and keeps only that
 * address's error. The numeric local address is what the callback listener takes.
 */
#include "ndfsctl/connection.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace ndfs::ctl {
namespace {

using Clock = std::chrono::steady_clock;

// One unreachable address must not use up the whole time-out when another may answer.
constexpr std::chrono::seconds kPerAddress(10);

std::string numericHost(const sockaddr* addr, socklen_t len) {
  char host[NI_MAXHOST];
  // NI_NUMERICHOST stops getnameinfo from doing a reverse lookup; the empty string returned on
  // failure tells Open that the address cannot be written.
  if (::getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return host;
}

// Connects `fd` (non-blocking) to `addr` by `until`; 0 or an errno value.
int connectBy(int fd, const addrinfo& addr, Clock::time_point until) {
  if (::connect(fd, addr.ai_addr, addr.ai_addrlen) == 0) return 0;
  // A non-blocking connect that has not finished reports EINPROGRESS; any other errno is a final
  // failure for this address.
  if (errno != EINPROGRESS) return errno;
  while (true) {
    // Rounded up, so a remainder under a millisecond still gets one poll instead of counting as a
    // time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    // Capped at 60 s; the loop polls again until `until`.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    // EINTR and a poll that returns 0 both go round the loop, which recomputes the time left.
    if (ready < 0 && errno != EINTR) return errno;
    if (ready > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      // Once the socket is writable, SO_ERROR holds the connect's outcome: 0 when connected,
      // otherwise the errno.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
      return err;
    }
  }
}

}  // namespace

ndfs::Error AgentConnection::Open(const Endpoint& endpoint, Clock::time_point deadline,
                                  AgentConnection& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  const int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return ndfs::NewError(fmt::format("cannot resolve {:?}: {}", endpoint.host, gai_strerror(rc)));
  }
  // Frees the resolver's list on every return path below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);

  ndfs::Error last;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const std::string address = numericHost(a->ai_addr, a->ai_addrlen);
    AgentConnection c;
    c.fd_ =
        ndfs::os::UniqueFd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!c.fd_.Valid()) {
      last = ndfs::ErrnoError(errno, "cannot open a socket");
      continue;
    }
    // With 25 s left, for example, the first address gets until now+10 s; a later address gets
    // less once the deadline is nearer than 10 s.
    const int err = connectBy(c.fd_.Get(), *a, std::min(deadline, Clock::now() + kPerAddress));
    if (err != 0) {
      // UrlHost puts an IPv6 address in brackets, so the message reads as "[::1]:8866".
      last = ndfs::ErrnoError(err, fmt::format("connect to {}:{}", UrlHost(address), port));
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(c.fd_.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      last = ndfs::ErrnoError(errno, "cannot read the local address");
      continue;
    }
    c.localAddress_ = numericHost(reinterpret_cast<sockaddr*>(&local), len);
    c.agentAddress_ = address;
    if (c.localAddress_.empty() || c.agentAddress_.empty()) {
      last = ndfs::NewError("cannot write the connection's addresses");
      continue;
    }
    out = std::move(c);
    return {};
  }
  return last;
}

}  // namespace ndfs::ctl
