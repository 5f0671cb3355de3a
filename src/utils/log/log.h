// The process-wide levelled logger. Every subsystem logs through these calls, from any
// thread: each entry is formatted on the calling thread into exactly one line and handed
// to the destination whole, in one write under the logger's lock (or in one batch with
// the thread's other lines, see DeferWrites), so lines of concurrent entries never
// interleave. Before InitLog entries from info up go to standard error; after it,
// entries from debug up (or from the level set with SetLevel) go to the rotating log
// file in the agent's line format.
#pragma once

#include <fmt/format.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/errors/error.h"
#include "utils/errors/result.h"

namespace ndfs::log {

// A smaller number is more severe.
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// Named values attached to an entry; written as a compact JSON object with sorted keys.
using FieldValue = std::variant<std::string, ndfs::Error>;
using Fields = std::vector<std::pair<std::string, FieldValue>>;

// True when entries of `level` are written at the current minimum level.
bool Enabled(Level level);
// Sets the minimum level (read and written atomically).
void SetLevel(Level level);
// The minimum level named by a setting: "error", "warning", "info" or "debug", letter case
// ignored; an empty text is debug, the level InitLog sets. Fails for any other text with
// an error that quotes it and names the accepted words.
ndfs::Result<Level> ParseLevel(std::string_view text);

// The field that names the task an entry belongs to.
inline constexpr const char* kTaskField = "taskuuid";

// Names the task whose work the constructing thread does until the scope ends: every
// entry that thread writes meanwhile carries the field kTaskField with `task`, unless the
// entry names a task itself, so that one search for the task id finds all of them.
// Scopes nest (the inner one counts until it ends); an empty `task` names none. Lives on
// one thread's stack; the thread's own state, so no lock is involved.
class TaskScope {
 public:
  explicit TaskScope(std::string task);
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  std::string outer_;  // the task named before this scope
};

// Writes one entry. Fatal entries end the process with status 1 after writing;
// panic entries throw ndfs::Abort carrying the message.
void Write(Level level, std::string message, const Fields& fields = {});

// Deferred writing for event-loop threads. After DeferWrites, the file lines this thread
// logs wait in its own buffer, and `scheduleFlush` is called once per batch to have
// FlushDeferred run on this thread soon (an event loop posts it), so that all the lines
// of one turn of the loop cost one write. Fatal and panic entries, and lines to standard
// error, are written at once, after what waits. The buffer is also written when it grows
// past 64 KiB and when the thread ends. Passing an empty function stops deferring.
void DeferWrites(std::function<void()> scheduleFlush);
// Writes what this thread deferred, if anything.
void FlushDeferred();

// Sets up the log file behind `logPath`: creates its directory (with missing parents,
// mode 0750), switches to debug level and the agent's line format, and installs the
// daily rotating writer (files `logPath`.YYYYMMDD of mode 0640, a link at `logPath`,
// 30-day purge).
// Returns the directory-creation error (nothing changed) or an invalid-pattern error
// naming the pattern (level and format switched, output stays on standard error).
ndfs::Error InitLog(const std::string& logPath);

// Creates the directory that is to hold `filepath` (its directory part, cleaned; "." for
// a bare file name), with its missing parents, each with mode `perm` before the umask.
// An existing directory is success; otherwise returns the creation error. Logs nothing.
ndfs::Error MkdirForFile(const std::string& filepath, mode_t perm);

template <class... Args>
void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(level)) Write(level, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::Debug, format, std::forward<Args>(args)...);
}
template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::Info, format, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::Warning, format, std::forward<Args>(args)...);
}
template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::Error, format, std::forward<Args>(args)...);
}
// Writes the entry, then ends the process with status 1.
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Write(Level::Fatal, fmt::format(format, std::forward<Args>(args)...));
  std::abort();  // unreachable: Write exits for fatal entries
}

}  // namespace ndfs::log
