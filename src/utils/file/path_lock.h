// Serialises work on one path across threads: the commands that mount or unmount hold a
// PathLock on the resolved mount point, so a second command for the same place waits and
// then finds the first one's mount instead of stacking another. One table for the whole
// process; an entry lives only while some thread holds or waits for its path. Safe from
// any thread; a thread must not lock the same path twice.
#pragma once

#include <memory>
#include <string>

namespace ndfs::file {

class PathLock {
 public:
  // Blocks until no other PathLock holds `path`. Paths are compared as given: pass
  // resolved paths so that two spellings of one place share a lock.
  explicit PathLock(std::string path);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  struct Entry;

 private:
  std::string path_;
  std::shared_ptr<Entry> entry_;
};

// The number of paths held or waited for right now.
std::size_t LockedPathsForTesting();

}  // namespace ndfs::file
