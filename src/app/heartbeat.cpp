#include "app/heartbeat.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "utils/file/path.h"
#include "utils/log/log.h"
#include "utils/metriccollector/agent_metrics.h"
#include "utils/time/rfc3339.h"

namespace ndfs::app {
namespace {

ndfs::Error writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ndfs::ErrnoError(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

ndfs::Error replaceFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ndfs::ErrnoError(errno, "open " + path);
  ndfs::Error err = writeAll(fd, text);
  if (err) err = ndfs::WrapError(err, "write " + path);
  // A network or FUSE file system may report a failed write only when the file is closed.
  if (::close(fd) != 0 && !err) err = ndfs::ErrnoError(errno, "close " + path);
  return err;
}

}  // namespace

std::string HeartbeatPath(const ndfs::config::Configuration& config) {
  return ndfs::file::JoinPath(config.Storage.Directory, config.Storage.Driver.MountPoint) +
         "/heartbeat";
}

ndfs::Error WriteHeartbeat(const std::string& path, std::time_t now) {
  const ndfs::Error err = replaceFile(path, "heartbeat: " + ndfs::timeutil::FormatRfc3339(now) + "\n");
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
