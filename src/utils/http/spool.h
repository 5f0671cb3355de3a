// The durable copy of callbacks waiting for delivery: one file per callback in one
// directory, written and synced (file and directory) before the callback's first try and
// removed once it is delivered or given up, so results survive a restart of the agent.
// Files are named so that their names sort by age. Methods may be called from several
// threads at once; each call works on its own file.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "utils/errors/error.h"
#include "utils/http/http_post.h"

namespace ndfs::http {

struct SpooledCallback {
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::system_clock::time_point finished;  // when the command finished
};

class Spool {
 public:
  explicit Spool(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }

  // Creates the directory (mode 0700) when missing. Returns the creation error.
  ndfs::Error Open() const;

  // Writes `cb` to a new file of mode 0600, syncs it and the directory, and sets `path`.
  // Returns the write error (no file is left behind).
  ndfs::Error Write(const SpooledCallback& cb, std::string& path) const;

  // Removes a file written by Write; a failure is logged as a warning.
  void Remove(const std::string& path) const;

  // Every callback in the directory, oldest first, with its path. A file that cannot be
  // read back (cut short, not the expected JSON) is renamed to "<name>.bad" with a
  // warning and skipped; files already named ".bad" are left alone.
  struct Entry {
    std::string path;
    SpooledCallback callback;
  };
  std::vector<Entry> Load() const;

 private:
  std::string dir_;
};

}  // namespace ndfs::http
