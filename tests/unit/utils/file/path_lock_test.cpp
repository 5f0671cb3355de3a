#include "utils/file/path_lock.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ndfs::file {
namespace {

using namespace std::chrono_literals;

TEST(PathLockTest, OneHolderPerPathAtATime) {
  PathLockTable table;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      PathLock lock("/mnt/same", table);
      int now = ++inside;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(2ms);  // long enough for a broken lock to let others in
      --inside;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(table.Size(), 0u);  // no entry outlives its users
}

TEST(PathLockTest, OtherPathsDoNotWait) {
  PathLockTable table;
  std::promise<void> release;
  std::thread holder;
  {
    std::promise<void> held;
    holder = std::thread([&table, &held, future = release.get_future()]() mutable {
      PathLock lock("/mnt/a", table);
      held.set_value();
      future.wait();
    });
    held.get_future().wait();
  }
  // Would block forever if /mnt/b shared /mnt/a's lock; the bound only ends a broken run.
  auto other = std::async(std::launch::async, [&table] { PathLock lock("/mnt/b", table); });
  EXPECT_EQ(other.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(table.Size(), 1u);
  release.set_value();
  holder.join();
  other.wait();
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
}  // namespace ndfs::file
