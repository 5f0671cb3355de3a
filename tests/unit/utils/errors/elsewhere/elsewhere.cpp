/*
 * Makes an Err from a file in its own directory and returns that directory with a trailing slash.
 */
#include "utils/errors/elsewhere/elsewhere.h"

#include "utils/errors/err.h"

namespace ndfs::errors::elsewhere {

[[gnu::noinline]] ndfs::Error MakeErr(const std::string& message) {
  return Errorf({}, "{}", message);
}

std::string Directory() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind('/') + 1);
}

}  // namespace ndfs::errors::elsewhere
