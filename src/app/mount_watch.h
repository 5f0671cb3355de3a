// The watch over the start-up mount: once per heartbeat period it asks the mount whether
// it still answers and, when it is dead (its FUSE daemon gone: ENOTCONN; a stale NFS
// handle: ESTALE; EIO), has the driver mount it again, with the start-up options, the way
// /mount of that place would. A mount that does not answer at all (hung) may still come
// back and is never detached; one that is gone from the table was unmounted on purpose
// and is left so. Each look holds the PathLock of the place, so it never runs beside a
// /mount of it. One watch per process, on a thread of its own; the driver must outlive it.
#pragma once

#include <chrono>
#include <string>

#include "drivers/driver.h"
#include "utils/file/dead_mount.h"

namespace ndfs::app {

// What one look at the start-up mount found, and did.
enum class MountWatchOutcome {
  kAnswers,     // live: nothing to do
  kNotMounted,  // nothing is mounted there
  kHung,        // no answer within the probe limit; left as it is
  kNotProbed,   // no probe could run
  kHealed,      // dead, and mounted again
  kHealFailed,  // dead, and the mount again failed
};

class StartupMountWatch {
 public:
  // Watches `driver`'s start-up mount, listed in `mtabPath`, giving it `limit` to answer.
  explicit StartupMountWatch(ndfs::drivers::FileSystemDriver& driver,
                             std::string mtabPath = ndfs::file::kMtabPath,
                             std::chrono::milliseconds limit = ndfs::file::kMountProbeLimit);

  // Looks once and heals a dead mount. Logs what it found when that differs from the
  // last look (a heal, and each heal that fails with a new error, always). Not for
  // several threads at once.
  MountWatchOutcome CheckOnce();

 private:
  // Logs `line` at warning level unless the last look logged the same.
  void reportOnce(const std::string& line);

  ndfs::drivers::FileSystemDriver& driver_;
  const std::string mtabPath_;
  const std::chrono::milliseconds limit_;
  std::string lastReport_;  // what the last look logged; "" after a look that found it fine
};

// Watches `driver`'s start-up mount for the rest of the process, one look per `period`,
// the first one period after the call. Never returns; start it on a thread of its own.
[[noreturn]] void WatchStartupMount(ndfs::drivers::FileSystemDriver& driver,
                                    std::chrono::milliseconds period);

}  // namespace ndfs::app
