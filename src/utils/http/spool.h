// The durable copy of callbacks waiting for delivery: one file per callback in one private
// directory, removed once the callback is delivered or given up, so that results survive a
// restart of the agent. Files are named so that their names sort by age. Writes come in
// batches (SpoolWriter): the files of a batch are made durable together, with one sync of
// their data and one of the directory, however many the batch holds (on FUSE, one sync
// per file, a few at a time, and one of the directory).
// The directory is opened once (Open) and every later step works relative to that
// descriptor, so a path swapped afterwards is never followed. After Open the methods may be
// called from several threads at once; each call works on its own files.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "utils/errors/error.h"
#include "utils/http/http_post.h"
#include "utils/os/fd.h"

namespace ndfs::http {

struct SpooledCallback {
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::system_clock::time_point finished;  // when the command finished
};

// How a batch is made durable; each returns 0 or -1 with errno, like the calls they stand
// for. Tests count or slow them.
struct SpoolSync {
  // The data of every file written in the batch: syncfs of the spool's file system. On a
  // FUSE file system, where the kernel does not pass syncfs on to the daemon, each file
  // is synced (fsync) instead as it is written, and this is not called.
  std::function<int(int dirFd)> files;
  // The names the batch added: fsync of the directory.
  std::function<int(int dirFd)> names;
};
SpoolSync SystemSpoolSync();

class Spool {
 public:
  explicit Spool(std::string dir, SpoolSync sync = SystemSpoolSync())
      : dir_(std::move(dir)), sync_(std::move(sync)) {}
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  const std::string& Dir() const { return dir_; }

  // The checks Open makes, without creating or opening anything: `dir` is missing in an
  // existing parent, or a directory (not a link) of the agent's user with no permission
  // for group or others. Returns Open's error otherwise.
  static ndfs::Error Check(const std::string& dir);

  // Opens the directory without following a link, creating it with mode 0700 when it is
  // missing. It must belong to the agent's user and grant no permission to group or
  // others, since its files are replayed as the agent's own results. Returns
  // `invalid delivery.spoolDir "<dir>": <why>` otherwise.
  ndfs::Error Open();

  // One callback of a batch: in `callback`; out the file's name, or why it was not kept.
  struct Item {
    const SpooledCallback* callback = nullptr;
    std::string name;
    ndfs::Error err;
  };
  // Writes each callback to a new file of mode 0600 under a temporary name, syncs the
  // data of all, gives each its final name, and syncs the directory once. An item that
  // fails gets its error and leaves no file behind.
  void WriteBatch(std::vector<Item>& items) const;

  // Removes a file written by WriteBatch; a failure is logged as a warning.
  void Remove(const std::string& name) const;

  // Every callback in the directory, oldest first, with its file's name. An entry that is
  // not a regular file of the agent's user (a link, a FIFO, a directory, a stranger's file)
  // is logged and skipped without being opened for reading or touched. A file that cannot
  // be read back (cut short, not the expected JSON) is renamed to "<name>.bad" with a
  // warning and skipped; files already named ".bad" are left alone.
  struct Entry {
    std::string name;
    SpooledCallback callback;
  };
  std::vector<Entry> Load() const;

  // "<dir>/<name>", for log lines.
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string writeTemp(Item& item) const;

  std::string dir_;
  SpoolSync sync_;
  ndfs::os::UniqueFd dirFd_;   // set by Open
  bool syncEachFile_ = false;  // set by Open: syncfs does not reach this file system
};

}  // namespace ndfs::http
