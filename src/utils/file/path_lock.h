// Serialises work on one path across threads: the commands that mount or unmount hold a
// PathLock on the resolved mount point, so a second command for the same place waits and
// then finds the first one's mount instead of stacking another. Locks meet in a table:
// the process's own unless another is given; an entry lives only while some thread holds
// or waits for its path. Safe from any thread; a thread must not lock the same path twice.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ndfs::file {

class PathLockTable {
 public:
  struct Entry;

  // The table of the process's commands; never destroyed.
  static PathLockTable& Process();

  // The number of paths held or waited for right now.
  std::size_t Size() const;

 private:
  friend class PathLock;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // guarded by mu_
};

class PathLock {
 public:
  // Blocks until no other PathLock of `table` holds `path`. Paths are compared as given:
  // pass resolved paths so that two spellings of one place share a lock. `table` must
  // outlive the lock.
  explicit PathLock(std::string path, PathLockTable& table = PathLockTable::Process());
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  std::string path_;
  PathLockTable& table_;
  std::shared_ptr<PathLockTable::Entry> entry_;
};

}  // namespace ndfs::file
