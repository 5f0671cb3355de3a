#include "utils/retry/retry.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace ndfs::retry {
namespace {

std::atomic<long long> pauseUnitMs{1000};
std::mutex sleepMu;
std::function<void(std::chrono::milliseconds)> sleepHook;  // guarded by sleepMu

void pause(std::chrono::milliseconds d) {
  std::function<void(std::chrono::milliseconds)> hook;
  {
    std::lock_guard<std::mutex> lock(sleepMu);
    hook = sleepHook;
  }
  if (hook) {
    hook(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace

Predicate alwaysRetryAfterFailure = [](const ndfs::Error&) { return true; };

ndfs::Error Retry(const Operation& f, const Predicate& skip, int retry) {
  ndfs::Error err;
  for (int n = 0; n < retry;) {
    err = f();
    if (!err) return {};
    if (!skip(err)) return err;
    ++n;
    // The pause grows by one unit per failure and also follows the last attempt.
    pause(std::chrono::milliseconds(pauseUnitMs.load() * n));
  }
  return err;
}

ndfs::Error RetryNoCheck(const Operation& f, int retry) {
  return Retry(f, alwaysRetryAfterFailure, retry);
}

void SetPauseUnitForTesting(std::chrono::milliseconds unit) { pauseUnitMs.store(unit.count()); }

void SetSleepForTesting(std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard<std::mutex> lock(sleepMu);
  sleepHook = std::move(sleep);
}

}  // namespace ndfs::retry
