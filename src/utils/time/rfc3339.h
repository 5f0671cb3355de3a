// RFC 3339 time stamps in the process's local zone, as the heartbeat file, the health
// check's probe files and the early log lines write them. Stateless; thread-safe.
#pragma once

#include <ctime>
#include <string>

namespace ndfs::timeutil {

// "YYYY-MM-DDThh:mm:ss" in local time followed by the zone offset as +hh:mm or -hh:mm,
// or "Z" when the local zone is UTC.
std::string FormatRfc3339(std::time_t t);

}  // namespace ndfs::timeutil
