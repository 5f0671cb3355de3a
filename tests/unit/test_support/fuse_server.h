// Real mounts for tests: a private mount namespace for the whole test binary, and the
// small FUSE server of tests/fixtures/health_check_fuse.py, which a test can stop
// (SIGSTOP: the mount hangs) or kill (SIGKILL: the mount is dead, ENOTCONN). Tests only.
#pragma once

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/dead_fuse.h"
#include "utils/cmd/cmd.h"

extern char** environ;

namespace ndfs::testing {

// Moves the test binary into a mount namespace of its own before any test (and any
// thread) starts, so its mounts are invisible to the machine and vanish with the process.
// Register once per binary: ::testing::AddGlobalTestEnvironment(new PrivateMountNamespace).
class PrivateMountNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << "making / private: " << std::strerror(errno);
  }
};

// Waits up to `bound` for `done`; true when it happened. A bound, not an assertion on speed.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline bool IsMountPoint(const std::string& path) { return MountCount(path) > 0; }

class FuseServer {
 public:
  FuseServer() = default;
  FuseServer(const FuseServer&) = delete;
  FuseServer& operator=(const FuseServer&) = delete;
  ~FuseServer() { Stop(); }

  // Mounts the server at the existing directory `mountPoint`; see the fixture for `opLog`
  // and `gate`. Returns "" on success, else why the test cannot run (a skip reason) or
  // failed to start (prefixed "failed: ").
  // `fsName` and `subType`, when given, are the source and the type suffix the mount
  // table lists ("fuse.<subType>").
  std::string Start(const std::string& mountPoint, const std::string& opLog,
                    const std::string& gate, const std::string& fsName = "",
                    const std::string& subType = "") {
    if (::access("/dev/fuse", F_OK) != 0) ndfs::cmd::GetCmdOutput("modprobe", {"fuse"});
    if (::access("/dev/fuse", F_OK) != 0) {
      return "/dev/fuse is missing and `modprobe fuse` did not create it";
    }
    mountPoint_ = mountPoint;
    const int before = MountCount(mountPoint);
    std::vector<std::string> args = {"/usr/bin/python3",
                                     NDFS_FIXTURES_DIR "/health_check_fuse.py", mountPoint,
                                     opLog, gate};
    if (!fsName.empty() || !subType.empty()) args.insert(args.end(), {fsName, subType});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return "failed: cannot start the FUSE server";
    }
    bool mounted = WaitFor([this, before] {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      return MountCount(mountPoint_) > before;
    });
    if (!mounted || pid_ < 0) return "failed: the FUSE server did not mount " + mountPoint;
    return "";
  }

  pid_t Pid() const { return pid_; }

  // Stops the server (SIGSTOP): its mount hangs. Returns once every thread of it is
  // stopped, since a thread still running could answer one more request.
  bool Pause() {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    return WaitFor([&tasks] {
      for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The state follows the parenthesised command name.
        std::size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') {
          return false;
        }
      }
      return true;
    });
  }

  // Lets a paused server go on.
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  // Kills the server at once: its mount stays in the table and answers ENOTCONN.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Lets a stopped server go on, ends it and detaches its mount.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      int status;
      if (!WaitFor([this, &status] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (!mountPoint_.empty()) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    mountPoint_.clear();
  }

 private:
  pid_t pid_ = -1;
  std::string mountPoint_;
};

}  // namespace ndfs::testing
