#include "routes/task_threads.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <utility>

namespace ndfs::routes {
namespace {

// The C library keeps the stacks of ended threads for reuse, with the pages a deep task
// (a callback through libcurl) touched still resident. Before a thread ends, hand back
// the part of its stack below the current frame, which no live frame uses.
void releaseUnusedStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  const int got = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (got != 0) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  char marker = 0;
  // A margin below this frame for the calls still to come (madvise, the thread's exit).
  const std::uintptr_t high = (reinterpret_cast<std::uintptr_t>(&marker) - 16 * page) & ~(page - 1);
  const auto low = reinterpret_cast<std::uintptr_t>(base);
  if (high > low) madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

}  // namespace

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
    if (!given) {
      // The last of a burst's threads returns the memory the burst's tasks freed.
      const bool last = idle_ == 0;
      lock.unlock();
      releaseUnusedStack();
      if (last) malloc_trim(0);
      return;
    }
    task = std::move(queued_.front());
    queued_.pop_front();
  }
}

}  // namespace ndfs::routes
