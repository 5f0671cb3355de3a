// Clean-up of the health check's probe files ("health-check-<number>") that a check cut
// short (a crash, a hung mount given up on) left in a mount point. Safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ndfs::file {

// Probe files live for seconds; one this old was abandoned. The directory is shared by
// every node, so the bound stays far above any check still running elsewhere.
inline constexpr std::chrono::hours kProbeFileMaxAge{24};

// Removes from `dir` the regular files named "health-check-" plus decimal digits whose
// modification time is `maxAge` or more before `now`, logging one line per file.
// Symbolic links, directories and other names are left alone; failures are logged and
// skipped. Returns the removed paths.
std::vector<std::string> RemoveOldProbeFiles(const std::string& dir,
                                             std::chrono::system_clock::time_point now,
                                             std::chrono::system_clock::duration maxAge);

// Runs RemoveOldProbeFiles(dir, now, kProbeFileMaxAge) on a thread of its own and returns
// at once: listing a hung mount blocks, and start-up must not wait for it.
void StartProbeFileCleanup(const std::string& dir);

}  // namespace ndfs::file
