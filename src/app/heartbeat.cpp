#include "app/heartbeat.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "utils/log/log.h"
#include "utils/strings/escape.h"
#include "utils/metriccollector/agent_metrics.h"
#include "utils/os/fd.h"
#include "utils/os/io.h"
#include "utils/os/path.h"
#include "utils/os/unique_file.h"
#include "utils/time/rfc3339.h"

namespace ndfs::app {
namespace {

// This host's part of the temporary names. Every node of a shared file system writes the
// same heartbeat file, so a node knows its own temporaries by it.
std::string hostPart() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    std::snprintf(host, sizeof host, "pid%d", static_cast<int>(::getpid()));
  }
  std::string part = host;
  std::replace(part.begin(), part.end(), '/', '_');  // a name, never a path
  return part;
}

// Temporaries are ".<name>.<host>.<random number>.tmp"; the agent's earlier versions
// used ".<name>.<host>.tmp".
std::string temporaryPrefix(const std::string& name) { return "." + name + "." + hostPart() + "."; }

bool isOwnTemporary(std::string_view entry, const std::string& prefix) {
  if (entry == prefix + "tmp") return true;
  if (!entry.starts_with(prefix) || !entry.ends_with(".tmp")) return false;
  const std::string_view digits = entry.substr(prefix.size(), entry.size() - prefix.size() - 4);
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the temporaries of this host that an ended process left in the directory. Only
// names are removed (unlinkat never follows a link), and directories are left alone.
void removeOwnTemporaries(int dirFd, const std::string& dir, const std::string& name) {
  const int listFd = ::dup(dirFd);
  DIR* listing = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (listing == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return;
  }
  ::rewinddir(listing);
  const std::string prefix = temporaryPrefix(name);
  while (const dirent* entry = ::readdir(listing)) {
    if (!isOwnTemporary(entry->d_name, prefix)) continue;
    if (::unlinkat(dirFd, entry->d_name, 0) == 0) {
      ndfs::log::Infof("removed leftover heartbeat temporary {}/{}", dir,
                       ndfs::strings::Escaped(entry->d_name));
    }
  }
  ::closedir(listing);
}

// Whether this process still has to look for leftover temporaries in `dir`: once each.
bool firstWriteTo(const std::string& dir) {
  static std::mutex mu;
  static std::set<std::string> swept;  // guarded by mu
  std::lock_guard<std::mutex> lock(mu);
  return swept.insert(dir).second;
}

// Replaces `path` whole or not at all: the text goes to a temporary file beside it,
// which is synced and then renamed over it. A reader sees the old line or the new one,
// never a short or NUL-filled file (what a crash or a full store leaves after an
// in-place rewrite). The directory may be writable by every user of the shared file
// system: it is opened once and every step is taken relative to it, the temporary is
// new (O_EXCL|O_NOFOLLOW under a random name), and a rename replaces a link in the
// file's place instead of following it.
ndfs::Error replaceFile(const std::string& path, const std::string& text) {
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  ndfs::os::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.Valid()) return ndfs::ErrnoError(errno, "open " + dir);
  auto tmp = ndfs::os::CreateUniqueFile(dirFd.Get(), dir, temporaryPrefix(name), ".tmp", 0644);
  if (!tmp) return tmp.error();
  const std::string tmpPath = ndfs::os::JoinPath(dir, tmp->name);
  ndfs::Error err = ndfs::os::WriteAll(tmp->fd.Get(), text, "write " + tmpPath);
  if (!err && ::fsync(tmp->fd.Get()) != 0) err = ndfs::ErrnoError(errno, "fsync " + tmpPath);
  // A network or FUSE file system may report a failed write only when the file is closed.
  ndfs::Error closeErr = tmp->fd.Close(tmpPath);
  if (!err) err = closeErr;
  if (!err && ::renameat(dirFd.Get(), tmp->name.c_str(), dirFd.Get(), name.c_str()) != 0) {
    err = ndfs::ErrnoError(errno, "rename " + tmpPath + " to " + path);
  }
  if (err) {
    ::unlinkat(dirFd.Get(), tmp->name.c_str(), 0);
    return err;
  }
  if (firstWriteTo(dir)) removeOwnTemporaries(dirFd.Get(), dir, name);
  return {};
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
