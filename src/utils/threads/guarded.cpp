/*
 * Turns whatever a task throws into a log line instead of the end of the process: RunGuarded
 * catches it, FailureText rethrows it to read its text, and StartDetached runs that wrapper on a
 * thread nobody joins.
 */
#include "utils/threads/guarded.h"

#include <thread>
#include <utility>

#include "utils/log/log.h"
#include "utils/strings/escape.h"

namespace ndfs::threads {

std::string FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown failure";
  }
}

void RunGuarded(std::string_view what, const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (...) {
    // Logging may throw too, and a throw out of this noexcept function would call std::terminate.
    try {
      ndfs::log::Errorf("{} failed: {}", what,
                        ndfs::strings::Escaped(FailureText(std::current_exception())));
    } catch (...) {
      // Not even the report could be made (no memory left): the thread still goes on.
    }
  }
}

void StartDetached(std::string what, std::function<void()> task) {
  std::thread([what = std::move(what), task = std::move(task)] { RunGuarded(what, task); })
      .detach();
}

}  // namespace ndfs::threads
