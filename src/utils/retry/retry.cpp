#include "utils/retry/retry.h"

#include <chrono>

namespace ndfs::retry {

Predicate alwaysRetryAfterFailure = [](const ndfs::Error&) { return true; };

ndfs::Error Retry(const Operation& f, const Predicate& skip, int retry, ndfs::env::Env* env) {
  ndfs::Error err;
  for (int n = 0; n < retry;) {
    err = f();
    if (!err) return {};
    if (!skip(err)) return err;
    ++n;
    // The pause grows by one second per failure and also follows the last attempt.
    env->SleepFor(std::chrono::seconds(n));
  }
  return err;
}

ndfs::Error RetryNoCheck(const Operation& f, int retry, ndfs::env::Env* env) {
  return Retry(f, alwaysRetryAfterFailure, retry, env);
}

}  // namespace ndfs::retry
