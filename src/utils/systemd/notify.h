// Reports the agent's state to the service manager through the notification socket
// (sd_notify). Without NOTIFY_SOCKET in the environment (not started by systemd as a
// Type=notify service) every call does nothing and succeeds. Safe from any thread.
#pragma once

#include <string>

#include "utils/errors/error.h"

namespace ndfs::systemd {

inline constexpr const char* kReady = "READY=1";
inline constexpr const char* kStopping = "STOPPING=1";

// Sends `state` (for example kReady). Returns the error when it could not be sent.
ndfs::Error Notify(const std::string& state);

}  // namespace ndfs::systemd
