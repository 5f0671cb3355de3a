// The asynchronous commands accepted for the command pool and not yet answered, queued
// for a worker or running, so that an orderly stop can wait for them and, when its time is
// up, answer every one left. A command is answered once: by its own reply, or by the
// stop's, whichever claims it first; a queued command that the stop answered never runs.
// Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "objects/agent_request.h"

namespace ndfs::routes {

class RunningCommands {
 public:
  struct Entry;
  // One command's place in the registry. The command counts as in flight until the last
  // copy is dropped, also when its task is refused and destroyed unrun.
  using Ticket = std::shared_ptr<Entry>;

  // Registers a command accepted for the pool. `replyTo` carries what its reply needs
  // (the URL and the callback headers).
  Ticket Accept(std::string path, ndfs::objects::AgentRequest replyTo);

  // The command's worker is about to run its handler: false when the command was already
  // answered by a stop, and the handler must not run.
  static bool Begin(const Ticket& ticket);
  // The command has its reply: true when the reply is still the command's to send, false
  // when a stop answered it meanwhile.
  static bool Finish(const Ticket& ticket);

  // Waits until no command is registered or `deadline` has passed; true when none is.
  bool WaitNone(std::chrono::steady_clock::time_point deadline);

  // A command that a stop claimed before it had its reply.
  struct Unfinished {
    std::string path;
    ndfs::objects::AgentRequest replyTo;
    bool running = false;  // its handler had begun; else it was still queued
  };
  // Claims every registered command that has no reply yet, oldest first: from now on
  // Begin and Finish return false for them.
  std::vector<Unfinished> ClaimAll();

 private:
  void leave(Entry* entry);

  std::mutex mu_;
  std::condition_variable none_;
  std::vector<Entry*> entries_;  // guarded by mu_; in order of acceptance
};

}  // namespace ndfs::routes
