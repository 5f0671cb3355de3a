#include "utils/threads/task_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "utils/threads/eventually.h"

namespace ndfs::threads {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::kEventually;

// Never deleted: its parked threads keep using it after the test.
TaskThreads* newThreads(std::chrono::milliseconds idleTime) {
  return new TaskThreads("a test task", idleTime);
}

// Counts arrivals; Wait returns true once `expected` callers are inside at the same time.
struct Rendezvous {
  explicit Rendezvous(int expected) : expected(expected) {}
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, kEventually, [this] { return arrived >= expected; });
  }
  const int expected;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
};

TEST(TaskThreads, EveryTaskStartsWhileTheOthersStillRun) {
  // Some threads are parked before the burst, so it is served by reused and new threads.
  TaskThreads* threads = newThreads(60s);
  Rendezvous warmUp(4);
  for (int i = 0; i < 4; ++i) threads->Start([&] { warmUp.Wait(); });
  ASSERT_TRUE(eventually([=] { return threads->Idle() == 4; }));

  constexpr int kTasks = 32;
  Rendezvous all(kTasks);
  std::atomic<int> together{0};
  for (int i = 0; i < kTasks; ++i) {
    threads->Start([&] {
      if (all.Wait()) ++together;
    });
  }
  ASSERT_TRUE(eventually([=] { return threads->Idle() == static_cast<std::size_t>(kTasks); }));
  EXPECT_EQ(together.load(), kTasks);
}

TEST(TaskThreads, AFinishedThreadTakesTheNextTaskAlsoAfterAThrow) {
  TaskThreads* threads = newThreads(60s);
  std::thread::id first;
  threads->Start([&] {
    first = std::this_thread::get_id();
    throw std::runtime_error("task failed");
  });
  ASSERT_TRUE(eventually([=] { return threads->Idle() == 1; }));

  std::thread::id second;
  std::atomic<bool> ran{false};
  threads->Start([&] {
    second = std::this_thread::get_id();
    ran = true;
  });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(first, second);
}

// Threads of this process, as the kernel counts them.
int processThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(TaskThreads, IdleThreadsExit) {
  TaskThreads* threads = newThreads(50ms);
  // Threads parked by the other tests may still be waiting for their next task.
  const int before = processThreads();
  std::atomic<bool> ran{false};
  threads->Start([&] { ran = true; });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(eventually([=] { return processThreads() <= before; }));
  EXPECT_EQ(threads->Idle(), 0u);
}

}  // namespace
}  // namespace ndfs::threads
