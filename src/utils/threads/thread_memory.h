// Memory that a worker thread hands back before it exits, so that the agent's footprint
// falls back after a burst of work. Safe from any thread; each call affects only the
// calling thread's stack or the allocator's free lists.
#pragma once

namespace ndfs::threads {

// Returns to the system the pages of the calling thread's stack below the current frame.
// The C library keeps the stacks of ended threads for reuse, with the pages a deep task
// (a callback through libcurl) touched still resident; no live frame uses them.
void ReleaseUnusedStack();

// Returns the heap memory that tasks freed to the system (malloc_trim).
void ReturnFreedHeap();

}  // namespace ndfs::threads
