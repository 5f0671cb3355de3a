/*
 * Keeps each accepted command as a heap Entry listed in entries_ under mu_, handed out as a shared
 * Ticket whose deleter, leave, unlists and frees it once the last copy drops. The entry's atomic
 * state settles who answers: Begin only moves Queued to Running, while Finish and ClaimAll both
 * swap in Answered, so just one of them finds it unanswered.
 */
#include "routes/running_commands.h"

#include <algorithm>
#include <atomic>

namespace ndfs::routes {

namespace {

enum class State : int { Queued, Running, Answered };

}  // namespace

struct RunningCommands::Entry {
  std::string path;
  ndfs::objects::AgentRequest replyTo;
  std::atomic<State> state{State::Queued};
};

RunningCommands::Ticket RunningCommands::Accept(std::string path,
                                                ndfs::objects::AgentRequest replyTo) {
  auto* entry = new Entry{std::move(path), std::move(replyTo), {}};
  {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(entry);
  }
  return Ticket(entry, [this](Entry* e) { leave(e); });
}

bool RunningCommands::Begin(const Ticket& ticket) {
  State queued = State::Queued;
  // Fails once ClaimAll has swapped in Answered, so a claimed queued command never starts.
  return ticket->state.compare_exchange_strong(queued, State::Running);
}

bool RunningCommands::Finish(const Ticket& ticket) {
  // A command may finish without Begin: a reply that its wrapper makes by itself.
  return ticket->state.exchange(State::Answered) != State::Answered;
}

bool RunningCommands::WaitNone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return none_.wait_until(lock, deadline, [this] { return entries_.empty(); });
}

std::vector<RunningCommands::Unfinished> RunningCommands::ClaimAll() {
  std::vector<Unfinished> claimed;
  std::lock_guard<std::mutex> lock(mu_);
  for (Entry* e : entries_) {
    // Done under mu_, so no entry is freed mid-walk; a later Finish then returns false.
    const State was = e->state.exchange(State::Answered);
    if (was == State::Answered) continue;
    claimed.push_back({e->path, e->replyTo, was == State::Running});
  }
  return claimed;
}

void RunningCommands::leave(Entry* entry) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(std::find(entries_.begin(), entries_.end(), entry));
    // Wakes WaitNone, whose predicate rechecks the emptiness under the same mutex.
    if (entries_.empty()) none_.notify_all();
  }
  delete entry;
}

}  // namespace ndfs::routes
