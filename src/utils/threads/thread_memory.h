// Memory that a worker thread hands back before it exits, so that the agent's footprint
// falls back after a burst of work. Safe from any thread; each call affects only the
// calling thread's stack or the allocator's free lists.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace ndfs::threads {

// Returns to the system the pages of the calling thread's stack below the current frame.
// The C library keeps the stacks of ended threads for reuse, with the pages a deep task
// (a callback through libcurl) touched still resident; no live frame uses them.
void ReleaseUnusedStack();

// Returns the heap memory that tasks freed to the system (malloc_trim).
void ReturnFreedHeap();

// Returns freed heap memory once a burst of work has drained. The allocator gives back on
// its own only the free space at the top of each heap; what a burst freed below live
// blocks stays resident until trimmed. The owner of some kind of work (connections,
// transfers) reports each item that ends and whether any is left; the heap is trimmed at
// the first moment with none left after at least `burst` items ended since the last trim,
// so steady light work trims seldom and sustained load (never idle) not at all.
// Finished is safe from any thread; the trim runs on the caller's.
class TrimAfterBurst {
 public:
  explicit TrimAfterBurst(std::size_t burst, std::function<void()> trim = ReturnFreedHeap)
      : burst_(burst), trim_(std::move(trim)) {}

  // One item ended; `idle`: no other item of this owner is in flight.
  void Finished(bool idle);

 private:
  const std::size_t burst_;
  const std::function<void()> trim_;
  std::atomic<std::size_t> ended_{0};  // items ended since the last trim
};

}  // namespace ndfs::threads
