// Threads that only spin, so that the threads under test get descheduled at any point, as
// on a busy node. They stop and are joined when the object goes, also when a test
// assertion returns early. Tests only.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace ndfs::testing {

class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyLoops() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace ndfs::testing
