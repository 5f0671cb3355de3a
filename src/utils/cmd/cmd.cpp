#include "utils/cmd/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "utils/log/log.h"
#include "utils/os/fd.h"
#include "utils/strings/ascii.h"
#include "utils/strings/escape.h"
#include "utils/strings/mask.h"

extern char** environ;

namespace ndfs::cmd {
namespace {

using ndfs::os::UniqueFd;

// Owns the spawn attribute and file-action objects for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* Actions() { return &actions_; }
  posix_spawnattr_t* Attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Finds a bare program name in the search path as posix_spawnp does (an empty element is
// the working directory). Returns "" when no directory holds an executable regular file
// of that name.
std::string lookPath(const std::string& name, ndfs::env::Env* host) {
  if (name.empty()) return "";
  const std::string dirs = host->ProgramSearchPath();
  std::size_t start = 0;
  while (true) {
    std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// The child's environment: the agent's own, with `extra` added or replacing. The service
// manager's readiness socket is the agent's alone: a child that reported to it (juicefs,
// systemctl) would only be refused, with a line in the journal each time.
std::vector<std::string> buildEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    if (key == "NOTIFY_SOCKET") continue;
    bool replaced = false;
    for (const auto& [k, v] : extra) {
      if (k == key) replaced = true;
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> toArgv(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::string signalText(int sig) {
  const char* descr = sigdescr_np(sig);
  std::string text = descr ? descr : "signal " + std::to_string(sig);
  if (!text.empty()) text[0] = ndfs::strings::ToLowerAscii(text[0]);
  return text;
}

ndfs::Error statusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return ndfs::NewError("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return ndfs::NewError(text);
  }
  return ndfs::NewError("unexpected wait status " + std::to_string(status));
}

// Reads both pipes to their end at the same time, so a child that fills one pipe while
// we would be blocked on the other never stalls. Returns an error only when poll or
// read fail for a reason other than an interrupted call.
ndfs::Error drain(UniqueFd& out, UniqueFd& err, std::string& outBuf, std::string& errBuf) {
  char chunk[65536];
  while (out.Get() >= 0 || err.Get() >= 0) {
    pollfd fds[2] = {{out.Get(), POLLIN, 0}, {err.Get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ndfs::ErrnoError(errno, "poll");
    }
    UniqueFd* owners[2] = {&out, &err};
    std::string* bufs[2] = {&outBuf, &errBuf};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        bufs[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0) {
        owners[i]->Reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        int code = errno;
        owners[i]->Reset();
        return ndfs::ErrnoError(code, "read");
      }
    }
  }
  return {};
}

}  // namespace

std::string FormatCmdLine(const std::string& name, const std::vector<std::string>& arg,
                          const std::vector<std::string>& secrets) {
  auto mask = [&secrets](std::string text) {
    return ndfs::strings::MaskSecrets(std::move(text), secrets);
  };
  std::string line = mask(name) + "[";
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (i > 0) line += ' ';
    line += mask(arg[i]);
  }
  // Masked first: a secret must not escape the mask by holding a character that escaping
  // would change.
  return ndfs::strings::Escaped(line + "]");
}

CmdOutput GetCmdOutput(const std::string& name, const std::vector<std::string>& arg,
                       const CmdOptions& options) {
  if (log::Enabled(log::Level::Debug)) log::Debugf("{}", FormatCmdLine(name, arg, options.secrets));
  CmdOutput result;

  std::string path = name;
  if (name.find('/') == std::string::npos) {
    path = lookPath(name, options.host);
    if (path.empty()) {
      result.err = ndfs::NewError("exec: \"" + name + "\": executable file not found in $PATH");
      return result;
    }
  }

  int outPipe[2] = {-1, -1};
  int errPipe[2];
  if (options.stdoutFd < 0 && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.err = ndfs::ErrnoError(errno, "failed to start " + path + ": pipe");
    return result;
  }
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.err = ndfs::ErrnoError(errno, "failed to start " + path + ": pipe");
    return result;
  }
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(setup.Actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(
      setup.Actions(), options.stdoutFd < 0 ? outWrite.Get() : options.stdoutFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(setup.Actions(), errWrite.Get(), STDERR_FILENO);
  // Whatever the agent has open (listening sockets, log files, descriptors opened by
  // libraries without close-on-exec) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(setup.Actions(), 3);
  // Ignored signals (SIGPIPE in a server) would otherwise stay ignored in the child;
  // programs expect the defaults and an empty signal mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(setup.Attr(), &all);
  posix_spawnattr_setsigmask(setup.Attr(), &none);
  posix_spawnattr_setflags(setup.Attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvTexts;
  argvTexts.reserve(arg.size() + 1);
  argvTexts.push_back(name);
  argvTexts.insert(argvTexts.end(), arg.begin(), arg.end());
  std::vector<char*> argv = toArgv(argvTexts);
  std::vector<std::string> envTexts = buildEnv(options.env);
  std::vector<char*> envp = toArgv(envTexts);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), setup.Actions(), setup.Attr(), argv.data(), envp.data());
  if (rc != 0) {
    result.err = ndfs::ErrnoError(rc, "failed to start " + path);
    return result;
  }
  // Only the child may hold the write ends, or the reads below would never see the end.
  outWrite.Reset();
  errWrite.Reset();

  ndfs::Error readErr = drain(outRead, errRead, result.stdout_, result.stderr_);
  outRead.Reset();
  errRead.Reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.err = ndfs::ErrnoError(errno, "wait " + path);
      return result;
    }
  }
  result.err = statusError(status);
  if (!result.err && readErr) result.err = readErr;
  return result;
}

}  // namespace ndfs::cmd
