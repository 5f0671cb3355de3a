#include "utils/file/path_lock.h"

namespace ndfs::file {

struct PathLockTable::Entry {
  std::mutex held;
  int users = 0;  // guarded by the table's mutex
};

PathLockTable& PathLockTable::Process() {
  // Never destroyed: a command thread may still release a path while the process exits.
  static PathLockTable* instance = new PathLockTable;
  return *instance;
}

std::size_t PathLockTable::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

PathLock::PathLock(std::string path, PathLockTable& table) : path_(std::move(path)), table_(table) {
  {
    std::lock_guard<std::mutex> lock(table_.mu_);
    std::shared_ptr<PathLockTable::Entry>& slot = table_.entries_[path_];
    if (!slot) slot = std::make_shared<PathLockTable::Entry>();
    ++slot->users;
    entry_ = slot;
  }
  entry_->held.lock();
}

PathLock::~PathLock() {
  entry_->held.unlock();
  std::lock_guard<std::mutex> lock(table_.mu_);
  if (--entry_->users == 0) table_.entries_.erase(path_);
}

}  // namespace ndfs::file
