// Runs a piece of a test in a forked child inside new namespaces, so that what it
// changes (mounts over /etc, network interfaces) never reaches the machine. The child
// reports back through a text; the parent makes the assertions.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

namespace ndfs::testing {

struct ChildResult {
  bool ok = false;     // the child ran the body and exited normally
  std::string output;  // what the body returned, or the child's failure
};

// `flags` are unshare(2) flags; CLONE_NEWNS is always added and / is made recursively
// private. With CLONE_NEWNET a fresh sysfs is mounted on /sys so /sys/class/net shows
// the new namespace's interfaces, and lo is brought up.
inline ChildResult RunInPrivateNamespaces(int flags, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {false, "pipe failed"};
  pid_t pid = fork();
  if (pid < 0) return {false, "fork failed"};
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    int code = 0;
    try {
      if (unshare(flags | CLONE_NEWNS) != 0) throw std::runtime_error("unshare failed");
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::runtime_error("making / private failed");
      }
      if (flags & CLONE_NEWNET) {
        if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
          throw std::runtime_error("mounting sysfs failed");
        }
        if (std::system("ip link set lo up") != 0) throw std::runtime_error("lo up failed");
      }
      out = body();
    } catch (const std::exception& e) {
      out = std::string("child failed: ") + e.what();
      code = 1;
    }
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fds[1]);
    _exit(code);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, out};
}

// Runs a shell command line inside the child; throws when it fails.
inline void MustRun(const std::string& commandLine) {
  if (std::system(commandLine.c_str()) != 0) {
    throw std::runtime_error("command failed: " + commandLine);
  }
}

}  // namespace ndfs::testing
