// Memory for handing accepted sockets from the accepting thread to the event loops. The
// hand-over records all have one size; returned ones are kept on a free list and given
// out again, so the accepting thread's heap holds only as many as were in flight at the
// busiest moment, not one freed record beside each pooled socket record of a burst
// (which would keep those pages resident). Safe from any thread; the pool must outlive
// every record given out.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

namespace ndfs::routes {

class HandoffPool {
 public:
  HandoffPool() = default;
  ~HandoffPool();
  HandoffPool(const HandoffPool&) = delete;
  HandoffPool& operator=(const HandoffPool&) = delete;

  // A block of `size` bytes aligned for any object; throws std::bad_alloc.
  void* Allocate(std::size_t size);
  // Takes back a block from Allocate with the same size.
  void Deallocate(void* block, std::size_t size) noexcept;

 private:
  struct Free {
    Free* next;
  };
  std::mutex mu_;
  Free* free_ = nullptr;       // guarded by mu_; blocks of blockSize_
  std::size_t blockSize_ = 0;  // guarded by mu_; the first size asked for
};

// The allocator that asio takes from a handler (its allocator_type and get_allocator).
template <class T>
struct HandoffAllocator {
  using value_type = T;

  explicit HandoffAllocator(HandoffPool* p) noexcept : pool(p) {}
  template <class U>
  HandoffAllocator(const HandoffAllocator<U>& other) noexcept : pool(other.pool) {}

  T* allocate(std::size_t n) { return static_cast<T*>(pool->Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { pool->Deallocate(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const HandoffAllocator<U>& other) const noexcept {
    return pool == other.pool;
  }

  HandoffPool* pool;
};

// A handler that asio allocates through `pool`.
template <class Fn>
struct WithHandoffMemory {
  using allocator_type = HandoffAllocator<void>;
  allocator_type get_allocator() const noexcept { return allocator; }
  void operator()() { fn(); }

  Fn fn;
  allocator_type allocator;
};

}  // namespace ndfs::routes
