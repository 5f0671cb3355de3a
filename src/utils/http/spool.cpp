#include "utils/http/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "utils/http/log_text.h"
#include "utils/log/log.h"
#include "utils/os/fd.h"
#include "utils/os/io.h"

namespace ndfs::http {
namespace {

constexpr const char* kSuffix = ".json";
constexpr const char* kBadSuffix = ".bad";
// A spool file holds one callback: URL, headers and a result body that the agent wrote
// itself; anything larger than this is not one of ours.
constexpr off_t kMaxSpoolFileBytes = 16 * 1024 * 1024;

std::atomic<unsigned long> sequence{0};

ndfs::Error syncDir(const std::string& dir) {
  ndfs::os::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid() || ::fsync(fd.Get()) != 0) {
    return ndfs::ErrnoError(errno, "unable to sync the spool directory " + dir);
  }
  return {};
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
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

ndfs::Error readFile(const std::string& path, std::string& out) {
  ndfs::os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return ndfs::ErrnoError(errno, "open");
  if (!S_ISREG(st.st_mode)) return ndfs::NewError("not a regular file");
  if (st.st_size > kMaxSpoolFileBytes) return ndfs::NewError("too large");
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.Get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ndfs::ErrnoError(n < 0 ? errno : EIO, "read");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

ndfs::Error Spool::Open() const {
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return ndfs::ErrnoError(errno, "unable to create the spool directory " + dir_);
  }
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return ndfs::NewError("the spool directory " + dir_ + " is not a directory");
  }
  return {};
}

ndfs::Error Spool::Write(const SpooledCallback& cb, std::string& path) const {
  const auto finishedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              cb.finished.time_since_epoch())
                              .count();
  nlohmann::json j;
  j["url"] = cb.url;
  j["headers"] = cb.headers;
  j["body"] = cb.body;
  j["finished"] = finishedMs;
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // The name sorts by age: the finish time, then a per-process sequence and the pid
  // keep names apart within one millisecond and across restarts.
  const std::string name = fmt::format("{:015d}-{:010d}-{}{}", finishedMs, sequence++,
                                       static_cast<long>(::getpid()), kSuffix);
  const std::string final = dir_ + "/" + name;
  const std::string temp = dir_ + "/." + name + ".tmp";
  {
    ndfs::os::UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid()) return ndfs::ErrnoError(errno, "unable to create the spool file " + temp);
    if (auto err = ndfs::os::WriteAll(fd.Get(), text, "unable to write the spool file " + temp)) {
      ::unlink(temp.c_str());
      return err;
    }
    if (::fsync(fd.Get()) != 0) {
      const int code = errno;
      ::unlink(temp.c_str());
      return ndfs::ErrnoError(code, "unable to sync the spool file " + temp);
    }
  }
  // Renamed only once complete, so a crash never leaves a half-written file under a
  // name that looks finished.
  if (::rename(temp.c_str(), final.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return ndfs::ErrnoError(code, "unable to name the spool file " + final);
  }
  if (auto err = syncDir(dir_)) {
    ::unlink(final.c_str());
    return err;
  }
  path = final;
  return {};
}

void Spool::Remove(const std::string& path) const {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ndfs::log::Warnf("unable to remove the spool file {}: {}", EscapeControl(path),
                     ndfs::ErrnoText(errno));
  }
}

std::vector<Spool::Entry> Spool::Load() const {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || endsWith(name, kBadSuffix)) continue;
      names.push_back(name);
    }
    ::closedir(d);
  } else {
    ndfs::log::Warnf("unable to read the spool directory {}: {}", EscapeControl(dir_),
                     ndfs::ErrnoText(errno));
  }
  std::sort(names.begin(), names.end());

  std::vector<Entry> entries;
  for (const std::string& name : names) {
    const std::string path = dir_ + "/" + name;
    std::string text;
    std::string problem;
    if (!endsWith(name, kSuffix)) {
      problem = "not a spool file";  // a write cut short by a crash, or a stranger
    } else if (auto err = readFile(path, text)) {
      problem = err.Text();
    } else {
      try {
        entries.push_back({path, decode(text)});
        continue;
      } catch (const std::exception& e) {
        problem = e.what();
      }
    }
    const std::string aside = path + kBadSuffix;
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      ndfs::log::Warnf("unreadable spool file {} moved aside to {}: {}", EscapeControl(path),
                       EscapeControl(aside), EscapeControl(problem));
    } else {
      ndfs::log::Warnf("unreadable spool file {} left in place ({}): {}", EscapeControl(path),
                       ndfs::ErrnoText(errno), EscapeControl(problem));
    }
  }
  return entries;
}

}  // namespace ndfs::http
