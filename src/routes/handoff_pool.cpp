/*
 * Implements the pool's free list: Allocate hands back a returned block when the size matches the
 * pooled one and otherwise takes fresh memory, Deallocate links same-size blocks onto the list and
 * frees others, and the destructor releases the list.
 */
#include "routes/handoff_pool.h"

namespace ndfs::routes {

HandoffPool::~HandoffPool() {
  while (free_ != nullptr) {
    Free* next = free_->next;
    ::operator delete(free_);
    free_ = next;
  }
}

void* HandoffPool::Allocate(std::size_t size) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first request fixes the pooled size; blocks of any other size bypass the list.
    if (blockSize_ == 0) blockSize_ = size;
    if (size == blockSize_ && free_ != nullptr) {
      Free* block = free_;
      free_ = block->next;
      return block;
    }
  }
  // At least sizeof(Free), so that the block can later hold the list link.
  return ::operator new(size < sizeof(Free) ? sizeof(Free) : size);
}

void HandoffPool::Deallocate(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (size == blockSize_) {
      // The returned block itself becomes the list node, so the list costs no extra memory.
      free_ = ::new (block) Free{free_};
      return;
    }
  }
  ::operator delete(block);
}

}  // namespace ndfs::routes
