// Delivery of asynchronous command results to their callback URLs. Deliver hands a
// callback over and returns at once; the client loop (client_loop.h) makes the tries
// and waits out the pauses on timers, so no thread is held per pending callback.
// A callback gets three tries with pauses of 1, 2 and 3 s (the last before giving up);
// a 404 answer counts as delivered; a final failure is logged at error level with the
// last try's message. With a spool directory, callbacks are also kept on disk (written
// by the spool writer, never by the caller) and retried with growing pauses for a
// configured time, across restarts.
// Pending callbacks are bounded in all; when the bound is reached, the peer (PeerOf)
// holding the most loses its own oldest callback that is not being sent, so peers that
// never answer use up only their own share. Every way a callback ends is counted
// (DeliveryCounts, ndfs_callback_deliveries_total) and logged with the task's id in the
// field "taskuuid".
// Every function is safe from any thread, except ConfigureDelivery (start-up only).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "utils/errors/error.h"
#include "utils/http/http_post.h"
#include "utils/http/spool.h"

namespace ndfs::http {

// Callbacks accepted and not yet delivered or given up, at most.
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
// defaults, tests shorten the pauses, lower the bound and slow the disk.
struct DeliveryTuning {
  std::chrono::milliseconds pauseUnit{1000};  // one second of every pause
  std::size_t maxPending = kMaxPendingCallbacks;
  PostTimeouts timeouts;  // of each try
  SpoolSync spoolSync = SystemSpoolSync();
};

// The checks ConfigureDelivery makes, with nothing applied or created: the allow list,
// delivery.retryFor, delivery.spoolMax and the spool directory (Spool::Check). Returns
// the error ConfigureDelivery would return, except for a failure to create or open a
// spool directory that passes the check.
ndfs::Error CheckDeliverySettings(const DeliverySettings& settings);

// Applies the settings and the tuning. With a spool directory, opens it (see Spool::Open)
// and queues every callback found in it for delivery again; one whose host
// security.callbackHosts does not allow is logged, counted as refused and removed.
// Call on the start-up thread before serving. Returns an error naming the setting that
// cannot be used (nothing changed).
ndfs::Error ConfigureDelivery(const DeliverySettings& settings, const DeliveryTuning& tuning = {});

// Hands `callback` over for delivery and returns at once, without waiting for a disk:
// the first try starts at once, and with a spool its copy is written meanwhile. A URL
// whose host is not allowed is not contacted (refused).
void Deliver(Callback callback);

// Waits until no callback is pending or `deadline` has passed; true when none is.
bool Drain(std::chrono::steady_clock::time_point deadline);

// The end of delivery in an orderly stop: waits as Drain does, then for the spool copies
// still being written (at most kSpoolFlushTime longer), and logs each callback still
// pending with its task: kept in the spool for the next start, or lost. Returns what was
// left, as "undelivered callbacks: <n> (<k> kept in the spool <dir>, <l> lost)" ("<n>
// (lost)" without a spool), or an empty text when nothing was.
std::string StopDelivery(std::chrono::steady_clock::time_point deadline);
inline constexpr std::chrono::seconds kSpoolFlushTime{10};

// How callbacks ended since start, for the agent's metrics.
struct DeliveryCounts {
  std::uint64_t delivered = 0;  // 2xx/3xx or 404
  std::uint64_t givenUp = 0;    // after the last try (with a spool: after delivery.retryFor)
  std::uint64_t dropped = 0;    // at the pending bound: its peer's share was used up
  std::uint64_t refused = 0;    // host not allowed by security.callbackHosts
  std::uint64_t evicted = 0;    // the spool was full (delivery.spoolMax): the oldest went
};
DeliveryCounts GetDeliveryCounts();

// Callbacks accepted and not yet finished.
std::size_t PendingCallbacks();

}  // namespace ndfs::http
