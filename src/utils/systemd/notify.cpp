#include "utils/systemd/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ndfs::systemd {
namespace {

ndfs::Error notifyFailed(const std::string& state, const std::string& reason) {
  return ndfs::NewError("unable to notify the service manager of " + state + ": " + reason);
}

}  // namespace

// The notification protocol is one datagram on a Unix socket whose address the service
// manager puts in NOTIFY_SOCKET: a path, or "@name" for the abstract namespace. Speaking
// it here keeps libsystemd and its compression and crypto libraries out of the process.
ndfs::Error Notify(const std::string& state) {
  const char* address = std::getenv("NOTIFY_SOCKET");
  if (address == nullptr || address[0] == '\0') return {};
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(address);
  if ((address[0] != '/' && address[0] != '@') || length >= sizeof(to.sun_path)) {
    return notifyFailed(state, "NOTIFY_SOCKET is not a Unix socket address");
  }
  std::memcpy(to.sun_path, address, length);
  if (address[0] == '@') to.sun_path[0] = '\0';
  // An abstract name is as long as given; a path ends at its NUL.
  const auto toLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
                                               (address[0] == '@' ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return notifyFailed(state, std::strerror(errno));
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&to), toLength);
  const int sendErrno = errno;
  ::close(fd);
  if (sent < 0) return notifyFailed(state, std::strerror(sendErrno));
  if (static_cast<std::size_t>(sent) != state.size()) {
    return notifyFailed(state, "the message was cut short");
  }
  return {};
}

}  // namespace ndfs::systemd
