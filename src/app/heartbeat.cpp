#include "app/heartbeat.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "utils/log/log.h"
#include "utils/metriccollector/agent_metrics.h"
#include "utils/os/fd.h"
#include "utils/os/io.h"
#include "utils/os/path.h"
#include "utils/time/rfc3339.h"

namespace ndfs::app {
namespace {

// The temporary file beside `path`. Every node of a shared file system writes the same
// heartbeat file, so the name carries this host's name: nodes never share a temporary.
std::string temporaryPath(const std::string& path) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    std::snprintf(host, sizeof host, "pid%d", static_cast<int>(::getpid()));
  }
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + "." + host + ".tmp";
}

// Replaces `path` whole or not at all: the text goes to a temporary file beside it,
// which is synced and then renamed over it. A reader sees the old line or the new one,
// never a short or NUL-filled file (what a crash or a full store leaves after an
// in-place rewrite).
ndfs::Error replaceFile(const std::string& path, const std::string& text) {
  const std::string tmp = temporaryPath(path);
  ndfs::os::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.Valid()) return ndfs::ErrnoError(errno, "open " + tmp);
  ndfs::Error err = ndfs::os::WriteAll(fd.Get(), text, "write " + tmp);
  if (!err && ::fsync(fd.Get()) != 0) err = ndfs::ErrnoError(errno, "fsync " + tmp);
  // A network or FUSE file system may report a failed write only when the file is closed.
  ndfs::Error closeErr = fd.Close(tmp);
  if (!err) err = closeErr;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = ndfs::ErrnoError(errno, "rename " + tmp + " to " + path);
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

std::string HeartbeatPath(const ndfs::config::Configuration& config) {
  return ndfs::os::JoinPath(config.Storage.Directory, config.Storage.Driver.MountPoint) +
         "/heartbeat";
}

ndfs::Error WriteHeartbeat(const std::string& path, std::time_t now,
                           std::chrono::steady_clock::duration slowAfter) {
  const auto started = std::chrono::steady_clock::now();
  const ndfs::Error err =
      replaceFile(path, "heartbeat: " + ndfs::timeutil::FormatRfc3339(now) + "\n");
  // A hung mount blocks the write for minutes and the thread with it; say so once it
  // returns, since nothing else is logged in the meantime.
  const auto took = std::chrono::steady_clock::now() - started;
  if (took > slowAfter) {
    ndfs::log::Warnf("heartbeat write to {} took {:.1f}s, longer than the {:g}s interval", path,
                     std::chrono::duration<double>(took).count(),
                     std::chrono::duration<double>(slowAfter).count());
  }
  if (err) {
    ndfs::log::Errorf("Failed to write heartbeat to {}: {}", path, err.Text());
  } else {
    ndfs::log::Debugf("Successfully wrote heartbeat to {}", path);
    ndfs::metriccollector::SetHeartbeatSuccess();
  }
  return err;
}

std::chrono::steady_clock::time_point NextHeartbeatTick(
    std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration period,
    std::chrono::steady_clock::time_point served, std::chrono::steady_clock::time_point now) {
  const auto latestDue = start + ((now - start) / period) * period;
  return latestDue > served ? latestDue : served + period;
}

void startHeartbeat() {
  const auto start = std::chrono::steady_clock::now();
  auto tick = start + kHeartbeatPeriod;
  for (;;) {
    std::this_thread::sleep_until(tick);
    // The configuration is read again for every write.
    WriteHeartbeat(HeartbeatPath(ndfs::config::dfsConfig), std::time(nullptr));
    tick = NextHeartbeatTick(start, kHeartbeatPeriod, tick, std::chrono::steady_clock::now());
  }
}

}  // namespace ndfs::app
