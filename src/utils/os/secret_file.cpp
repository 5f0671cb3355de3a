#include "utils/os/secret_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/os/fd.h"

namespace ndfs::os {

ndfs::Result<std::string> ReadSecretFile(const std::string& path, std::size_t maxBytes) {
  // The file is judged by what was opened, never by the name again. O_NOFOLLOW: a link
  // lets whoever controls its directory or its target choose the secret; O_NONBLOCK: a
  // FIFO in the file's place must not hold start-up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) {
    const int code = errno;
    struct stat st {};
    if (code == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return ndfs::NewError("a symbolic link");
    }
    return ndfs::NewError(ndfs::ErrnoText(code));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return ndfs::NewError(ndfs::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return ndfs::NewError("not a regular file");
  // Another user who owns the file can change the secret, and any permission for group
  // or others (write or execute as much as read) is more than a secret needs.
  if (st.st_uid != ::geteuid()) {
    return ndfs::NewError(fmt::format("owned by uid {}, not by the agent's user (uid {})",
                                      st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return ndfs::NewError(fmt::format(
        "open to group or others (mode {:04o}): allow its owner only (chmod 600)",
        st.st_mode & 07777));
  }
  if (static_cast<std::size_t>(st.st_size) > maxBytes) {
    return ndfs::NewError(fmt::format("larger than {} bytes", maxBytes));
  }
  // One byte more than allowed tells a file that grew since the fstat.
  std::string text(maxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ndfs::NewError(ndfs::ErrnoText(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > maxBytes) return ndfs::NewError(fmt::format("larger than {} bytes", maxBytes));
  text.resize(got);
  return text;
}

}  // namespace ndfs::os
