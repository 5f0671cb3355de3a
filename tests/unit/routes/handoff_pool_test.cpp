#include "routes/handoff_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace ndfs::routes {
namespace {

constexpr std::size_t kRecord = 336;

TEST(HandoffPool, ABurstsRecordsAreGivenOutAgainWhereverTheyWereReturned) {
  HandoffPool pool;
  std::vector<void*> first;
  for (int i = 0; i < 100; ++i) first.push_back(pool.Allocate(kRecord));
  // Returned on another thread, as the loops do.
  std::thread([&] {
    for (void* block : first) pool.Deallocate(block, kRecord);
  }).join();
  std::set<void*> second;
  for (int i = 0; i < 100; ++i) second.insert(pool.Allocate(kRecord));
  EXPECT_EQ(second, std::set<void*>(first.begin(), first.end()));
  for (void* block : second) pool.Deallocate(block, kRecord);
}

TEST(HandoffPool, OtherSizesGoBackToTheHeap) {
  HandoffPool pool;
  void* record = pool.Allocate(kRecord);
  void* other = pool.Allocate(kRecord * 2);
  pool.Deallocate(other, kRecord * 2);
  pool.Deallocate(record, kRecord);
  // Only the record is kept: the next record is that block, never the other one.
  EXPECT_EQ(pool.Allocate(kRecord), record);
  void* next = pool.Allocate(kRecord);
  EXPECT_NE(next, record);
  pool.Deallocate(next, kRecord);
  pool.Deallocate(record, kRecord);
}

TEST(HandoffAllocator, ServesAsioThroughThePool) {
  HandoffPool pool;
  HandoffAllocator<void> handlerAllocator(&pool);
  // asio rebinds the handler's allocator to its operation type.
  HandoffAllocator<std::array<char, kRecord>> ops(handlerAllocator);
  auto* op = ops.allocate(1);
  ops.deallocate(op, 1);
  EXPECT_EQ(pool.Allocate(kRecord), static_cast<void*>(op));
  EXPECT_TRUE(ops == handlerAllocator);
  pool.Deallocate(op, kRecord);
}

}  // namespace
}  // namespace ndfs::routes
