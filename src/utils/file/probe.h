// Bounded waiting for file-system calls that may never return (a hung FUSE or network
// mount): the call runs on a thread of its own and the caller waits for it only until a
// deadline. A probe that outlives its deadline is abandoned, not stopped; it ends when the
// kernel lets it, and its outcome is dropped. Callers that ask with the same key while a
// probe runs wait on that probe instead of starting another, so a hung file system costs
// one blocked thread per key. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/threads/guarded.h"

namespace ndfs::file {

enum class ProbeStatus { kFinished, kTimedOut, kNotStarted };

// Probe threads alive at most at once. Only file systems that do not answer keep them
// alive, so the bound only matters then: a caller beyond it is told kNotStarted instead
// of adding one more blocked thread.
inline constexpr int kMaxProbesInFlight = 256;

template <class T>
struct ProbeResult {
  ProbeStatus status = ProbeStatus::kFinished;
  T value{};                // the probe's outcome when finished
  std::string startError;  // why no thread could be started (kNotStarted)
};

namespace probe_internal {

// The one-slot mailbox between a probe and its waiters. The probe fills it once and never
// waits; shared ownership keeps it alive for whoever lets go last.
template <class T>
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  T outcome{};        // guarded by mu
};

// Registers a running probe under `key`, or returns the one already running there. A
// probe leaves the registry before it publishes its outcome, so a box handed out here is
// never one that is already done.
// `make` creates the mailbox when none runs; `created` tells which happened. Returns null
// when a new probe would pass kMaxProbesInFlight.
std::shared_ptr<void> Join(const std::string& key,
                           const std::function<std::shared_ptr<void>()>& make, bool& created);
// Forgets `box` under `key`: its probe has finished, or its thread could not start.
void Leave(const std::string& key, const std::shared_ptr<void>& box);

}  // namespace probe_internal

// Runs `probe` on a thread of its own (or joins the probe running under `key`; one key
// must always carry the same T) and waits for its outcome until `deadline`.
template <class T>
ProbeResult<T> AwaitProbe(const std::string& key, std::chrono::steady_clock::time_point deadline,
                          std::function<T()> probe) {
  using Box = probe_internal::Mailbox<T>;
  bool created = false;
  std::shared_ptr<Box> box = std::static_pointer_cast<Box>(probe_internal::Join(
      key, [] { return std::static_pointer_cast<void>(std::make_shared<Box>()); }, created));
  if (!box) {
    ProbeResult<T> refused;
    refused.status = ProbeStatus::kNotStarted;
    refused.startError = "too many probes are waiting for file systems that do not answer";
    return refused;
  }
  if (created) {
    try {
      std::thread([box, key, probe = std::move(probe)] {
        // A probe that throws is logged and never reported done: its waiters see a time-out.
        T outcome{};
        bool finished = false;
        ndfs::threads::RunGuarded("a file-system probe", [&] {
          outcome = probe();
          finished = true;
        });
        // Out of the registry before anyone learns the outcome: a waiter that acts on it
        // (detaches a dead mount) and asks again at once must start a fresh probe, never
        // join this finished one and read its outcome about the state before it acted.
        probe_internal::Leave(key, box);
        if (!finished) return;
        {
          std::lock_guard<std::mutex> lock(box->mu);
          box->outcome = std::move(outcome);
          box->done = true;
        }
        box->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      probe_internal::Leave(key, box);
      ProbeResult<T> failed;
      failed.status = ProbeStatus::kNotStarted;
      failed.startError = e.what();
      return failed;
    }
  }
  ProbeResult<T> result;
  std::unique_lock<std::mutex> lock(box->mu);
  if (!box->cv.wait_until(lock, deadline, [&box] { return box->done; })) {
    result.status = ProbeStatus::kTimedOut;
    return result;
  }
  result.value = box->outcome;
  return result;
}

// The number of probes that have not finished yet (abandoned ones included).
int ProbesInFlight();

}  // namespace ndfs::file
