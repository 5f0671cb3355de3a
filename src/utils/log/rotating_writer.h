// The daily log file: the name comes from a strftime pattern, the file is switched when
// the name changes, a symbolic link at a fixed path leads to the current file, and files
// older than the maximum age are purged when a new file is opened. The writer owns its
// open file; Write is serialised under the writer's own lock and safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/error.h"
#include "utils/errors/result.h"
#include "utils/os/fd.h"

namespace ndfs::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The mode of the log files (and their lock files) the writer creates, before the umask:
// the owner writes, its group (adm, say) reads, others get nothing.
inline constexpr mode_t kLogFileMode = 0640;

// A rotation holds its lock file for a moment only; an empty one this old was left by a
// process that ended between creating it and writing its id.
inline constexpr std::chrono::seconds kStaleLockAge{60};

struct RotationOptions {
  std::string pattern;  // strftime pattern of the file names
  std::string linkName;  // path of the link to the current file; empty: no link
  std::chrono::nanoseconds period = std::chrono::hours(24);
  std::chrono::seconds maxAge = std::chrono::hours(24 * 30);
  Clock clock = [] { return std::chrono::system_clock::now(); };
};

// Checks that every "%" of `pattern` is followed by a known directive letter or "%".
// Returns an error naming the pattern otherwise.
ndfs::Error ValidatePattern(std::string_view pattern);

// The glob that matches every name the pattern can give: each directive becomes "*",
// and glob characters of the literal parts are escaped.
std::string PatternGlob(std::string_view pattern);

class RotatingWriter {
 public:
  // Fails when the pattern is invalid; the writer returned is never null. Opens no file yet.
  static ndfs::Result<std::unique_ptr<RotatingWriter>> Create(RotationOptions options);
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes `line` with one write to the file for the current period, switching files
  // first when the name has changed. Returns the open or write error; after a failed
  // open the previous file stays current and the next call tries again.
  ndfs::Error Write(std::string_view line);

  // Removes what an earlier process that shared the log path left behind when it ended
  // in the middle of a rotation: lock files ("<name>_lock") whose owner is gone (the
  // process id written in it no longer runs or is this process's own; without an id,
  // older than kStaleLockAge) and link files ("<name>_symlink") that no live lock
  // covers. Either would make the next rotation fail and leave the link missing for
  // the day. Returns one line per removed file for the caller to log (the writer cannot
  // log through the logger that owns it). Call before the first Write.
  std::vector<std::string> RemoveLeftovers();

  // The file name for instant `now`: the start of its period counted in UTC, formatted
  // in local time.
  std::string NameAt(std::chrono::system_clock::time_point now) const;

 private:
  explicit RotatingWriter(RotationOptions options);
  void rotate(const std::string& newName, std::chrono::system_clock::time_point now);

  const RotationOptions options_;
  std::mutex mu_;
  ndfs::os::UniqueFd fd_;    // guarded by mu_
  std::string currentName_;  // guarded by mu_
  std::string writeFailure_;  // guarded by mu_; the context of a failed write
  std::chrono::nanoseconds::rep currentPeriod_ = -1;  // guarded by mu_; number of the period
};

}  // namespace ndfs::log
