#include "utils/threads/thread_memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace ndfs::threads {

void ReleaseUnusedStack() {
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

void ReturnFreedHeap() { malloc_trim(0); }

void TrimAfterBurst::Finished(bool idle) {
  const std::size_t ended = ended_.fetch_add(1) + 1;
  if (!idle || ended < burst_) return;
  // Of two threads of one owner going idle at once, one trims.
  std::size_t expected = ended;
  if (ended_.compare_exchange_strong(expected, 0)) trim_();
}

}  // namespace ndfs::threads
