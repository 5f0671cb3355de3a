#include "drivers/juicefs/metadata_drivers/redis_conf.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include "utils/os/fd.h"
#include "utils/os/io.h"
#include "utils/strings/ascii.h"

namespace ndfs::drivers::juicefs::metadata {
namespace {

// The mode of a new file, and the most an existing one keeps.
constexpr mode_t kNewFileMode = 0640;
constexpr const char* kRedisGroup = "redis";
constexpr const char* kDirective = "requirepass";

gid_t redisGroupOrRoot() {
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(kRedisGroup, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->gr_gid;
  }
  return 0;
}

// Redis reads a directive name without regard to case, after leading blanks.
bool isRequirePassLine(const std::string& line) {
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos) return false;
  std::string_view rest(line.data() + at, line.size() - at);
  size_t length = std::char_traits<char>::length(kDirective);
  if (!ndfs::strings::StartsWithIgnoreCase(rest, kDirective)) return false;
  return rest.size() == length || rest[length] == ' ' || rest[length] == '\t' ||
         rest[length] == '\r';
}

// Writes `text` to a new file beside `path` with the given mode and owner, then renames
// it over `path`, so a reader sees either the old file or the whole new one.
ndfs::Error replaceFile(const std::string& path, const std::string& text, mode_t mode, uid_t uid,
                        gid_t gid) {
  std::string temp = path + ".ndfs-XXXXXX";
  ndfs::os::UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.Valid()) return ndfs::ErrnoError(errno, "create " + temp);
  ndfs::Error err;
  // Owner before mode: fchown may clear set-id bits that fchmod then restores.
  if (fchown(fd.Get(), uid, gid) != 0) err = ndfs::ErrnoError(errno, "chown " + temp);
  if (!err && fchmod(fd.Get(), mode) != 0) err = ndfs::ErrnoError(errno, "chmod " + temp);
  if (!err) err = ndfs::os::WriteAll(fd.Get(), text, "write " + temp);
  if (!err && fsync(fd.Get()) != 0) err = ndfs::ErrnoError(errno, "fsync " + temp);
  ndfs::Error closeErr = fd.Close(temp);
  if (!err) err = closeErr;
  if (!err && rename(temp.c_str(), path.c_str()) != 0) {
    err = ndfs::ErrnoError(errno, "rename " + temp);
  }
  if (err) unlink(temp.c_str());
  return err;
}

}  // namespace

std::string QuoteRedisConfValue(const std::string& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

ndfs::Error SetRequirePass(const std::string& path, const std::string& password) {
  std::string target = path;
  struct stat st {};
  bool exists = lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return ndfs::ErrnoError(errno, "stat " + path);
  if (exists && S_ISLNK(st.st_mode)) {
    // Renaming over a link would replace the link itself; edit the file it names.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
      return ndfs::ErrnoError(errno, "resolve " + path);
    }
    target = resolved;
    if (stat(target.c_str(), &st) != 0) return ndfs::ErrnoError(errno, "stat " + target);
  }

  std::string text;
  if (exists) {
    std::ifstream in(target, std::ios::binary);
    if (!in) return ndfs::ErrnoError(errno, "open " + target);
    std::string line;
    while (std::getline(in, line)) {
      if (!isRequirePassLine(line)) text += line + "\n";
    }
    if (in.bad()) return ndfs::NewError("read " + target + " failed");
  }
  text += std::string(kDirective) + " " + QuoteRedisConfValue(password) + "\n";

  // The file now holds the password: an existing file keeps its owner and group and at
  // most 0640 of its mode, so that whoever could read it before without being its owner
  // or in its group cannot read the password.
  if (exists) return replaceFile(target, text, st.st_mode & kNewFileMode, st.st_uid, st.st_gid);
  return replaceFile(target, text, kNewFileMode, 0, redisGroupOrRoot());
}

}  // namespace ndfs::drivers::juicefs::metadata
