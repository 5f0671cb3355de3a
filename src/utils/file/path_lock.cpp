#include "utils/file/path_lock.h"

#include <map>
#include <mutex>

namespace ndfs::file {

struct PathLock::Entry {
  std::mutex held;
  int users = 0;  // guarded by the table's mutex
};

namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<PathLock::Entry>> entries;  // guarded by mu
};

// Never destroyed: a command thread may still release a path while the process exits.
Table& table() {
  static Table* instance = new Table;
  return *instance;
}

}  // namespace

PathLock::PathLock(std::string path) : path_(std::move(path)) {
  Table& t = table();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    std::shared_ptr<Entry>& slot = t.entries[path_];
    if (!slot) slot = std::make_shared<Entry>();
    ++slot->users;
    entry_ = slot;
  }
  entry_->held.lock();
}

PathLock::~PathLock() {
  entry_->held.unlock();
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (--entry_->users == 0) t.entries.erase(path_);
}

std::size_t LockedPathsForTesting() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.entries.size();
}

}  // namespace ndfs::file
