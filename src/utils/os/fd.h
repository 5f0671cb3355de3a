// UniqueFd: the one owner of a file descriptor; it closes the descriptor exactly once.
// Movable, not copyable. One owner must not be used from several threads at once.
#pragma once

#include <unistd.h>

#include <string>

#include "utils/errors/error.h"

namespace ndfs::os {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }

  // The descriptor, or -1 when none is owned.
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor, ignoring failures (for paths that already failed or only read).
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes the descriptor and reports a failure as "close <name>: <reason>". A network or
  // FUSE file system may report a failed write only here, so writers call it.
  ndfs::Error Close(const std::string& name);

 private:
  int fd_ = -1;
};

}  // namespace ndfs::os
