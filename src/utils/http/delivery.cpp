#include "utils/http/delivery.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/http/callback_hosts.h"
#include "utils/http/client_loop.h"
#include "utils/http/log_text.h"
#include "utils/http/spool.h"
#include "utils/log/log.h"
#include "utils/metriccollector/agent_metrics.h"
#include "utils/time/duration.h"

namespace ndfs::http {
namespace {

using WallClock = std::chrono::system_clock;

constexpr int kTries = 3;
// With a spool, the pauses after the three tries: doubling from 5 s up to 5 min (in
// pause units, one second each).
constexpr long kSpoolFirstPause = 5;
constexpr long kSpoolLongestPause = 300;
constexpr const char* kDefaultRetryFor = "1h";
constexpr std::size_t kDefaultSpoolMax = 10'000;

// One accepted callback until it is delivered, given up or dropped.
struct Pending {
  Callback callback;
  std::string task;
  std::string spoolPath;  // empty without a spool copy
  std::shared_ptr<const Spool> spool;  // the spool holding the copy, with its settings
  std::chrono::nanoseconds retryFor{};
  WallClock::time_point finished;
  std::uint64_t seq = 0;     // order in the spool; set under the state's mutex
  int tries = 0;             // touched only on the loop's thread
  std::atomic<bool> done{false};  // set once by whoever finishes it
};
using PendingPtr = std::shared_ptr<Pending>;

enum class Outcome { Delivered, Failed, Refused, Dropped };

struct State {
  // Written by ConfigureDelivery before serving; read without locks afterwards.
  CallbackHosts hosts;
  std::shared_ptr<const Spool> spool;
  std::chrono::nanoseconds retryFor{};
  std::size_t spoolMax = kDefaultSpoolMax;
  // The tuning; atomic because the loop's thread reads it while a test configures anew.
  std::atomic<long> pauseUnitMs{1000};
  std::atomic<std::size_t> maxPending{kMaxPendingCallbacks};
  std::atomic<long> connectTimeoutMs{10'000};
  std::atomic<long> totalTimeoutMs{30'000};

  std::mutex mu;
  std::condition_variable idle;
  std::size_t pending = 0;                       // guarded by mu
  std::uint64_t nextSeq = 1;                     // guarded by mu; 0: not spooled
  std::map<std::uint64_t, PendingPtr> spooled;   // guarded by mu; oldest first
  DeliveryCounts counts;                         // guarded by mu
};

State& state() {
  // Never destroyed: the loop's thread may still finish callbacks while the process exits.
  static State* s = new State;
  return *s;
}

std::chrono::milliseconds pauses(long units) {
  return std::chrono::milliseconds(units * state().pauseUnitMs.load());
}

std::string taskOf(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() == 8 && std::equal(name.begin(), name.end(), "taskuuid", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return value;
    }
  }
  return {};
}

void runOnDone(const Callback& callback, const ndfs::Error& err) noexcept {
  if (!callback.onDone) return;
  try {
    callback.onDone(err);
  } catch (...) {
    ndfs::log::Errorf("delivery: a completion function failed");
  }
}

// Counts how one callback ended. Call with the state's mutex held.
const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Delivered: return "delivered";
    case Outcome::Failed: return "failed";
    case Outcome::Refused: return "refused";
    case Outcome::Dropped: return "dropped";
  }
  return "failed";
}

void tallyLocked(State& s, Outcome outcome) {
  switch (outcome) {
    case Outcome::Delivered: ++s.counts.delivered; break;
    case Outcome::Failed: ++s.counts.failed; break;
    case Outcome::Refused: ++s.counts.refused; break;
    case Outcome::Dropped: ++s.counts.dropped; break;
  }
}

// Ends `p` once: removes its spool copy, counts it and tells its owner. A later
// finisher (a timer or a transfer of a callback already dropped) does nothing.
void finish(const PendingPtr& p, Outcome outcome, const ndfs::Error& err) {
  if (p->done.exchange(true)) return;
  State& s = state();
  if (!p->spoolPath.empty()) p->spool->Remove(p->spoolPath);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (p->seq != 0) s.spooled.erase(p->seq);
    tallyLocked(s, outcome);
    if (--s.pending == 0) s.idle.notify_all();
  }
  ndfs::metriccollector::CountCallbackDelivery(outcomeName(outcome));
  runOnDone(p->callback, err);
}

void attempt(const PendingPtr& p);

void giveUp(const PendingPtr& p, const ndfs::Error& err) {
  if (p->done) return;
  if (p->spoolPath.empty()) {
    ndfs::log::Errorf("{}", err.Text());
  } else {
    const auto kept =
        std::chrono::duration_cast<std::chrono::seconds>(WallClock::now() - p->finished);
    ndfs::log::Errorf("{}, kept for {}", err.Text(), ndfs::timeutil::FormatSeconds(kept));
  }
  finish(p, Outcome::Failed, err);
}

void onResult(const PendingPtr& p, PostResult result) {
  if (p->done) return;
  ndfs::Error err = result.err;
  const auto* failed = err.As<HttpPostError>();
  if (failed != nullptr && failed->StatusCode() == 404) err = {};  // counts as delivered
  if (!err) {
    finish(p, Outcome::Delivered, {});
    return;
  }
  const int tries = ++p->tries;
  if (tries < kTries) {
    RunAfter(pauses(tries), [p] { attempt(p); });
    return;
  }
  if (p->spoolPath.empty()) {
    // The pause after the last try comes before the error line, as it always has.
    RunAfter(pauses(kTries), [p, err] { giveUp(p, err); });
    return;
  }
  const auto kept = WallClock::now() - p->finished;
  if (kept >= p->retryFor) {
    giveUp(p, err);
    return;
  }
  const int doublings = std::min(tries - kTries, 10);
  auto pause = pauses(std::min(kSpoolFirstPause << doublings, kSpoolLongestPause));
  pause = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(p->retryFor - kept));
  RunAfter(pause, [p] { attempt(p); });
}

void attempt(const PendingPtr& p) {
  if (p->done) return;
  const Callback& cb = p->callback;
  const State& s = state();
  const PostTimeouts timeouts{std::chrono::milliseconds(s.connectTimeoutMs.load()),
                              std::chrono::milliseconds(s.totalTimeoutMs.load())};
  PostAsync(PostRequest{cb.url, cb.headers, cb.body, timeouts},
            [p](PostResult result) { onResult(p, std::move(result)); });
}

// Registers a callback that has a spool copy; over delivery.spoolMax, drops the oldest.
void admitSpooled(const PendingPtr& p) {
  State& s = state();
  std::vector<PendingPtr> victims;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    p->seq = s.nextSeq++;
    s.spooled.emplace(p->seq, p);
    while (s.spooled.size() > s.spoolMax) {
      victims.push_back(s.spooled.begin()->second);
      s.spooled.erase(s.spooled.begin());
    }
  }
  for (const PendingPtr& victim : victims) {
    const ndfs::Error err = ndfs::NewError(fmt::format(
        "the spool is full ({} callbacks): dropped the oldest callback, of task[{}] to {}",
        s.spoolMax, EscapeControl(victim->task), LoggedUrl(victim->callback.url)));
    if (victim->done) continue;  // finished meanwhile
    ndfs::log::Errorf("{}", err.Text());
    finish(victim, Outcome::Dropped, err);
  }
}

// Takes a pending slot; false (and the callback dropped with an error line) when full.
bool reserve(const Callback& callback, const std::string& task) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.pending < s.maxPending.load()) {
      ++s.pending;
      return true;
    }
    tallyLocked(s, Outcome::Dropped);
  }
  const ndfs::Error err = ndfs::NewError(
      fmt::format("dropped the callback of task[{}] to {}: {} callbacks are already pending",
                  EscapeControl(task), LoggedUrl(callback.url), s.maxPending.load()));
  ndfs::log::Errorf("{}", err.Text());
  runOnDone(callback, err);
  return false;
}

ndfs::Error parseCount(const std::string& text, std::size_t& out) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return ndfs::NewError(fmt::format("invalid delivery.spoolMax \"{}\": not a positive integer",
                                      EscapeControl(text)));
  }
  out = value;
  return {};
}

}  // namespace

ndfs::Error ConfigureDelivery(const DeliverySettings& settings, const DeliveryTuning& tuning) {
  CallbackHosts hosts;
  if (auto err = CallbackHosts::Parse(settings.callbackHosts, hosts)) return err;
  std::chrono::nanoseconds retryFor{};
  const std::string retryText = settings.retryFor.empty() ? kDefaultRetryFor : settings.retryFor;
  if (auto err = ndfs::timeutil::ParseDuration(retryText, retryFor)) {
    return ndfs::WrapError(err, "invalid delivery.retryFor");
  }
  if (retryFor.count() <= 0) {
    return ndfs::NewError(fmt::format("invalid delivery.retryFor \"{}\": must be positive",
                                      EscapeControl(retryText)));
  }
  std::size_t spoolMax = kDefaultSpoolMax;
  if (!settings.spoolMax.empty()) {
    if (auto err = parseCount(settings.spoolMax, spoolMax)) return err;
  }
  std::shared_ptr<const Spool> spool;
  if (!settings.spoolDir.empty()) {
    spool = std::make_shared<const Spool>(settings.spoolDir);
    if (auto err = spool->Open()) return err;
  }

  State& s = state();
  s.hosts = std::move(hosts);
  s.retryFor = retryFor;
  s.spoolMax = spoolMax;
  s.pauseUnitMs.store(static_cast<long>(tuning.pauseUnit.count()));
  s.maxPending.store(tuning.maxPending);
  s.connectTimeoutMs.store(static_cast<long>(tuning.timeouts.connect.count()));
  s.totalTimeoutMs.store(static_cast<long>(tuning.timeouts.total.count()));
  s.spool = std::move(spool);
  if (!s.spool) return {};

  std::vector<Spool::Entry> entries = s.spool->Load();
  for (Spool::Entry& entry : entries) {
    auto p = std::make_shared<Pending>();
    p->task = taskOf(entry.callback.headers);
    p->callback = Callback{std::move(entry.callback.url), std::move(entry.callback.headers),
                           std::move(entry.callback.body), nullptr};
    p->finished = entry.callback.finished;
    p->spoolPath = std::move(entry.path);
    p->spool = s.spool;
    p->retryFor = s.retryFor;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      ++s.pending;
    }
    admitSpooled(p);
    attempt(p);
  }
  if (!entries.empty()) {
    ndfs::log::Infof("{} callbacks found in the spool {} are queued for delivery again",
                     entries.size(), EscapeControl(s.spool->Dir()));
  }
  return {};
}

void Deliver(Callback callback) {
  State& s = state();
  std::string task = taskOf(callback.headers);
  if (!s.hosts.AllowsAny()) {
    const std::string host = CallbackHosts::HostOf(callback.url);
    if (!s.hosts.Allows(host)) {
      const ndfs::Error err = ndfs::WrapError(
          ndfs::NewError(fmt::format("host \"{}\" is not allowed by security.callbackHosts",
                                     EscapeControl(host))),
          fmt::format("unable to do HTTP post to {}", LoggedUrl(callback.url)));
      ndfs::log::Errorf("{}", err.Text());
      {
        std::lock_guard<std::mutex> lock(s.mu);
        tallyLocked(s, Outcome::Refused);
      }
      runOnDone(callback, err);
      return;
    }
  }
  if (!reserve(callback, task)) return;

  auto p = std::make_shared<Pending>();
  p->task = std::move(task);
  p->callback = std::move(callback);
  p->finished = WallClock::now();
  if (const std::shared_ptr<const Spool> spool = s.spool) {
    const Callback& cb = p->callback;
    std::string path;
    if (auto err = spool->Write(SpooledCallback{cb.url, cb.headers, cb.body, p->finished}, path)) {
      // Still worth trying now; it only would not survive a restart.
      ndfs::log::Errorf("the callback of task[{}] is delivered without a spool copy: {}",
                        EscapeControl(p->task), err.Text());
    } else {
      p->spoolPath = std::move(path);
      p->spool = spool;
      p->retryFor = s.retryFor;
      admitSpooled(p);
    }
  }
  attempt(p);
}

bool Drain(std::chrono::steady_clock::time_point deadline) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  return s.idle.wait_until(lock, deadline, [&] { return s.pending == 0; });
}

DeliveryCounts GetDeliveryCounts() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.counts;
}

std::size_t PendingCallbacks() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.pending;
}

}  // namespace ndfs::http
