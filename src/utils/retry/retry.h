// Bounded retry: runs an operation up to a number of times, sleeping n seconds after
// the n-th failure, while a predicate allows another attempt. Keeps no state per call;
// safe from any number of threads.
#pragma once

#include <functional>

#include "utils/env/env.h"
#include "utils/errors/error.h"

namespace ndfs::retry {

using Operation = std::function<ndfs::Error()>;
using Predicate = std::function<bool(const ndfs::Error&)>;

// The process-wide predicate that allows another attempt after every failure.
extern Predicate alwaysRetryAfterFailure;

// Attempts `f` at most `retry` times. Returns success at the first success, the error
// at once when `skip` answers false, else the last error after the pause that follows
// the last attempt. `retry` <= 0 makes no attempt and returns success. The pauses are
// slept through `env`.
ndfs::Error Retry(const Operation& f, const Predicate& skip, int retry,
                  ndfs::env::Env* env = ndfs::env::Env::Default());

// Retry with alwaysRetryAfterFailure.
ndfs::Error RetryNoCheck(const Operation& f, int retry,
                         ndfs::env::Env* env = ndfs::env::Env::Default());

}  // namespace ndfs::retry
