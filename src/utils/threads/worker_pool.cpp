#include "utils/threads/worker_pool.h"

#include <fmt/format.h>

#include <memory>
#include <thread>
#include <utility>

#include "utils/threads/guarded.h"
#include "utils/threads/thread_memory.h"

namespace ndfs::threads {
namespace {

void startThread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace

WorkerPool::WorkerPool(std::string what, std::size_t maxWorkers, std::size_t maxQueued,
                       std::chrono::milliseconds idleTime, ThreadStarter starter)
    : what_(std::move(what)),
      maxWorkers_(maxWorkers),
      maxQueued_(maxQueued),
      idleTime_(idleTime),
      starter_(starter ? std::move(starter) : ThreadStarter(startThread)) {}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lock(mu_);
  closing_ = true;
  ready_.notify_all();
  settled_.wait(lock, [this] { return workers_ == 0; });
}

ndfs::Error WorkerPool::TrySubmit(std::function<void()> task) {
  // The task stays with this call until its thread has surely started.
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  std::unique_lock<std::mutex> lock(mu_);
  if (running_ + queued_.size() >= maxWorkers_ + maxQueued_) {
    return ndfs::NewError(fmt::format("all {} workers are busy and {} tasks are waiting",
                                      maxWorkers_, queued_.size()));
  }
  // An idle worker is sure to take what is queued for it; past that a task needs a new
  // worker, or waits for a busy one.
  if (idle_ > queued_.size() || workers_ >= maxWorkers_) {
    queued_.push_back(std::move(*shared));
    ready_.notify_one();
    return {};
  }
  ++workers_;
  ++running_;
  lock.unlock();
  std::string why;
  try {
    starter_([this, shared] { serve(std::move(*shared)); });
    return {};
  } catch (...) {
    why = FailureText(std::current_exception());
  }
  lock.lock();
  --workers_;
  --running_;
  // A live worker will come to a queued task; with none, nothing would.
  if (workers_ > 0 && running_ + queued_.size() < maxWorkers_ + maxQueued_) {
    queued_.push_back(std::move(*shared));
    ready_.notify_one();
    return {};
  }
  settled_.notify_all();
  return ndfs::NewError(fmt::format("unable to start a worker: {}", why));
}

bool WorkerPool::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return settled_.wait_until(lock, deadline, [this] { return running_ == 0 && queued_.empty(); });
}

WorkerPool::Stats WorkerPool::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {workers_, running_, queued_.size()};
}

void WorkerPool::serve(std::function<void()> task) {
  for (;;) {
    RunGuarded(what_, task);
    task = nullptr;  // what the task holds is released before the worker waits
    std::unique_lock<std::mutex> lock(mu_);
    --running_;
    settled_.notify_all();
    ++idle_;
    ready_.wait_for(lock, idleTime_, [this] { return !queued_.empty() || closing_; });
    --idle_;
    if (!queued_.empty()) {
      task = std::move(queued_.front());
      queued_.pop_front();
      ++running_;
      continue;
    }
    // Idle for long enough, or the pool is closing with nothing left to do.
    --workers_;
    const bool last = workers_ == 0;
    settled_.notify_all();
    lock.unlock();
    // The last worker of a burst returns the memory the burst's tasks freed.
    ReleaseUnusedStack();
    if (last) ReturnFreedHeap();
    return;
  }
}

}  // namespace ndfs::threads
