// Provisional logger: writes to standard error. The line formatter and the rotating
// file writer replace this.
#include "utils/log/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace ndfs::log {
namespace {
std::atomic<int> minLevel{static_cast<int>(Level::Info)};
std::mutex mu;
}  // namespace

bool Enabled(Level level) { return static_cast<int>(level) <= minLevel.load(); }
void SetLevel(Level level) { minLevel.store(static_cast<int>(level)); }

void Write(Level level, std::string message, const Fields&) {
  if (!Enabled(level)) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    std::fprintf(stderr, "%s\n", message.c_str());
  }
  if (level == Level::Fatal) std::exit(1);
  if (level == Level::Panic) throw ndfs::Abort(message);
}

ndfs::Error InitLog(const std::string&) {
  SetLevel(Level::Debug);
  return {};
}

ndfs::Error MkdirForFile(const std::string&, mode_t) { return {}; }

}  // namespace ndfs::log
