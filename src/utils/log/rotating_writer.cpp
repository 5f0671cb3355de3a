#include "utils/log/rotating_writer.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "utils/log/output.h"
#include "utils/os/io.h"

namespace ndfs::log {
namespace {

// The directives that the C library's strftime understands, without the E and O
// modifiers, which the file names never need.
constexpr std::string_view kDirectives = "aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ%";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string dirOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(path.substr(0, slash));
}

void reportRotateFailure(const std::string& reason) {
  WriteStderr("failed to rotate: " + reason + "\n");
}

std::chrono::system_clock::time_point modifiedAt(const struct stat& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Every existing name matching `glob`, in sorted order.
std::vector<std::string> globNames(const std::string& glob) {
  glob_t found{};
  std::vector<std::string> names;
  if (::glob(glob.c_str(), 0, nullptr, &found) == 0) {
    names.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  }
  ::globfree(&found);
  return names;
}

// Why the lock file `path` is stale, or "" while its owner may still hold it.
std::string staleLockReason(const std::string& path, std::chrono::system_clock::time_point now) {
  ndfs::os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) return "";
  char buf[32] = {};
  const ssize_t n = ::read(fd.Get(), buf, sizeof buf - 1);
  struct stat info {};
  const bool stated = ::fstat(fd.Get(), &info) == 0;
  fd.Reset();
  int pid = 0;
  const char* end = buf + (n > 0 ? n : 0);
  const auto [rest, ec] = std::from_chars(buf, end, pid);
  if (ec == std::errc() && pid > 0 && (rest == end || *rest == '\n')) {
    // Our own id can only be a leftover of an earlier process that had the same id (a
    // container restarts its agent with the same one): rotations run under our lock.
    if (pid == ::getpid()) return fmt::format("process {} that wrote it is gone", pid);
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      return fmt::format("process {} that wrote it is gone", pid);
    }
    return "";
  }
  if (stated && modifiedAt(info) <= now - kStaleLockAge) {
    return "it names no live process and is older than " +
           std::to_string(kStaleLockAge.count()) + "s";
  }
  return "";
}

}  // namespace

ndfs::Error ValidatePattern(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 == pattern.size()) {
      return NewError(fmt::format("invalid log file name pattern {}: it ends with %", pattern));
    }
    char directive = pattern[++i];
    if (kDirectives.find(directive) == std::string_view::npos) {
      return NewError(fmt::format("invalid log file name pattern {}: unknown directive %{}",
                                  pattern, directive));
    }
  }
  return {};
}

std::string PatternGlob(std::string_view pattern) {
  std::string glob;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size()) {
      if (pattern[++i] == '%') {
        glob += '%';
      } else if (glob.empty() || glob.back() != '*') {
        glob += '*';
      }
      continue;
    }
    if (c == '*' || c == '?' || c == '[' || c == '\\') glob += '\\';
    glob += c;
  }
  return glob;
}

ndfs::Result<std::unique_ptr<RotatingWriter>> RotatingWriter::Create(RotationOptions options) {
  if (ndfs::Error invalid = ValidatePattern(options.pattern)) return invalid;
  return std::unique_ptr<RotatingWriter>(new RotatingWriter(std::move(options)));
}

RotatingWriter::RotatingWriter(RotationOptions options) : options_(std::move(options)) {}

std::vector<std::string> RotatingWriter::RemoveLeftovers() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> removed;
  const auto now = options_.clock();
  const std::string glob = PatternGlob(options_.pattern);
  for (const std::string& path : globNames(glob + "_lock")) {
    const std::string reason = staleLockReason(path, now);
    if (reason.empty() || ::unlink(path.c_str()) != 0) continue;
    removed.push_back(fmt::format("removed leftover log lock file {}: {}", path, reason));
  }
  for (const std::string& path : globNames(glob + "_symlink")) {
    const std::string lockName = path.substr(0, path.size() - std::string_view("_symlink").size()) + "_lock";
    struct stat info {};
    if (::lstat(lockName.c_str(), &info) == 0) continue;  // a live rotation is using it
    if (::unlink(path.c_str()) != 0) continue;
    removed.push_back(fmt::format("removed leftover log link {}", path));
  }
  return removed;
}

std::string RotatingWriter::NameAt(std::chrono::system_clock::time_point now) const {
  auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  auto start = sinceEpoch - sinceEpoch % options_.period;
  std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(start).count();
  std::tm parts{};
  localtime_r(&seconds, &parts);
  std::vector<char> buffer(options_.pattern.size() * 4 + 64);
  for (;;) {
    std::size_t size =
        std::strftime(buffer.data(), buffer.size(), options_.pattern.c_str(), &parts);
    if (size > 0 || buffer.size() > 65536) return std::string(buffer.data(), size);
    buffer.resize(buffer.size() * 2);
  }
}

ndfs::Error RotatingWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = options_.clock();
  // The name can change only when a new period begins: within one, the open file serves
  // without formatting its name again for every line.
  const auto period = now.time_since_epoch() / options_.period;
  if (!fd_.Valid() || period != currentPeriod_) {
    std::string name = NameAt(now);
    if (!fd_.Valid() || name != currentName_) {
      // Not for every local user: lines carry task ids and callback URLs.
      ndfs::os::UniqueFd fd(
          ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode));
      if (!fd.Valid()) return ErrnoError(errno, "failed to open log file " + name);
      rotate(name, now);
      fd_ = std::move(fd);  // closes the previous file
      currentName_ = name;
      writeFailure_ = "failed to write log file " + currentName_;
    }
    currentPeriod_ = period;
  }
  return ndfs::os::WriteAll(fd_.Get(), line, writeFailure_);
}

void RotatingWriter::rotate(const std::string& newName, std::chrono::system_clock::time_point now) {
  // The lock file keeps two processes that share the log path from rotating at once.
  std::string lockName = newName + "_lock";
  ndfs::os::UniqueFd lockFd(
      ::open(lockName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode));
  if (!lockFd.Valid()) {
    reportRotateFailure(ErrnoError(errno, "failed to create lock file " + lockName).Text());
    return;
  }
  // The owner's id lets a later process tell a leftover of a crash from a live lock.
  const std::string owner = std::to_string(::getpid()) + "\n";
  (void)ndfs::os::WriteAll(lockFd.Get(), owner, lockName);
  struct LockGuard {
    ndfs::os::UniqueFd fd;
    const std::string& name;
    ~LockGuard() {
      fd.Reset();
      ::unlink(name.c_str());
    }
  } lockGuard{std::move(lockFd), lockName};

  if (!options_.linkName.empty()) {
    // A relative target is read from the link's own directory, so a relative log path
    // with a directory part needs the bare file name to lead to the file.
    std::string target = newName;
    if (newName.front() != '/' && dirOf(newName) == dirOf(options_.linkName)) {
      target = newName.substr(newName.rfind('/') == std::string::npos ? 0 : newName.rfind('/') + 1);
    }
    std::string tmpLink = newName + "_symlink";
    if (::symlink(target.c_str(), tmpLink.c_str()) != 0) {
      reportRotateFailure(ErrnoError(errno, "failed to create link " + tmpLink).Text());
      return;
    }
    if (::rename(tmpLink.c_str(), options_.linkName.c_str()) != 0) {
      reportRotateFailure(
          ErrnoError(errno, "failed to move link onto " + options_.linkName).Text());
      ::unlink(tmpLink.c_str());
      return;
    }
  }

  glob_t found{};
  int rc = ::glob(PatternGlob(options_.pattern).c_str(), 0, nullptr, &found);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    reportRotateFailure("failed to list old log files matching " + PatternGlob(options_.pattern));
    ::globfree(&found);
    return;
  }
  auto cutoff = now - options_.maxAge;
  std::vector<std::string> old;
  for (std::size_t i = 0; i < found.gl_pathc; ++i) {
    std::string path = found.gl_pathv[i];
    if (endsWith(path, "_lock") || endsWith(path, "_symlink")) continue;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) continue;
    if (modifiedAt(info) <= cutoff) old.push_back(std::move(path));
  }
  ::globfree(&found);
  if (!old.empty()) {
    // Removing many files can take a while; the entry being logged need not wait.
    std::thread([old = std::move(old)] {
      for (const std::string& path : old) ::unlink(path.c_str());
    }).detach();
  }
}

}  // namespace ndfs::log
