// The operating system where tests must step in: sleeping, the file-system calls whose
// failures cannot be made on a working machine, and the directories searched for outside
// programs. Components take an Env* whose default is Env::Default(), the real one; a test
// hands over its own (usually an EnvWrapper that changes one call). The real Env lives
// for the whole process and is safe from any thread; a test's Env must outlive every call
// it was given to, and be safe from the threads those calls use.
#pragma once

#include <sys/statfs.h>

#include <chrono>
#include <string>

namespace ndfs::env {

class Env {
 public:
  Env() = default;
  virtual ~Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // The process's real environment; never null, never destroyed.
  static Env* Default();

  // Blocks the calling thread for `duration` (nothing for zero or less).
  virtual void SleepFor(std::chrono::milliseconds duration) = 0;

  // statfs(2) of `path`: 0, or -1 with errno set. May block as long as the file system
  // takes to answer.
  virtual int StatFs(const std::string& path, struct statfs& out) = 0;

  // The directories searched for a program named without "/", ':'-separated as in $PATH
  // (an empty element is the working directory): $PATH, or "/bin:/usr/bin" when unset.
  virtual std::string ProgramSearchPath() = 0;
};

// Forwards every call to `target`; a test derives from it and overrides only the calls
// it fakes. `target` must outlive the wrapper.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target = Env::Default()) : target_(target) {}

  void SleepFor(std::chrono::milliseconds duration) override { target_->SleepFor(duration); }
  int StatFs(const std::string& path, struct statfs& out) override {
    return target_->StatFs(path, out);
  }
  std::string ProgramSearchPath() override { return target_->ProgramSearchPath(); }

 private:
  Env* target_;
};

}  // namespace ndfs::env
