#include "routes/task_threads.h"

#include <thread>
#include <utility>

namespace ndfs::routes {

TaskThreads::TaskThreads(std::chrono::milliseconds idleTime) : idleTime_(idleTime) {}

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
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // what the task holds is released before the thread waits
    std::unique_lock<std::mutex> lock(mu_);
    ++idle_;
    const bool given = ready_.wait_for(lock, idleTime_, [this] { return !queued_.empty(); });
    --idle_;
    if (!given) return;
    task = std::move(queued_.front());
    queued_.pop_front();
  }
}

}  // namespace ndfs::routes
