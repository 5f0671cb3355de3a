#include "utils/threads/task_threads.h"

#include <thread>
#include <utility>

#include "utils/threads/guarded.h"
#include "utils/threads/thread_memory.h"

namespace ndfs::threads {

TaskThreads::TaskThreads(std::string what, std::chrono::milliseconds idleTime)
    : what_(std::move(what)), idleTime_(idleTime) {}

void TaskThreads::Start(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Queue only what a waiting thread is sure to take: each queued task has a waiting
    // thread of its own, so none waits behind a running one.
    if (idle_ > queued_.size()) {
      queued_.push_back(std::move(task));
      ready_.notify_one();
      return;
    }
  }
  std::thread([this, task = std::move(task)]() mutable { serve(std::move(task)); }).detach();
}

std::size_t TaskThreads::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
}

void TaskThreads::serve(std::function<void()> task) {
  for (;;) {
    RunGuarded(what_, task);
    task = nullptr;  // what the task holds is released before the thread waits
    std::unique_lock<std::mutex> lock(mu_);
    ++idle_;
    const bool given = ready_.wait_for(lock, idleTime_, [this] { return !queued_.empty(); });
    --idle_;
    if (!given) {
      // The last of a burst's threads returns the memory the burst's tasks freed.
      const bool last = idle_ == 0;
      lock.unlock();
      ReleaseUnusedStack();
      if (last) ReturnFreedHeap();
      return;
    }
    task = std::move(queued_.front());
    queued_.pop_front();
  }
}

}  // namespace ndfs::threads
