#include "utils/log/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/log/formatter.h"
#include "utils/log/output.h"
#include "utils/log/rotating_writer.h"
#include "utils/os/io.h"

namespace ndfs::log {
namespace {

std::atomic<int> minLevel{static_cast<int>(Level::Info)};

struct Logger {
  std::mutex mu;
  bool agentFormat = false;                // guarded by mu; logFormatter once InitLog ran
  std::unique_ptr<RotatingWriter> writer;  // guarded by mu; null: standard error
};

Logger& logger() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* instance = new Logger;
  return *instance;
}

}  // namespace

bool Enabled(Level level) { return static_cast<int>(level) <= minLevel.load(); }
void SetLevel(Level level) { minLevel.store(static_cast<int>(level)); }

void Write(Level level, std::string message, const Fields& fields) {
  if (!Enabled(level)) return;
  Entry entry{std::chrono::system_clock::now(), level, std::move(message), fields};
  {
    Logger& l = logger();
    std::lock_guard<std::mutex> lock(l.mu);
    std::string line;
    ndfs::Error err = l.agentFormat ? logFormatter{}.Format(entry, &line)
                                    : textFormatter{}.Format(entry, &line);
    if (err) {
      WriteStderr(fmt::format("Failed to obtain reader, {}\n", err));
    } else if (ndfs::Error writeErr = l.writer
                                          ? l.writer->Write(line)
                                          : ndfs::os::WriteAll(STDERR_FILENO, line, "stderr")) {
      WriteStderr(fmt::format("Failed to write to log, {}\n", writeErr));
    }
  }
  if (level == Level::Fatal) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (level == Level::Panic) throw ndfs::Abort(entry.message);
}

ndfs::Error InitLog(const std::string& logPath) {
  if (ndfs::Error err = MkdirForFile(logPath, 0777)) return err;
  SetLevel(Level::Debug);
  Logger& l = logger();
  {
    std::lock_guard<std::mutex> lock(l.mu);
    l.agentFormat = true;
  }
  RotationOptions options;
  options.pattern = logPath + ".%Y%m%d";
  options.linkName = logPath;
  ndfs::Error err;
  std::unique_ptr<RotatingWriter> writer = RotatingWriter::Create(std::move(options), &err);
  if (!writer) return err;
  // Before the first entry: its rotation would fail on such leftovers.
  const std::vector<std::string> removed = writer->RemoveLeftovers();
  {
    std::lock_guard<std::mutex> lock(l.mu);
    l.writer = std::move(writer);
  }
  for (const std::string& line : removed) Write(Level::Info, line);
  return {};
}

}  // namespace ndfs::log
