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
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/http/callback_hosts.h"
#include "utils/http/client_loop.h"
#include "utils/http/log_text.h"
#include "utils/http/spool_writer.h"
#include "utils/log/log.h"
#include "utils/metriccollector/agent_metrics.h"
#include "utils/strings/ascii.h"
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

// Where a pending callback is. Only an idle one may be pushed out for another peer's:
// one being sent could still reach its peer after it was counted as dropped.
enum class Phase : int {
  Idle,     // waiting for a try, a pause or the loop's turn
  Sending,  // a transfer of it is running
  Done,     // ended; whoever set this finishes it
};

enum class Outcome { Delivered, GivenUp, Dropped, Refused, Evicted };

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Delivered: return "delivered";
    case Outcome::GivenUp: return "given_up";
    case Outcome::Dropped: return "dropped";
    case Outcome::Refused: return "refused";
    case Outcome::Evicted: return "evicted";
  }
  return "given_up";
}

// One accepted callback until it is delivered, given up, dropped or evicted.
struct Pending {
  Callback callback;
  std::string task;
  std::string peer;                    // PeerOf(url)
  std::shared_ptr<const Spool> spool;  // the spool its copy goes to; null without one
  std::chrono::nanoseconds retryFor{};
  WallClock::time_point finished;
  std::atomic<bool> durable{false};  // retried as a spooled callback (a copy is wanted)
  std::atomic<Phase> phase{Phase::Idle};
  int tries = 0;           // touched only on the loop's thread
  std::uint64_t seq = 0;   // admission order; set under the state's mutex
  std::string spoolName;   // guarded by the state's mutex: the copy on disk, if any
  bool inSpoolOrder = false;  // guarded by the state's mutex: listed in State::spooled
};
using PendingPtr = std::shared_ptr<Pending>;

// A callback that ended under the state's mutex; the rest of its ending (its file, its
// metric, its owner) happens after the mutex is released.
struct Ended {
  PendingPtr p;
  Outcome outcome;
  std::string spoolName;
};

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
  std::size_t pending = 0;    // guarded by mu
  std::uint64_t nextSeq = 1;  // guarded by mu
  // Every pending callback, by peer and then oldest first; and the peers by how many they
  // hold, so the largest is found at once when the bound is reached.
  std::unordered_map<std::string, std::map<std::uint64_t, PendingPtr>> byPeer;  // mu
  std::set<std::pair<std::size_t, std::string>> peersBySize;                     // mu
  std::map<std::uint64_t, PendingPtr> spooled;  // guarded by mu; copies on disk, oldest first
  DeliveryCounts counts;                        // guarded by mu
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
    if (ndfs::strings::EqualsIgnoreCase(name, "taskuuid")) return value;
  }
  return {};
}

// A line about how one callback fares, with its task as a field so that a search for the
// task finds it. The message must already be safe for the log.
void logFate(ndfs::log::Level level, std::string message, const std::string& task) {
  ndfs::log::Write(level, std::move(message), {{"taskuuid", task}});
}

void runOnDone(const Callback& callback, const ndfs::Error& err) noexcept {
  if (!callback.onDone) return;
  try {
    callback.onDone(err);
  } catch (...) {
    ndfs::log::Errorf("delivery: a completion function failed");
  }
}

void tallyLocked(State& s, Outcome outcome) {
  switch (outcome) {
    case Outcome::Delivered: ++s.counts.delivered; break;
    case Outcome::GivenUp: ++s.counts.givenUp; break;
    case Outcome::Dropped: ++s.counts.dropped; break;
    case Outcome::Refused: ++s.counts.refused; break;
    case Outcome::Evicted: ++s.counts.evicted; break;
  }
}

void tally(Outcome outcome) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    tallyLocked(s, outcome);
  }
  ndfs::metriccollector::CountCallbackDelivery(outcomeName(outcome));
}

void resizePeerLocked(State& s, const std::string& peer, std::size_t from, std::size_t to) {
  if (from != 0) s.peersBySize.erase({from, peer});
  if (to != 0) s.peersBySize.emplace(to, peer);
}

void addLocked(State& s, const PendingPtr& p) {
  p->seq = s.nextSeq++;
  auto& queue = s.byPeer[p->peer];
  queue.emplace(p->seq, p);
  resizePeerLocked(s, p->peer, queue.size() - 1, queue.size());
  ++s.pending;
}

// Takes `p` out of the state; returns the name of its spool copy, which the caller
// removes once the mutex is released.
std::string removeLocked(State& s, const PendingPtr& p) {
  auto queue = s.byPeer.find(p->peer);
  if (queue != s.byPeer.end() && queue->second.erase(p->seq) != 0) {
    const std::size_t left = queue->second.size();
    resizePeerLocked(s, p->peer, left + 1, left);
    if (left == 0) s.byPeer.erase(queue);
    if (--s.pending == 0) s.idle.notify_all();
  }
  if (p->inSpoolOrder) {
    s.spooled.erase(p->seq);
    p->inSpoolOrder = false;
  }
  return std::exchange(p->spoolName, std::string());
}

// The part of an ending done without the mutex; `err` goes to the callback's owner.
void announce(const Ended& e, const ndfs::Error& err) {
  if (!e.spoolName.empty()) e.p->spool->Remove(e.spoolName);
  ndfs::metriccollector::CountCallbackDelivery(outcomeName(e.outcome));
  runOnDone(e.p->callback, err);
}

// Ends `p`, whose phase the caller has just set to Done: only the one that set it ends a
// callback, so a later finisher (a timer, or the transfer of a callback pushed out
// meanwhile) does nothing.
void complete(const PendingPtr& p, Outcome outcome, const ndfs::Error& err) {
  State& s = state();
  // The copy goes first, so that a callback no longer pending has no file left; the
  // mutex is not held meanwhile (a disk may be slow). Nothing else names it once Done.
  std::string name;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    name = std::exchange(p->spoolName, std::string());
  }
  if (!name.empty()) p->spool->Remove(name);
  Ended e{p, outcome, {}};
  {
    std::lock_guard<std::mutex> lock(s.mu);
    removeLocked(s, p);
    tallyLocked(s, outcome);
  }
  announce(e, err);
}

void attempt(const PendingPtr& p);

void giveUp(const PendingPtr& p, const ndfs::Error& err) {
  if (p->phase.exchange(Phase::Done) == Phase::Done) return;
  if (!p->durable) {
    logFate(ndfs::log::Level::Error, err.Text(), p->task);
  } else {
    const auto kept =
        std::chrono::duration_cast<std::chrono::seconds>(WallClock::now() - p->finished);
    logFate(ndfs::log::Level::Error,
            fmt::format("{}, kept for {}", err.Text(), ndfs::timeutil::FormatSeconds(kept)),
            p->task);
  }
  complete(p, Outcome::GivenUp, err);
}

void onResult(const PendingPtr& p, PostResult result) {
  ndfs::Error err = result.err;
  const auto* failed = err.As<HttpPostError>();
  if (failed != nullptr && failed->StatusCode() == 404) err = {};  // counts as delivered
  Phase sending = Phase::Sending;
  if (!err) {
    if (p->phase.compare_exchange_strong(sending, Phase::Done)) {
      complete(p, Outcome::Delivered, {});
    }
    return;
  }
  // Ended meanwhile (pushed out or evicted), or never sent because it had ended.
  if (!p->phase.compare_exchange_strong(sending, Phase::Idle)) return;
  const int tries = ++p->tries;
  if (tries < kTries) {
    RunAfter(pauses(tries), [p] { attempt(p); });
    return;
  }
  if (!p->durable) {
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
  if (p->phase.load() == Phase::Done) return;
  const Callback& cb = p->callback;
  const State& s = state();
  const PostTimeouts timeouts{std::chrono::milliseconds(s.connectTimeoutMs.load()),
                              std::chrono::milliseconds(s.totalTimeoutMs.load())};
  PostAsync(
      PostRequest{cb.url, cb.headers, cb.body, timeouts},
      [p](PostResult result) { onResult(p, std::move(result)); },
      [p] {
        Phase idle = Phase::Idle;
        return p->phase.compare_exchange_strong(idle, Phase::Sending);
      });
}

// Lists `p`, whose copy `name` is now on disk, in the spool's order; over
// delivery.spoolMax, the oldest copies are evicted.
void onSpooled(const PendingPtr& p, const std::string& name, const ndfs::Error& err) {
  if (err) {
    // Still worth trying; it only would not survive a restart.
    p->durable = false;
    logFate(ndfs::log::Level::Error,
            fmt::format("the callback to {} is delivered without a spool copy: {}",
                        LoggedUrl(p->callback.url), EscapeControl(err.Text())),
            p->task);
    return;
  }
  State& s = state();
  bool kept = false;
  std::vector<Ended> evicted;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (p->phase.load() != Phase::Done) {
      kept = true;
      p->spoolName = name;
      p->inSpoolOrder = true;
      s.spooled.emplace(p->seq, p);
      while (s.spooled.size() > s.spoolMax) {
        PendingPtr victim = s.spooled.begin()->second;
        s.spooled.erase(s.spooled.begin());
        victim->inSpoolOrder = false;
        if (victim->phase.exchange(Phase::Done) == Phase::Done) continue;
        evicted.push_back({victim, Outcome::Evicted, removeLocked(s, victim)});
        tallyLocked(s, Outcome::Evicted);
      }
    }
  }
  if (!kept) p->spool->Remove(name);  // delivered while it was being written
  for (const Ended& e : evicted) {
    const ndfs::Error why = ndfs::NewError(fmt::format(
        "the spool is full ({} callbacks): evicted the oldest callback, to {}", s.spoolMax,
        LoggedUrl(e.p->callback.url)));
    logFate(ndfs::log::Level::Error, why.Text(), e.p->task);
    announce(e, why);
  }
}

void requestCopy(const PendingPtr& p) {
  p->durable = true;
  SpooledCallback copy{p->callback.url, p->callback.headers, p->callback.body, p->finished};
  ProcessSpoolWriter().Submit(SpoolWriter::Job{
      p->spool, std::move(copy), [p] { return p->phase.load() != Phase::Done; },
      [p](const std::string& name, const ndfs::Error& err) { onSpooled(p, name, err); }});
}

// Takes `p` in. At the pending bound, the peer that would hold the most afterwards loses
// its oldest idle callback: another peer only when it holds more than `p`'s peer would,
// else `p`'s own peer. False when nothing could be pushed out: then `p` is the one dropped.
bool admitLocked(State& s, const PendingPtr& p, std::vector<Ended>& ended) {
  if (s.pending < s.maxPending.load()) {
    addLocked(s, p);
    return true;
  }
  const auto own = s.byPeer.find(p->peer);
  const std::size_t mine = own == s.byPeer.end() ? 0 : own->second.size();
  std::vector<std::string> candidates;
  for (auto it = s.peersBySize.rbegin(); it != s.peersBySize.rend() && it->first > mine + 1;
       ++it) {
    candidates.push_back(it->second);
  }
  if (mine > 0) candidates.push_back(p->peer);
  for (const std::string& peer : candidates) {
    for (const auto& [seq, victim] : s.byPeer[peer]) {
      Phase idle = Phase::Idle;
      if (!victim->phase.compare_exchange_strong(idle, Phase::Done)) continue;
      const PendingPtr gone = victim;  // the map entry goes in removeLocked
      ended.push_back({gone, Outcome::Dropped, removeLocked(s, gone)});
      tallyLocked(s, Outcome::Dropped);
      addLocked(s, p);
      return true;
    }
  }
  tallyLocked(s, Outcome::Dropped);
  return false;
}

// Why `p` was pushed out at the pending bound.
std::string droppedText(const State& s, const Pending& p) {
  return fmt::format("dropped the callback to {}: {} callbacks are pending and its peer {} "
                     "holds more than its share",
                     LoggedUrl(p.callback.url), s.maxPending.load(), EscapeControl(p.peer));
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

// Whether the host of `url` is allowed; otherwise the error that refuses it.
ndfs::Error checkHost(const State& s, const std::string& url) {
  if (s.hosts.AllowsAny()) return {};
  const std::string host = CallbackHosts::HostOf(url);
  if (s.hosts.Allows(host)) return {};
  return ndfs::WrapError(
      ndfs::NewError(fmt::format("host \"{}\" is not allowed by security.callbackHosts",
                                 EscapeControl(host))),
      fmt::format("unable to do HTTP post to {}", LoggedUrl(url)));
}

// Queues the callbacks found in the spool for delivery again; those whose host the
// allow list refuses are counted, logged and removed.
void replay(State& s) {
  std::vector<Spool::Entry> entries = s.spool->Load();
  std::size_t queued = 0;
  for (Spool::Entry& entry : entries) {
    auto p = std::make_shared<Pending>();
    p->task = taskOf(entry.callback.headers);
    p->callback = Callback{std::move(entry.callback.url), std::move(entry.callback.headers),
                           std::move(entry.callback.body), nullptr};
    if (const ndfs::Error refused = checkHost(s, p->callback.url)) {
      logFate(ndfs::log::Level::Error,
              fmt::format("the spooled callback {} is removed: {}",
                          EscapeControl(s.spool->PathOf(entry.name)), refused.Text()),
              p->task);
      s.spool->Remove(entry.name);
      tally(Outcome::Refused);
      continue;
    }
    p->peer = PeerOf(p->callback.url);
    p->finished = entry.callback.finished;
    p->spool = s.spool;
    p->retryFor = s.retryFor;
    p->durable = true;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      addLocked(s, p);
    }
    onSpooled(p, entry.name, {});
    attempt(p);
    ++queued;
  }
  if (queued != 0) {
    ndfs::log::Infof("{} callbacks found in the spool {} are queued for delivery again", queued,
                     EscapeControl(s.spool->Dir()));
  }
}

// The settings' values; the spool directory is not looked at.
struct ParsedSettings {
  CallbackHosts hosts;
  std::chrono::nanoseconds retryFor{};
  std::size_t spoolMax = kDefaultSpoolMax;
};

ndfs::Error parseSettings(const DeliverySettings& settings, ParsedSettings& out) {
  if (auto err = CallbackHosts::Parse(settings.callbackHosts, out.hosts)) return err;
  const std::string retryText = settings.retryFor.empty() ? kDefaultRetryFor : settings.retryFor;
  if (auto err = ndfs::timeutil::ParseDuration(retryText, out.retryFor)) {
    return ndfs::WrapError(err, "invalid delivery.retryFor");
  }
  if (out.retryFor.count() <= 0) {
    return ndfs::NewError(fmt::format("invalid delivery.retryFor \"{}\": must be positive",
                                      EscapeControl(retryText)));
  }
  if (!settings.spoolMax.empty()) {
    if (auto err = parseCount(settings.spoolMax, out.spoolMax)) return err;
  }
  return {};
}

}  // namespace

ndfs::Error CheckDeliverySettings(const DeliverySettings& settings) {
  ParsedSettings parsed;
  if (auto err = parseSettings(settings, parsed)) return err;
  if (!settings.spoolDir.empty()) return Spool::Check(settings.spoolDir);
  return {};
}

ndfs::Error ConfigureDelivery(const DeliverySettings& settings, const DeliveryTuning& tuning) {
  ParsedSettings parsed;
  if (auto err = parseSettings(settings, parsed)) return err;
  std::shared_ptr<Spool> spool;
  if (!settings.spoolDir.empty()) {
    spool = std::make_shared<Spool>(settings.spoolDir, tuning.spoolSync);
    if (auto err = spool->Open()) return err;
  }

  State& s = state();
  s.hosts = std::move(parsed.hosts);
  s.retryFor = parsed.retryFor;
  s.spoolMax = parsed.spoolMax;
  s.pauseUnitMs.store(static_cast<long>(tuning.pauseUnit.count()));
  s.maxPending.store(tuning.maxPending);
  s.connectTimeoutMs.store(static_cast<long>(tuning.timeouts.connect.count()));
  s.totalTimeoutMs.store(static_cast<long>(tuning.timeouts.total.count()));
  s.spool = std::move(spool);
  if (s.spool) replay(s);
  return {};
}

void Deliver(Callback callback) {
  State& s = state();
  std::string task = taskOf(callback.headers);
  if (const ndfs::Error refused = checkHost(s, callback.url)) {
    logFate(ndfs::log::Level::Error, refused.Text(), task);
    tally(Outcome::Refused);
    runOnDone(callback, refused);
    return;
  }

  auto p = std::make_shared<Pending>();
  p->task = std::move(task);
  p->peer = PeerOf(callback.url);
  p->callback = std::move(callback);
  p->finished = WallClock::now();
  std::vector<Ended> dropped;
  bool admitted = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    admitted = admitLocked(s, p, dropped);
  }
  for (const Ended& e : dropped) {
    const ndfs::Error why = ndfs::NewError(droppedText(s, *e.p));
    logFate(ndfs::log::Level::Error, why.Text(), e.p->task);
    announce(e, why);
  }
  if (!admitted) {
    const ndfs::Error why = ndfs::NewError(
        fmt::format("dropped the callback to {}: {} callbacks are pending and none of them can "
                    "make room",
                    LoggedUrl(p->callback.url), s.maxPending.load()));
    logFate(ndfs::log::Level::Error, why.Text(), p->task);
    ndfs::metriccollector::CountCallbackDelivery(outcomeName(Outcome::Dropped));
    runOnDone(p->callback, why);
    return;
  }
  if (const std::shared_ptr<const Spool> spool = s.spool) {
    p->spool = spool;
    p->retryFor = s.retryFor;
    requestCopy(p);
  }
  attempt(p);
}

bool Drain(std::chrono::steady_clock::time_point deadline) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  return s.idle.wait_until(lock, deadline, [&] { return s.pending == 0; });
}

std::string StopDelivery(std::chrono::steady_clock::time_point deadline) {
  if (Drain(deadline)) return {};
  State& s = state();
  if (s.spool) ProcessSpoolWriter().Flush(deadline + kSpoolFlushTime);
  struct Left {
    std::string task;
    std::string url;
    bool kept;
  };
  std::vector<Left> left;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& [peer, queue] : s.byPeer) {
      for (const auto& [seq, p] : queue) {
        left.push_back({p->task, p->callback.url, !p->spoolName.empty()});
      }
    }
  }
  std::size_t kept = 0;
  for (const Left& l : left) {
    if (l.kept) {
      ++kept;
      logFate(ndfs::log::Level::Warning,
              fmt::format("the callback to {} is not delivered yet: it stays in the spool for "
                          "the next start",
                          LoggedUrl(l.url)),
              l.task);
    } else {
      logFate(ndfs::log::Level::Error,
              fmt::format("the callback to {} is lost: the agent stopped before it was delivered",
                          LoggedUrl(l.url)),
              l.task);
    }
  }
  if (left.empty()) return {};
  if (!s.spool) return fmt::format("undelivered callbacks: {} (lost)", left.size());
  return fmt::format("undelivered callbacks: {} ({} kept in the spool {}, {} lost)", left.size(),
                     kept, EscapeControl(s.spool->Dir()), left.size() - kept);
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
