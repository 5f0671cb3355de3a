// A bounded pool of worker threads with a bounded queue, for tasks that may block (driver
// calls, outside programs, health checks). Workers start when work arrives, up to the
// pool's size, and exit after a while without work, handing their memory back; a task
// that finds every worker busy waits in the queue; one that finds the queue full too is
// refused, so a flood of work costs a bounded number of threads and bounded memory.
// Safe to use from any thread. Destroying the pool waits for its workers to finish what
// was accepted; keep process-wide pools for the life of the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "utils/errors/error.h"

namespace ndfs::threads {

class WorkerPool {
 public:
  // Starts a thread that runs `body`; throws std::system_error when none can start.
  // Tests replace it to make thread starts fail.
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  // `what` names the tasks in the log line of a task that throws.
  WorkerPool(std::string what, std::size_t maxWorkers, std::size_t maxQueued,
             std::chrono::milliseconds idleTime, ThreadStarter starter = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Accepts `task` when a worker is idle, a new worker can start, or the queue has room,
  // and returns no error; the task then runs once, on a worker, and whatever it throws is
  // logged and dropped (RunGuarded). Otherwise returns why it was refused ("all N workers
  // are busy and M tasks are waiting", or that no worker could start) and `task` is
  // destroyed unrun.
  ndfs::Error TrySubmit(std::function<void()> task);

  // Waits until every accepted task has finished, or until `deadline`. Returns whether
  // nothing is left. Tasks may still be submitted meanwhile.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

  struct Stats {
    std::size_t workers = 0;  // threads alive, busy or idle
    std::size_t running = 0;  // tasks being run
    std::size_t queued = 0;   // tasks waiting for a worker
  };
  Stats Snapshot() const;

 private:
  void serve(std::function<void()> task);

  const std::string what_;
  const std::size_t maxWorkers_;
  const std::size_t maxQueued_;
  const std::chrono::milliseconds idleTime_;
  const ThreadStarter starter_;

  mutable std::mutex mu_;
  std::condition_variable ready_;   // a task was queued, or the pool is closing
  std::condition_variable settled_; // a task finished, or a worker exited
  std::deque<std::function<void()>> queued_;  // guarded by mu_
  std::size_t workers_ = 0;                   // guarded by mu_
  std::size_t idle_ = 0;                      // guarded by mu_
  std::size_t running_ = 0;                   // guarded by mu_
  bool closing_ = false;                      // guarded by mu_
};

}  // namespace ndfs::threads
