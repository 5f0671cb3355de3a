// The last line of defence of every thread the agent starts: whatever a task throws is
// logged and dropped, so one failing task never ends the process. Stateless; safe from
// any thread.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace ndfs::threads {

// The text of a caught failure: an exception's what(), a thrown text, or
// "unknown failure" for anything else.
std::string FailureText(std::exception_ptr failure);

// Runs `task`. Whatever it throws is logged at error level as "<what> failed: <text>"
// (control characters escaped) and dropped. Never throws.
void RunGuarded(std::string_view what, const std::function<void()>& task) noexcept;

// Starts `task` on a detached thread of its own that runs it through RunGuarded.
// Throws std::system_error when the thread cannot start.
void StartDetached(std::string what, std::function<void()> task);

}  // namespace ndfs::threads
