// Reports error values that a caller cannot otherwise handle: each one becomes a warning
// entry with the error's text and the call stack at the report, so that the unexpected
// path can be found and fixed. Safe to call from any thread.
#pragma once

#include <type_traits>

#include "utils/errors/error.h"

namespace ndfs::debug {

// Frames shown per report, the first being LogError itself.
inline constexpr int kMaxReportFrames = 32;
inline constexpr const char* kUnhandledMessage = "UNHANDLED ERROR, PLEASE REPORT A BUG TO US";

namespace detail {
// Writes the warning entry for `err`; its stack starts at the function that called this
// one (LogError).
void logUnhandled(const ndfs::Error& err);

template <class T>
[[gnu::always_inline]] inline void logIfError(const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, ndfs::Error>) {
    if (arg) logUnhandled(arg);
  }
}
}  // namespace detail

// For each argument that is a present ndfs::Error, in order, writes one warning entry:
// the error's text, a line feed, kUnhandledMessage, then for every frame a line feed,
// the function's full name, a line feed, a tab and "<file>:<line>" ("unknown" and 0 when
// the frame cannot be resolved), and a final line feed. Other arguments are skipped. The
// log file shows each entry on one line, these lines joined with " | ".
template <class... Args>
[[gnu::noinline]] void LogError(const Args&... args) {
  (detail::logIfError(args), ...);
  // Keeps this frame on the stack: the last report must not become a jump.
  asm volatile("" ::: "memory");
}

}  // namespace ndfs::debug
