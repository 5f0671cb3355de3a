// Random bytes from the kernel's source, for names and tokens that no one may guess.
// Safe from any thread.
#pragma once

#include <cstddef>

#include "utils/errors/error.h"

namespace ndfs::os {

// Fills `size` bytes at `out` from getrandom(2), waiting only while the kernel's source
// is not yet initialised (early boot). Fails with "getrandom: <reason>".
ndfs::Error FillRandom(void* out, std::size_t size);

}  // namespace ndfs::os
