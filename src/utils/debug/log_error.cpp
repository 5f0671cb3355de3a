#include "utils/debug/log_error.h"

#include <string>
#include <vector>

#include "utils/errors/stack.h"
#include "utils/log/log.h"

namespace ndfs::debug::detail {

[[gnu::noinline]] void logUnhandled(const ndfs::Error& err) {
  std::vector<std::uintptr_t> stack =
      errors::CaptureStack(__builtin_return_address(0), kMaxReportFrames);
  std::string text = err.Text();
  text += '\n';
  text += kUnhandledMessage;
  int frames = 0;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    std::vector<errors::ResolvedFrame> resolved = errors::ResolveReturnAddress(stack[i]);
    // The helpers inlined into LogError are not the caller's business: its own frame is
    // the outermost one of the first address.
    if (i == 0) resolved.erase(resolved.begin(), resolved.end() - 1);
    for (const errors::ResolvedFrame& frame : resolved) {
      // Inlined calls can make more frames than addresses.
      if (frames == kMaxReportFrames) break;
      ++frames;
      text += '\n';
      text += frame.function.empty() ? "unknown" : frame.function;
      text += "\n\t";
      text += frame.file.empty() ? "unknown" : frame.file;
      text += ':';
      text += std::to_string(frame.file.empty() ? 0 : frame.line);
    }
  }
  text += '\n';
  log::Write(log::Level::Warning, std::move(text));
}

}  // namespace ndfs::debug::detail
