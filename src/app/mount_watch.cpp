/*
 * Keeps one start-up mount alive. Each CheckOnce takes the place's PathLock, probes the mount
 * against the mtab within a time limit, and asks the driver to mount it again only when it is
 * dead. lastReport_ carries what the previous look logged, so a repeated state is logged once and
 * a recovery is logged when it ends one. WatchStartupMount owns a single watch and calls CheckOnce
 * forever.
 */
#include "app/mount_watch.h"

#include <thread>
#include <utility>

#include "utils/errors/error.h"
#include "utils/file/path_lock.h"
#include "utils/log/log.h"

namespace ndfs::app {

StartupMountWatch::StartupMountWatch(ndfs::drivers::FileSystemDriver& driver,
                                     std::string mtabPath, std::chrono::milliseconds limit)
    : driver_(driver), mtabPath_(std::move(mtabPath)), limit_(limit) {}

void StartupMountWatch::reportOnce(const std::string& line) {
  // A mount that stays hung or away would otherwise add a line every period.
  if (line == lastReport_) return;
  lastReport_ = line;
  ndfs::log::Warnf("{}", line);
}

MountWatchOutcome StartupMountWatch::CheckOnce() {
  const std::string path = driver_.StartupMountPath();
  // The lock /mount takes for this place: a look never probes or mounts beside one.
  ndfs::file::PathLock lock(path);
  const ndfs::file::MountProbe probe = ndfs::file::ProbeMountPoint(path, mtabPath_, limit_);
  switch (probe.state) {
    case ndfs::file::MountState::kNotMounted:
      reportOnce(fmt::format("start-up mount {} is not mounted; left as it is", path));
      return MountWatchOutcome::kNotMounted;
    case ndfs::file::MountState::kHung:
      // duration_cast truncates, so a 1500 ms limit is reported as "1 s".
      reportOnce(fmt::format("start-up mount {} does not answer within {} s; left as it is", path,
                             std::chrono::duration_cast<std::chrono::seconds>(limit_).count()));
      return MountWatchOutcome::kHung;
    case ndfs::file::MountState::kNotProbed:
      reportOnce(fmt::format("cannot probe the start-up mount {}: {}", path, probe.error));
      return MountWatchOutcome::kNotProbed;
    case ndfs::file::MountState::kLive:
      // "answers again" is logged only when the previous look had logged a problem; a mount that
      // is live from the start logs nothing.
      if (!lastReport_.empty()) ndfs::log::Infof("start-up mount {} answers again", path);
      lastReport_.clear();
      return MountWatchOutcome::kAnswers;
    // Only a dead mount leaves the switch and goes on to be mounted again; every other state has
    // already returned.
    case ndfs::file::MountState::kDead:
      break;
  }
  ndfs::log::Warnf("start-up mount {} is dead ({}); mounting it again", path,
                   ndfs::ErrnoText(probe.code));
  if (ndfs::Error err = driver_.Mount(path, "", {})) {
    const std::string line =
        fmt::format("failed to mount the start-up mount {} again: {}", path, err.Text());
    // Tried again every period; the same failure is logged once.
    if (line != lastReport_) ndfs::log::Errorf("{}", line);
    lastReport_ = line;
    return MountWatchOutcome::kHealFailed;
  }
  ndfs::log::Infof("start-up mount {} mounted again", path);
  lastReport_.clear();
  return MountWatchOutcome::kHealed;
}

void WatchStartupMount(ndfs::drivers::FileSystemDriver& driver,
                       std::chrono::milliseconds period) {
  // One watch serves the whole loop, so lastReport_ carries over from look to look and keeps
  // suppressing repeats.
  StartupMountWatch watch(driver);
  for (;;) {
    std::this_thread::sleep_for(period);
    watch.CheckOnce();
  }
}

}  // namespace ndfs::app
