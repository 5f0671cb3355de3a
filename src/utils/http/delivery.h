// Delivery of asynchronous command results to their callback URLs. Deliver hands a
// callback over and returns at once; the client loop (client_loop.h) makes the tries
// and waits out the pauses on timers, so no thread is held per pending callback.
// A callback gets three tries with pauses of 1, 2 and 3 s (the last before giving up);
// a 404 answer counts as delivered; a final failure is logged at error level with the
// last try's message. With a spool directory, callbacks are also kept on disk and
// retried with growing pauses for a configured time, across restarts.
// Every function is safe from any thread, except ConfigureDelivery (start-up only).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "utils/errors/error.h"
#include "utils/http/http_post.h"

namespace ndfs::http {

// Callbacks accepted and not yet delivered or given up, at most; beyond that a new
// callback is dropped with an error line naming its task.
inline constexpr std::size_t kMaxPendingCallbacks = 20'000;

struct Callback {
  std::string url;
  Headers headers;   // "taskuuid" names the task in log lines
  std::string body;  // the JSON text to POST
  // Called once with the outcome (absent error: delivered) on the delivery thread, or
  // on the caller's thread when the callback is refused at once. Must not block.
  std::function<void(const ndfs::Error&)> onDone;
};

// The settings, as texts from the configuration file; empty texts take the defaults.
struct DeliverySettings {
  std::string callbackHosts;  // allowed callback hosts; empty: any host
  std::string spoolDir;       // durable delivery when set
  std::string retryFor;       // Go duration; default "1h"
  std::string spoolMax;       // callbacks kept at most; default 10000
};

// The pacing of delivery, which no configuration file sets: the agent always uses the
// defaults, tests shorten the pauses and lower the bound.
struct DeliveryTuning {
  std::chrono::milliseconds pauseUnit{1000};  // one second of every pause
  std::size_t maxPending = kMaxPendingCallbacks;
  PostTimeouts timeouts;  // of each try
};

// Applies the settings and the tuning; with a spool directory, creates it and queues every
// callback found in it for delivery again. Call on the start-up thread before serving.
// Returns an error naming the setting that cannot be used (nothing changed).
ndfs::Error ConfigureDelivery(const DeliverySettings& settings, const DeliveryTuning& tuning = {});

// Hands `callback` over for delivery and returns at once. A URL whose host is not
// allowed is not contacted (logged as a failed delivery). With a spool, the callback is
// written to disk before this returns.
void Deliver(Callback callback);

// Waits until no callback is pending or `deadline` has passed; true when none is.
// Callbacks still pending stay in the spool, when there is one, for the next start.
bool Drain(std::chrono::steady_clock::time_point deadline);

// Outcomes since start, for the agent's metrics.
struct DeliveryCounts {
  std::uint64_t delivered = 0;  // 2xx/3xx or 404
  std::uint64_t failed = 0;     // given up after the last try
  std::uint64_t refused = 0;    // host not allowed
  std::uint64_t dropped = 0;    // too many pending, or the spool was full
};
DeliveryCounts GetDeliveryCounts();

// Callbacks accepted and not yet finished.
std::size_t PendingCallbacks();

}  // namespace ndfs::http
