/*
 * Builds chained Err values and renders them as text. Errorf captures a stack only when the
 * incoming error is not already an Err; otherwise the new Err links onto it with an empty stack,
 * so the innermost Err's stack serves the whole chain. TextWith collects the messages from
 * outermost to innermost, then resolves the innermost stack and pairs its frames with those
 * messages, innermost first. The filter is process-wide and replaceable under filterMu, while the
 * run-time roots are read once at first use.
 */
#include "utils/errors/err.h"

#include <cstdlib>

#include "utils/errors/stack.h"

#ifndef NDFS_RUNTIME_ROOT_DEFAULT
#define NDFS_RUNTIME_ROOT_DEFAULT ""
#endif

namespace ndfs::errors {
namespace {

struct stackFrame {
  std::string funcName;
  std::string file;
  int line = 0;
  std::string message;
};

std::mutex filterMu;
// Matches only unshortened paths: shortFile keeps "/usr/include/..." whole because it holds no
// "/src/".
FilterFunc filterFunc = [](const std::string& file, const std::string&) {  // guarded by filterMu
  return file.compare(0, kOutsideLibraryPrefix.size(), kOutsideLibraryPrefix) == 0;
};

bool underRuntimeRoot(const std::string& file, const std::vector<std::string>& runtimeRoot) {
  for (const std::string& prefix : runtimeRoot) {
    if (file.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// Source paths are long and machine-specific; what follows the first "/src/" is the
// path inside the repository.
std::string shortFile(const std::string& file) {
  std::size_t at = file.find("/src/");
  // At 0 nothing precedes the repository path, so the text stays whole; "/home/b/src/utils/x.cpp"
  // becomes "utils/x.cpp".
  if (at == std::string::npos || at == 0) return file;
  return file.substr(at + 5);
}

void appendFrame(std::string& out, const stackFrame& frame) {
  out += formatPartHead;
  out += ' ';
  out += frame.file;
  out += ':';
  out += std::to_string(frame.line);
  out += ' ';
  out += frame.funcName;
  out += ':';
  out += frame.message;
  out += ']';
}

[[gnu::noinline]] ndfs::Error newErr(const void* caller, std::string msg, ndfs::Error cause) {
  return ndfs::Error(std::make_shared<const Err>(std::move(msg), std::move(cause), nullptr,
                                                 CaptureStack(caller, kMaxStackDepth)));
}

}  // namespace

Err::Err(std::string message, ndfs::Error stdError, std::shared_ptr<const Err> prevErr,
         std::vector<std::uintptr_t> stack)
    : message_(std::move(message)),
      stdError_(std::move(stdError)),
      prevErr_(std::move(prevErr)),
      stack_(std::move(stack)) {
  if (stack_.size() > kMaxStackDepth) stack_.resize(kMaxStackDepth);
}

std::string Err::Error() const {
  // The first call fixes the text with the roots and filter in force at that moment, and later
  // SetDefaultFilterFunc calls do not change it.
  std::call_once(once_, [this] { fullMessage_ = TextWith(RuntimeRoot(), DefaultFilterFunc()); });
  return fullMessage_;
}

std::shared_ptr<const ndfs::ErrorValue> Err::Cause() const {
  if (stdError_) return stdError_.Shared();
  return prevErr_;
}

std::string Err::TextWith(const std::vector<std::string>& runtimeRoot,
                          const FilterFunc& filter) const {
  std::vector<std::string> messages;
  const Err* innermost = this;
  // messages[0] is this Err's message and the last entry is the innermost one, whose stack is the
  // only one used.
  for (const Err* e = this; e != nullptr; e = e->prevErr_.get()) {
    messages.push_back(e->stdError_ ? e->message_ + " err:" + e->stdError_.Text() : e->message_);
    innermost = e;
  }

  std::string out;
  out.reserve(1024);
  // Inlined calls make several logical frames of one address; every logical frame takes
  // the next message, written or not.
  std::size_t index = 0;
  for (std::uintptr_t address : innermost->stack_) {
    for (const ResolvedFrame& resolved : ResolveReturnAddress(address)) {
      std::size_t i = index++;
      stackFrame frame;
      // Logical frame i takes messages[size-1-i]. For the chain "load" -> "open", frame 0 (the
      // caller of the innermost Errorf) gets "open", frame 1 gets "load", and deeper frames get no
      // message.
      if (i < messages.size()) frame.message = messages[messages.size() - 1 - i];
      // Skipped only after taking its index, so a run-time frame still uses up a message.
      if (resolved.runtimeLibrary) continue;
      if (resolved.function.empty()) {
        frame.funcName = "???";
        frame.file = "???";
        appendFrame(out, frame);
        continue;
      }
      // Start-up code and libraries built without debug information have no source
      // file: like the run-time libraries they say nothing about the agent's calls.
      if (resolved.file.empty() || underRuntimeRoot(resolved.file, runtimeRoot)) continue;
      frame.file = shortFile(resolved.file);
      frame.funcName = ShortFunctionName(resolved.function);
      frame.line = resolved.line;
      if (filter && filter(frame.file, frame.funcName)) continue;
      appendFrame(out, frame);
    }
  }
  return out;
}

FilterFunc DefaultFilterFunc() {
  std::lock_guard<std::mutex> lock(filterMu);
  return filterFunc;
}

void SetDefaultFilterFunc(FilterFunc filter) {
  std::lock_guard<std::mutex> lock(filterMu);
  filterFunc = std::move(filter);
}

std::vector<std::string> ParseRuntimeRoot(const char* env, std::string_view fallback) {
  std::string text = env != nullptr && env[0] != '\0' ? std::string(env) : std::string(fallback);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> prefixes;
  std::size_t start = 0;
  // The "<=" test also handles the text after the last ':'. For example, "a::b" yields ["a", "b"]
  // because the empty middle entry is dropped.
  while (start <= text.size()) {
    std::size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) prefixes.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return prefixes;
}

const std::vector<std::string>& RuntimeRoot() {
  // Read once; changes to the environment after the first use are ignored.
  static const std::vector<std::string> roots =
      ParseRuntimeRoot(std::getenv(kRuntimeRootEnv), NDFS_RUNTIME_ROOT_DEFAULT);
  return roots;
}

namespace detail {

[[gnu::noinline]] ndfs::Error errorfAt(const void* caller, const ndfs::Error& err,
                                       std::string message) {
  // Chaining captures no stack, because the inner Err's stack already covers this call.
  if (err.As<Err>() != nullptr) {
    return ndfs::Error(std::make_shared<const Err>(
        std::move(message), ndfs::Error(),
        std::static_pointer_cast<const Err>(err.Shared()), std::vector<std::uintptr_t>{}));
  }
  // A non-Err or absent error becomes the stdError cause, and the stack is captured from `caller`.
  return newErr(caller, std::move(message), err);
}

}  // namespace detail

[[gnu::noinline]] ndfs::Error Errorf(const ndfs::Error& err, std::string_view format) {
  return detail::errorfAt(__builtin_return_address(0), err, std::string(format));
}

}  // namespace ndfs::errors
