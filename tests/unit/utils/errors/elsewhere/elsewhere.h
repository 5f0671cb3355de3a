// Errors made from a source file in a directory of its own, so that tests can declare
// that directory a run-time root and see how frames under it are left out.
#pragma once

#include <string>

#include "utils/errors/error.h"

namespace ndfs::errors::elsewhere {

// An Err with message `message`, made here.
ndfs::Error MakeErr(const std::string& message);
// This file's directory with a trailing "/".
std::string Directory();

}  // namespace ndfs::errors::elsewhere
