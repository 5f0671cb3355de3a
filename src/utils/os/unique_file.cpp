#include "utils/os/unique_file.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdint>

#include "utils/os/random.h"

namespace ndfs::os {
namespace {

// Names are drawn from 2^64: a taken one is a leftover or a plant, never many in a row.
constexpr int kMaxAttempts = 100;

}  // namespace

ndfs::Result<UniqueFile> CreateUniqueFile(int dirFd, std::string_view dirPath,
                                          std::string_view prefix, std::string_view suffix,
                                          mode_t mode) {
  std::string name;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // Unpredictable, so that no one can fill the names the agent will draw next.
    std::uint64_t number = 0;
    if (ndfs::Error err = FillRandom(&number, sizeof number)) return err;
    name = fmt::format("{}{}{}", prefix, number, suffix);
    UniqueFd fd(::openat(dirFd, name.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (fd.Valid()) return UniqueFile{std::move(fd), std::move(name)};
    if (errno != EEXIST) return ndfs::ErrnoError(errno, fmt::format("open {}/{}", dirPath, name));
  }
  return ndfs::NewError(fmt::format("open {}/{}: {} names in a row already taken", dirPath,
                                    name, kMaxAttempts));
}

}  // namespace ndfs::os
