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

// Transfers running at once, in all and to one peer (PeerOf). Further POSTs wait in the
// loop's queue, in order for each peer, the peers taking turns. A peer may start one more
// transfer only while it runs fewer than there are free places, so that peers that never
// answer fill at most their share and a peer with nothing running can always start.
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
// loop's thread. `done` may call PostAsync and RunAfter. When given, `start` is asked on
// the loop's thread just before the request is sent; if it returns false nothing is sent
// and `done` receives the error "unable to do HTTP post to <url>: cancelled".
void PostAsync(PostRequest request, std::function<void(PostResult)> done,
               std::function<bool()> start = nullptr);

// Runs `fn` on the loop's thread once `delay` has passed.
void RunAfter(std::chrono::milliseconds delay, std::function<void()> fn);

// Transfers queued or running right now (for tests and the stop path).
std::size_t TransfersInFlight();

// The peer that `url` names: "host:port", the port filled in from the scheme when the URL
// has none, the host in lower case. A URL that cannot be parsed is its own peer.
std::string PeerOf(const std::string& url);

}  // namespace ndfs::http
