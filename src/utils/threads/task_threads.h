// Threads for tasks that must start at once, whatever else runs: each task gets a thread
// of its own, but a thread that has finished a task waits a while for the next one instead
// of exiting, so a busy caller rarely pays for creating a thread. Nothing bounds the
// number of threads: use it only where the number of tasks is bounded elsewhere (the
// engine's work off its event loop); blocking commands go to a WorkerPool.
// Safe to use from any thread. An instance must outlive its threads (keep it for the
// life of the process).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace ndfs::threads {

class TaskThreads {
 public:
  // Threads left without a task for `idleTime` exit. `what` names the tasks in the log
  // line of a task that throws.
  TaskThreads(std::string what, std::chrono::milliseconds idleTime);
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Runs `task` on a waiting thread, or on a new one when none is free: the task never
  // waits for another task to end. Throws std::system_error when a thread is needed and
  // none can start. Whatever the task throws is logged and dropped (RunGuarded).
  void Start(std::function<void()> task);

  // Threads currently waiting for a task.
  std::size_t Idle() const;

 private:
  void serve(std::function<void()> task);

  const std::string what_;
  const std::chrono::milliseconds idleTime_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queued_;  // guarded by mu_
  std::size_t idle_ = 0;                      // guarded by mu_
};

}  // namespace ndfs::threads
