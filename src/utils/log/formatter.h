// Line formats of the logger: the agent's own `logFormatter` and the plain key=value form
// used before InitLog. Both are stateless and safe to call from several threads.
#pragma once

#include <chrono>
#include <string>

#include "utils/errors/error.h"
#include "utils/log/log.h"

namespace ndfs::log {

// One entry as the formatters see it.
struct Entry {
  std::chrono::system_clock::time_point time;  // when the logging call was made
  Level level = Level::Info;
  std::string message;  // exactly as formed; may hold line feeds
  Fields fields;
};

// "panic" ... "trace"; "unknown" for a number outside the levels.
std::string LevelText(Level level);

// Formats `time` in the process's local time zone as "YYYY-MM-DD hh:mm:ss".
std::string LocalTimeText(std::chrono::system_clock::time_point time);

// The agent's line: time, level upper-cased, the message as one line (its lines joined
// with " | ", control characters escaped: ndfs::strings::OneLine) and, when there are
// fields, a compact JSON object of them with sorted keys; one line feed at the end, the
// only one in the line.
struct logFormatter {
  // Sets `line` and returns success, or returns "Failed to marshal fields to JSON, ..."
  // and leaves `line` empty.
  ndfs::Error Format(const Entry& entry, std::string* line) const;
};

// The form before InitLog, for a reader of standard error:
// time="2026-12-14T06:00:00Z" level=error msg="starting nimbra-dfs..." key=value...
// A value that is not one plain token is written as ndfs::strings::Quoted gives it.
struct textFormatter {
  ndfs::Error Format(const Entry& entry, std::string* line) const;
};

}  // namespace ndfs::log
