#include "utils/os/unique_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace ndfs::os {
namespace {

// Names are drawn from 2^64: a taken one is a leftover or a plant, never many in a row.
constexpr int kMaxAttempts = 100;

ndfs::Result<std::uint64_t> randomNumber() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t have = 0;
  while (have < sizeof value) {
    const ssize_t n = ::getrandom(bytes + have, sizeof value - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ndfs::ErrnoError(errno, "getrandom");
    have += static_cast<std::size_t>(n);
  }
  return value;
}

}  // namespace

ndfs::Result<UniqueFile> CreateUniqueFile(int dirFd, std::string_view dirPath,
                                          std::string_view prefix, std::string_view suffix,
                                          mode_t mode) {
  std::string name;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // Unpredictable, so that no one can fill the names the agent will draw next.
    const ndfs::Result<std::uint64_t> number = randomNumber();
    if (!number) return number.error();
    name = fmt::format("{}{}{}", prefix, *number, suffix);
    UniqueFd fd(::openat(dirFd, name.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (fd.Valid()) return UniqueFile{std::move(fd), std::move(name)};
    if (errno != EEXIST) return ndfs::ErrnoError(errno, fmt::format("open {}/{}", dirPath, name));
  }
  return ndfs::NewError(fmt::format("open {}/{}: {} names in a row already taken", dirPath,
                                    name, kMaxAttempts));
}

}  // namespace ndfs::os
