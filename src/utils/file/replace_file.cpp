/*
 * Creates files through a directory descriptor under random hidden names, then either renames them
 * onto a target or unlinks them at once. createNew makes the file with O_EXCL and O_NOFOLLOW and
 * sets its mode to exactly 0600. ReplaceFileAt writes, syncs, closes and renames the file,
 * removing it after any failed step. ScratchFileAt unlinks the file and keeps only its descriptor.
 */
#include "utils/file/replace_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ndfs::file {
namespace {

using ndfs::os::UniqueFd;

constexpr mode_t kFileMode = 0600;

ndfs::Error stepError(int code, const char* step, const std::string& dirPath,
                      const std::string& name) {
  // This avoids a double slash under the root: "/" and "x" give "/x".
  const std::string path = dirPath == "/" ? "/" + name : dirPath + "/" + name;
  return ndfs::ErrnoError(code, fmt::format("{} {:?}", step, path));
}

// A hidden name nobody can guess in advance, so a link planted under it beforehand is
// unlikely to exist; O_EXCL|O_NOFOLLOW refuse it when one does.
ndfs::Result<std::string> randomName() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may fill fewer bytes than asked or fail with EINTR; in both cases the loop goes on
    // until all 16 bytes are filled.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ndfs::ErrnoError(errno, "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  // Sixteen bytes at two hex digits each give 32 characters between ".ndfs-" and ".tmp".
  std::string name = ".ndfs-";
  for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
  return name + ".tmp";
}

struct NewFile {
  UniqueFd fd;
  std::string name;
};

ndfs::Result<NewFile> createNew(int dirFd, const std::string& dirPath, int access) {
  ndfs::Result<std::string> name = randomName();
  if (!name.ok()) return name.error();
  const int flags = access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(dirFd, name->c_str(), flags, kFileMode));
  if (!fd.Valid()) return stepError(errno, "create", dirPath, *name);
  // The umask may only have narrowed the mode; make it exact.
  if (::fchmod(fd.Get(), kFileMode) != 0) {
    // errno is saved first because unlinkat may overwrite it.
    const int code = errno;
    ::unlinkat(dirFd, name->c_str(), 0);
    return stepError(code, "chmod", dirPath, *name);
  }
  return NewFile{std::move(fd), std::move(*name)};
}

}  // namespace

ndfs::Error ReplaceFileAt(int dirFd, const std::string& dirPath, const std::string& name,
                          const std::function<ndfs::Error(int fd)>& write) {
  ndfs::Result<NewFile> created = createNew(dirFd, dirPath, O_WRONLY);
  if (!created.ok()) return created.error();
  NewFile& file = *created;
  ndfs::Error err = write(file.fd.Get());
  // Each step runs only when all the steps before it succeeded, so err keeps the first failure.
  if (!err && ::fsync(file.fd.Get()) != 0) err = stepError(errno, "fsync", dirPath, file.name);
  // Close reports its own error, so a failed close also stops the rename.
  if (!err) err = file.fd.Close(fmt::format("{:?}", dirPath + "/" + file.name));
  // renameat puts the synced content under `name` in one step.
  if (!err && ::renameat(dirFd, file.name.c_str(), dirFd, name.c_str()) != 0) {
    err = stepError(errno, "rename", dirPath, name);
  }
  if (err) {
    // The descriptor is closed before the random name is removed; since a failed rename leaves
    // that name in place, it is still there to unlink.
    file.fd.Reset();
    ::unlinkat(dirFd, file.name.c_str(), 0);
  }
  return err;
}

ndfs::Result<UniqueFd> ScratchFileAt(int dirFd, const std::string& dirPath) {
  ndfs::Result<NewFile> created = createNew(dirFd, dirPath, O_RDWR);
  if (!created.ok()) return created.error();
  if (::unlinkat(dirFd, created->name.c_str(), 0) != 0) {
    return stepError(errno, "unlink", dirPath, created->name);
  }
  return std::move(created->fd);
}

}  // namespace ndfs::file
