#include "utils/log/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/log/formatter.h"
#include "utils/log/output.h"
#include "utils/log/rotating_writer.h"
#include "utils/os/io.h"
#include "utils/strings/ascii.h"
#include "utils/strings/escape.h"

namespace ndfs::log {
namespace {

std::atomic<int> minLevel{static_cast<int>(Level::Info)};

struct Logger {
  std::atomic<bool> agentFormat{false};    // logFormatter once InitLog ran
  std::atomic<bool> toFile{false};         // whether `writer` is set
  std::mutex mu;
  std::unique_ptr<RotatingWriter> writer;  // guarded by mu; null: standard error
};

Logger& logger() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* instance = new Logger;
  return *instance;
}

// Writes `text` where entries go now; reports a failure on standard error.
void writeOut(std::string_view text) {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mu);
  ndfs::Error err =
      l.writer ? l.writer->Write(text) : ndfs::os::WriteAll(STDERR_FILENO, text, "stderr");
  if (err) {
    WriteStderr(fmt::format("Failed to write to log, {}\n", err));
  }
}

// Lines above this wait no longer for the thread's flush.
constexpr std::size_t kDeferredBytes = 64 * 1024;

struct DeferredLines {
  std::function<void()> scheduleFlush;  // empty: this thread writes at once
  std::string lines;
  bool scheduled = false;
  ~DeferredLines() { flush(); }

  void flush() {
    scheduled = false;
    if (lines.empty()) return;
    writeOut(lines);
    lines.clear();
    if (lines.capacity() > kDeferredBytes) lines.shrink_to_fit();
  }
};
thread_local DeferredLines deferred;

thread_local std::string currentTask;  // set by TaskScope; empty: no task

// `fields`, with the current task added when there is one and the entry names none.
Fields withTask(const Fields& fields) {
  Fields out = fields;
  if (currentTask.empty()) return out;
  for (const auto& field : fields) {
    if (field.first == kTaskField) return out;
  }
  out.emplace_back(kTaskField, currentTask);
  return out;
}

}  // namespace

TaskScope::TaskScope(std::string task) : outer_(std::exchange(currentTask, std::move(task))) {}
TaskScope::~TaskScope() { currentTask = std::move(outer_); }

void DeferWrites(std::function<void()> scheduleFlush) {
  deferred.flush();
  deferred.scheduleFlush = std::move(scheduleFlush);
}

void FlushDeferred() { deferred.flush(); }

bool Enabled(Level level) { return static_cast<int>(level) <= minLevel.load(); }
void SetLevel(Level level) { minLevel.store(static_cast<int>(level)); }

ndfs::Result<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return Level::Debug;
  for (Level level : {Level::Error, Level::Warning, Level::Info, Level::Debug}) {
    if (ndfs::strings::EqualsIgnoreCase(text, LevelText(level))) return level;
  }
  return ndfs::NewError(fmt::format("invalid level {}: want error, warning, info or debug",
                                    ndfs::strings::Quoted(text)));
}

void Write(Level level, std::string message, const Fields& fields) {
  if (!Enabled(level)) return;
  Entry entry{std::chrono::system_clock::now(), level, std::move(message), withTask(fields)};
  Logger& l = logger();
  // Formatted before the lock: the formatters keep no state, and the lock then covers
  // only the write, so threads that log at once wait for each other less.
  std::string line;
  if (ndfs::Error err = l.agentFormat.load() ? logFormatter{}.Format(entry, &line)
                                             : textFormatter{}.Format(entry, &line)) {
    WriteStderr(fmt::format("Failed to obtain reader, {}\n", err));
  } else if (deferred.scheduleFlush && l.toFile.load() && level > Level::Fatal) {
    deferred.lines += line;
    if (deferred.lines.size() >= kDeferredBytes) {
      deferred.flush();
    } else if (!deferred.scheduled) {
      deferred.scheduled = true;
      try {
        deferred.scheduleFlush();
      } catch (...) {
        deferred.flush();
      }
    }
  } else {
    // What this thread deferred comes first, so that its lines stay in order.
    deferred.flush();
    writeOut(line);
  }
  if (level == Level::Fatal) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (level == Level::Panic) throw ndfs::Abort(entry.message);
}

ndfs::Error InitLog(const std::string& logPath) {
  // A directory made here holds nothing but the log: others need no way in.
  if (ndfs::Error err = MkdirForFile(logPath, 0750)) return err;
  SetLevel(Level::Debug);
  Logger& l = logger();
  l.agentFormat.store(true);
  RotationOptions options;
  options.pattern = logPath + ".%Y%m%d";
  options.linkName = logPath;
  ndfs::Result<std::unique_ptr<RotatingWriter>> created =
      RotatingWriter::Create(std::move(options));
  if (!created) return created.error();
  std::unique_ptr<RotatingWriter> writer = std::move(created).value();
  // Before the first entry: its rotation would fail on such leftovers.
  const std::vector<std::string> removed = writer->RemoveLeftovers();
  {
    std::lock_guard<std::mutex> lock(l.mu);
    l.writer = std::move(writer);
  }
  l.toFile.store(true);
  for (const std::string& line : removed) Write(Level::Info, line);
  return {};
}

}  // namespace ndfs::log
