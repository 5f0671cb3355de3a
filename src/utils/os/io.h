// Whole-buffer reads and writes on file descriptors. Each call is independent and safe
// from any thread; the caller owns the descriptor.
#pragma once

#include <string>
#include <string_view>

#include "utils/errors/error.h"
#include "utils/errors/result.h"

namespace ndfs::os {

// Writes all of `data` to `fd`, continuing after short writes and interruptions.
// A failure returns "<context>: <reason>".
ndfs::Error WriteAll(int fd, std::string_view data, std::string_view context);

// Reads `fd` to its end, continuing after interruptions. A failure returns
// "<context>: <reason>"; what was read before it is dropped.
ndfs::Result<std::string> ReadAll(int fd, std::string_view context);

// Opens `path` read-only and reads it whole; failures name the step and the path
// ("open <path>: ...", "read <path>: ...").
ndfs::Result<std::string> ReadFile(const std::string& path);

}  // namespace ndfs::os
