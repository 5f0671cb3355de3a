#include "utils/http/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <nlohmann/json.hpp>

#include "utils/http/log_text.h"
#include "utils/log/log.h"
#include "utils/os/io.h"

namespace ndfs::http {
namespace {

constexpr const char* kSuffix = ".json";
constexpr const char* kBadSuffix = ".bad";
// A spool file holds one callback: URL, headers and a result body that the agent wrote
// itself; anything larger than this is not one of ours.
constexpr off_t kMaxSpoolFileBytes = 16 * 1024 * 1024;
// Files written and synced at once where each needs a sync of its own (FUSE).
constexpr std::size_t kSyncThreads = 8;

std::atomic<unsigned long> sequence{0};

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string encode(const SpooledCallback& cb, long long finishedMs) {
  nlohmann::json j;
  j["url"] = cb.url;
  j["headers"] = cb.headers;
  j["body"] = cb.body;
  j["finished"] = finishedMs;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Decodes one file's text; throws nlohmann's exceptions on anything unexpected.
SpooledCallback decode(const std::string& text) {
  const nlohmann::json j = nlohmann::json::parse(text);
  SpooledCallback cb;
  cb.url = j.at("url").get<std::string>();
  for (const auto& [name, value] : j.at("headers").items()) {
    cb.headers[name] = value.get<std::string>();
  }
  cb.body = j.at("body").get<std::string>();
  cb.finished = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(j.at("finished").get<std::int64_t>())));
  return cb;
}

// Why the entry `st` describes is not one the agent wrote; empty when it may be.
std::string strangeEntry(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return fmt::format("owned by user {}", st.st_uid);
  return {};
}

ndfs::Error refusal(const std::string& dir, const std::string& why) {
  return ndfs::NewError(
      fmt::format("invalid delivery.spoolDir \"{}\": {}", EscapeControl(dir), why));
}

// Why the directory `st` describes may not hold the spool; empty when it may.
std::string unsafeDirectory(const struct stat& st) {
  if (st.st_uid != ::geteuid()) {
    return fmt::format("it belongs to user {}, not to the agent's user {}", st.st_uid, ::geteuid());
  }
  if ((st.st_mode & 077) != 0) {
    return fmt::format("its mode {:04o} grants group or other permission (chmod 700)",
                       st.st_mode & 07777);
  }
  return {};
}

}  // namespace

SpoolSync SystemSpoolSync() {
  return {[](int fd) { return ::syncfs(fd); }, [](int fd) { return ::fsync(fd); }};
}

ndfs::Error Spool::Check(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    const int code = errno;
    if (code != ENOENT) return refusal(dir, ndfs::ErrnoText(code));
    // Open makes it, in a parent that must exist.
    const auto slash = dir.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return refusal(dir, "unable to create it: " + ndfs::ErrnoText(ENOENT));
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) return refusal(dir, "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refusal(dir, "it is not a directory");
  if (const std::string why = unsafeDirectory(st); !why.empty()) return refusal(dir, why);
  return {};
}

ndfs::Error Spool::Open() {
  const auto refuse = [this](const std::string& why) { return refusal(dir_, why); };
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return refuse("unable to create it: " + ndfs::ErrnoText(errno));
  }
  // Not followed when it is a link: whoever controls the link would choose the files
  // that the agent replays as its own results.
  ndfs::os::UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    const int code = errno;
    // A link fails as ENOTDIR or ELOOP; the look below only chooses the message.
    struct stat st {};
    if ((code == ELOOP || code == ENOTDIR) && ::lstat(dir_.c_str(), &st) == 0) {
      return refuse(S_ISLNK(st.st_mode) ? "it is a symbolic link" : "it is not a directory");
    }
    return refuse(ndfs::ErrnoText(code));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return refuse(ndfs::ErrnoText(errno));
  if (const std::string why = unsafeDirectory(st); !why.empty()) return refuse(why);
  struct statfs fs {};
  syncEachFile_ = ::fstatfs(fd.Get(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
  dirFd_ = std::move(fd);
  return {};
}

// Writes one callback to a new temporary file; on success sets the item's final name
// and returns the temporary one, on failure sets its error and leaves no file.
std::string Spool::writeTemp(Item& item) const {
  const SpooledCallback& cb = *item.callback;
  const long long finishedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(cb.finished.time_since_epoch())
          .count();
  // The name sorts by age: the finish time, then a per-process sequence and the pid keep
  // names apart within one millisecond and across restarts.
  std::string name = fmt::format("{:015d}-{:010d}-{}{}", finishedMs, sequence++,
                                 static_cast<long>(::getpid()), kSuffix);
  std::string temp = "." + name + ".tmp";
  ndfs::os::UniqueFd fd(::openat(dirFd_.Get(), temp.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) {
    item.err = ndfs::ErrnoError(errno, "unable to create the spool file " + PathOf(temp));
    return {};
  }
  ndfs::Error err = ndfs::os::WriteAll(fd.Get(), encode(cb, finishedMs),
                                       "unable to write the spool file " + PathOf(temp));
  if (!err && syncEachFile_ && ::fsync(fd.Get()) != 0) {
    err = ndfs::ErrnoError(errno, "unable to sync the spool file " + PathOf(temp));
  }
  if (!err) err = fd.Close(PathOf(temp));
  if (err) {
    ::unlinkat(dirFd_.Get(), temp.c_str(), 0);
    item.err = err;
    return {};
  }
  item.name = std::move(name);
  return temp;
}

void Spool::WriteBatch(std::vector<Item>& items) const {
  std::vector<std::string> temps(items.size());
  const auto writeStripe = [&](std::size_t first, std::size_t step) {
    for (std::size_t i = first; i < items.size(); i += step) temps[i] = writeTemp(items[i]);
  };
  // Where each file needs a sync of its own, a few are synced at a time: the syncs wait
  // on the file system's daemon, not on this process.
  const std::size_t threads = syncEachFile_ ? std::min(kSyncThreads, items.size()) : 1;
  if (threads > 1) {
    std::vector<std::thread> helpers;
    try {
      for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(writeStripe, t, threads);
    } catch (const std::system_error&) {
      // Fewer helpers than wanted: the stripes of the missing ones are written below.
    }
    writeStripe(0, threads);
    for (std::thread& h : helpers) h.join();
    for (std::size_t t = helpers.size() + 1; t < threads; ++t) writeStripe(t, threads);
  } else {
    writeStripe(0, 1);
  }
  struct Written {
    Item* item;
    std::string temp;
  };
  std::vector<Written> written;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].err) written.push_back({&items[i], std::move(temps[i])});
  }
  if (written.empty()) return;

  const auto failAll = [&](const ndfs::Error& err, bool named) {
    for (Written& w : written) {
      if (w.item->err) continue;
      ::unlinkat(dirFd_.Get(), named ? w.item->name.c_str() : w.temp.c_str(), 0);
      w.item->err = err;
      w.item->name.clear();
    }
  };
  // The data of every file before any of them gets its final name, so a crash never
  // leaves a file under a finished-looking name with its contents missing.
  if (!syncEachFile_ && sync_.files(dirFd_.Get()) != 0) {
    failAll(ndfs::ErrnoError(errno, "unable to sync the spool files in " + dir_), false);
    return;
  }
  for (Written& w : written) {
    if (::renameat(dirFd_.Get(), w.temp.c_str(), dirFd_.Get(), w.item->name.c_str()) != 0) {
      const int code = errno;
      ::unlinkat(dirFd_.Get(), w.temp.c_str(), 0);
      w.item->err = ndfs::ErrnoError(code, "unable to name the spool file " +
                                               PathOf(w.item->name));
      w.item->name.clear();
    }
  }
  if (sync_.names(dirFd_.Get()) != 0) {
    failAll(ndfs::ErrnoError(errno, "unable to sync the spool directory " + dir_), true);
  }
}

void Spool::Remove(const std::string& name) const {
  if (::unlinkat(dirFd_.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    ndfs::log::Warnf("unable to remove the spool file {}: {}", EscapeControl(PathOf(name)),
                     ndfs::ErrnoText(errno));
  }
}

std::vector<Spool::Entry> Spool::Load() const {
  std::vector<std::string> names;
  // A descriptor of its own: closedir closes it, and the listing starts at the beginning.
  const int listFd = ::openat(dirFd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd)) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || endsWith(name, kBadSuffix)) continue;
      names.push_back(name);
    }
    ::closedir(d);
  } else {
    ndfs::log::Warnf("unable to read the spool directory {}: {}", EscapeControl(dir_),
                     ndfs::ErrnoText(errno));
    if (listFd >= 0) ::close(listFd);
  }
  std::sort(names.begin(), names.end());

  std::vector<Entry> entries;
  for (const std::string& name : names) {
    const std::string path = PathOf(name);
    struct stat st {};
    std::string strange;
    if (::fstatat(dirFd_.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      strange = ndfs::ErrnoText(errno);
    } else {
      strange = strangeEntry(st);
    }
    // Opened without following a link and without waiting for a writer (a FIFO), then
    // checked again on the descriptor: the entry may have changed since the look above.
    ndfs::os::UniqueFd fd;
    if (strange.empty()) {
      fd = ndfs::os::UniqueFd(
          ::openat(dirFd_.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!fd.Valid()) {
        strange = ndfs::ErrnoText(errno);
      } else if (::fstat(fd.Get(), &st) != 0) {
        strange = ndfs::ErrnoText(errno);
      } else {
        strange = strangeEntry(st);
      }
    }
    if (!strange.empty()) {
      ndfs::log::Warnf("spool entry {} skipped: {}", EscapeControl(path), strange);
      continue;
    }
    std::string problem;
    if (!endsWith(name, kSuffix)) {
      problem = "not a spool file";  // a write cut short by a crash, or a stranger
    } else if (st.st_size > kMaxSpoolFileBytes) {
      problem = "too large";
    } else if (ndfs::Result<std::string> text = ndfs::os::ReadAll(fd.Get(), "read"); !text) {
      problem = text.error().Text();
    } else {
      try {
        entries.push_back({name, decode(*text)});
        continue;
      } catch (const std::exception& e) {
        problem = e.what();
      }
    }
    const std::string aside = name + kBadSuffix;
    if (::renameat(dirFd_.Get(), name.c_str(), dirFd_.Get(), aside.c_str()) == 0) {
      ndfs::log::Warnf("unreadable spool file {} moved aside to {}: {}", EscapeControl(path),
                       EscapeControl(PathOf(aside)), EscapeControl(problem));
    } else {
      ndfs::log::Warnf("unreadable spool file {} left in place ({}): {}", EscapeControl(path),
                       ndfs::ErrnoText(errno), EscapeControl(problem));
    }
  }
  return entries;
}

}  // namespace ndfs::http
