// Chained error values that remember where they were made. An `Err` holds a message, its
// cause, and the call stack captured by `Errorf`; its text is one line per stack frame,
// each tagged with the message that belongs to that level of the call chain.
// An `Err` is immutable apart from its text, which is built once under a once-guard, so
// values may be shared and Error() called from several threads.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/error.h"

namespace ndfs::errors {

// At most this many return addresses are kept per Err.
inline constexpr std::size_t kMaxStackDepth = 200;
// Opens every frame of the text: line feed, tab, "[".
inline constexpr std::string_view formatPartHead = "\n\t[";

// Decides from a frame's shortened file path and function name whether to leave it out.
using FilterFunc = std::function<bool(const std::string& file, const std::string& function)>;

class Err : public ndfs::ErrorValue {
 public:
  // The text form (built at the first call, returned unchanged afterwards): for every
  // frame of the innermost Err's stack that is not run-time or filtered out,
  // "\n\t[ <file>:<line> <function>:<message>]".
  std::string Error() const override;
  // The text form as Error() builds it, but with frames left out by `runtimeRoot` and
  // `filter` (see below) instead of the ones in force; built anew at every call.
  std::string TextWith(const std::vector<std::string>& runtimeRoot, const FilterFunc& filter) const;
  // The cause that is not an Err (stdError), else the Err this one chains onto.
  std::shared_ptr<const ndfs::ErrorValue> Cause() const override;

  // The cause when it is not itself an Err; may be absent.
  ndfs::Error Inner() const { return stdError_; }
  // The Err this one chains onto; may be null.
  const std::shared_ptr<const Err>& Prev() const { return prevErr_; }
  const std::string& Message() const { return message_; }
  const std::vector<std::uintptr_t>& Stack() const { return stack_; }

  // Use Errorf; public for std::make_shared (and for tests, which give made-up return
  // addresses). At most one of `stdError` and `prevErr` is given; `stack` is cut to
  // kMaxStackDepth.
  Err(std::string message, ndfs::Error stdError, std::shared_ptr<const Err> prevErr,
      std::vector<std::uintptr_t> stack);
  Err(const Err&) = delete;
  Err& operator=(const Err&) = delete;

 private:
  std::string message_;
  ndfs::Error stdError_;
  std::shared_ptr<const Err> prevErr_;
  std::vector<std::uintptr_t> stack_;  // innermost first; empty when made by chaining
  mutable std::once_flag once_;
  mutable std::string fullMessage_;  // written once under once_
};

// The filter in force. At start it leaves out frames whose shortened file begins with
// kOutsideLibraryPrefix (inline code of other libraries' headers). An empty function
// leaves out nothing. Replace it at start-up or in tests; texts already built keep theirs.
FilterFunc DefaultFilterFunc();
void SetDefaultFilterFunc(FilterFunc filter);
inline constexpr std::string_view kOutsideLibraryPrefix = "/usr/include/";

// Environment variable naming the run-time source roots, ':'-separated; frames whose
// source file begins with one of them are left out. Unset or empty: the compiler's own
// include directories, fixed when the agent was built.
inline constexpr const char* kRuntimeRootEnv = "NDFS_RUNTIME_ROOT";
// Parses a root text: split at ':', backslashes turned into '/', empty entries dropped;
// `fallback` is used when `env` is null or empty.
std::vector<std::string> ParseRuntimeRoot(const char* env, std::string_view fallback);
// The prefixes in force, read from the environment at first use.
const std::vector<std::string>& RuntimeRoot();

namespace detail {
// Builds the Err for Errorf; `caller` is the return address into Errorf's caller.
ndfs::Error errorfAt(const void* caller, const ndfs::Error& err, std::string message);
}  // namespace detail

// A new Err with `format` taken verbatim as its message ("%" and "{}" are not
// interpreted). When `err` is an Err the result chains onto it and captures no stack;
// otherwise `err` (which may be absent) becomes the cause and the stack is captured here,
// its first frame being the caller of Errorf. Never absent.
[[gnu::noinline]] ndfs::Error Errorf(const ndfs::Error& err, std::string_view format);

// As above with the message formatted from `format` and `args` ({} placeholders).
template <class... Args>
  requires(sizeof...(Args) > 0)
[[gnu::noinline]] ndfs::Error Errorf(const ndfs::Error& err, fmt::format_string<Args...> format,
                                     Args&&... args) {
  return detail::errorfAt(__builtin_return_address(0), err,
                          fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ndfs::errors
