// The process-wide transport of the callback client: one thread drives every POST with
// libcurl's multi interface and runs timers, so neither a transfer in flight nor a pause
// between tries holds a thread of its own. Connections are kept alive in the loop's
// shared cache. Every function is safe from any thread and never blocks; completion
// functions and timers run on the loop's thread and must not block.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "utils/http/http_post.h"

namespace ndfs::http {

// Transfers running at once, in all and to one peer (scheme, host and port); further
// POSTs wait in the loop's queue, in order for each peer, the peers taking turns.
inline constexpr std::size_t kMaxRunningTransfers = 256;
inline constexpr std::size_t kMaxRunningPerPeer = 64;
// The part of an answer's body that is kept (after decoding); the rest is not read.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

struct PostRequest {
  std::string url;
  Headers headers;
  std::string body;
  PostTimeouts timeouts;
};

// Starts one POST; `done` receives its outcome, sorted as HttpPost describes, on the
// loop's thread. `done` may call PostAsync and RunAfter.
void PostAsync(PostRequest request, std::function<void(PostResult)> done);

// Runs `fn` on the loop's thread once `delay` has passed.
void RunAfter(std::chrono::milliseconds delay, std::function<void()> fn);

// Transfers queued or running right now (for tests and the stop path).
std::size_t TransfersInFlight();

}  // namespace ndfs::http
