// The heartbeat writer: every 30 seconds it replaces the file "heartbeat" in the
// configured mount-point directory with one line carrying the local time, so readers
// of the shared file system can tell when this agent last wrote. Runs on a thread of
// its own for the life of the process; reads dfsConfig, which is fixed by then.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "config/config.h"
#include "utils/errors/error.h"

namespace ndfs::app {

inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// Writes heartbeats forever; the first write comes one period after the call. Never
// returns. Start it on a thread of its own.
[[noreturn]] void startHeartbeat();

// "<storage.directory joined with storage.driver.mountPoint>/heartbeat".
std::string HeartbeatPath(const ndfs::config::Configuration& config);

// One write step: replaces `path` (mode 0644 when created; its directory is never
// created) with "heartbeat: <time>\n", whole or not at all: the line goes to a new
// temporary file ".heartbeat.<host name>.<random number>.tmp" beside it, is synced, and
// the temporary is renamed over `path`; on failure the temporary is removed and `path`
// left as it was. No link in the directory is ever followed (other users may write
// there). The first successful write of the process to a directory also removes this
// host's temporaries that an ended process left there (of either that form or the older
// ".heartbeat.<host name>.tmp"). Logs the outcome, and a warning with the time taken
// when the step took longer than `slowAfter`. Returns the failure.
ndfs::Error WriteHeartbeat(const std::string& path, std::time_t now,
                           std::chrono::steady_clock::duration slowAfter = kHeartbeatPeriod);

// The fixed-rate schedule: given the tick just served and the time its write ended,
// the tick to serve next. Ticks fall due at start + k * period; when some fell due
// during the write, the latest of them is served at once and the others are skipped.
std::chrono::steady_clock::time_point NextHeartbeatTick(
    std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration period,
    std::chrono::steady_clock::time_point served, std::chrono::steady_clock::time_point now);

}  // namespace ndfs::app
