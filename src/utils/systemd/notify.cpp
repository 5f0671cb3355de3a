#include "utils/systemd/notify.h"

#include <systemd/sd-daemon.h>

#include <cstring>

namespace ndfs::systemd {

ndfs::Error Notify(const std::string& state) {
  // The variable stays set: both states go to the same socket over the process's life.
  const int sent = sd_notify(0, state.c_str());
  if (sent < 0) {
    return ndfs::NewError("unable to notify the service manager of " + state + ": " +
                          std::strerror(-sent));
  }
  return {};
}

}  // namespace ndfs::systemd
