/*
 * Tests WorkerPool through TrySubmit, WaitIdle and Snapshot, with a falsy Error from TrySubmit
 * meaning the task was accepted. Tasks block in a Gate so a test can hold workers busy, count
 * them, then open it and wait for the pool to drain. The second and third constructor arguments
 * cap running workers and queued tasks, the fourth is how long an idle worker lives, and an
 * optional fifth starts each worker's thread. A global LogFile environment sends the agent log to
 * a private temp directory so a test can read back the ERROR lines.
 */
#include "utils/threads/worker_pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "utils/log/log.h"
#include "utils/threads/eventually.h"

namespace ndfs::threads {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::kEventually;

// The agent's own log, in its line format, in a directory of the test's own.
class LogFile : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string dir = (std::filesystem::temp_directory_path() / "ndfs-pool-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in the buffer in place into a new unique directory
    // name.
    dir_ = ::mkdtemp(dir.data());
    path_ = dir_ + "/ndfs.log";
    // Failing here stops setup for every test in the binary, since the log path is shared
    // process-wide.
    ASSERT_FALSE(ndfs::log::InitLog(path_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Rereads the whole file on each call, so it also holds lines written by earlier cases; callers
  // search it rather than compare it.
  static std::string Text() {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string dir_;
  static inline std::string path_;
};
const auto* const kLogFile = ::testing::AddGlobalTestEnvironment(new LogFile);

// Holds every task that enters it until Open.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    cv_.notify_all();
    // The predicate covers spurious wakeups and an Open that came first; the timeout lets blocked
    // tasks finish even if a test fails before calling Open.
    cv_.wait_for(lock, kEventually, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Inside() {
    std::lock_guard<std::mutex> lock(mu_);
    return inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// Three workers take the first three tasks and block in the gate, the next two queue, and a sixth
// is refused with an error naming both limits.
TEST(WorkerPool, RunsUpToItsWorkersQueuesTheRestAndRefusesPastTheQueue) {
  WorkerPool pool("a test task", 3, 2, 60s);
  Gate gate;
  std::atomic<int> done{0};
  auto task = [&] {
    gate.Enter();
    ++done;
  };
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(pool.TrySubmit(task)) << i;
  // Polled because workers start asynchronously; the counts checked next only settle once all
  // three are inside.
  ASSERT_TRUE(eventually([&] { return gate.Inside() == 3; }));
  EXPECT_EQ(pool.Snapshot().workers, 3u);
  EXPECT_EQ(pool.Snapshot().queued, 2u);

  bool refusedRan = false;
  const ndfs::Error refused = pool.TrySubmit([&] { refusedRan = true; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Text(), "all 3 workers are busy and 2 tasks are waiting");

  gate.Open();
  ASSERT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + kEventually));
  EXPECT_EQ(done.load(), 5);
  EXPECT_FALSE(refusedRan);
  EXPECT_EQ(pool.Snapshot().workers, 3u) << "idle workers wait for more work";
  // Room again once the burst is over.
  EXPECT_FALSE(pool.TrySubmit(task));
  ASSERT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + kEventually));
  EXPECT_EQ(done.load(), 6);
}

// With a single worker, every case runs on the same thread. The newline in the exception text is
// logged as a backslash and n, so the message stays on one log line.
TEST(WorkerPool, ATaskThatThrowsIsLoggedAndTheWorkerGoesOn) {
  WorkerPool pool("command worker", 1, 4, 60s);
  struct Case {
    const char* name;
    std::function<void()> task;
    const char* logged;
  };
  const Case cases[] = {
      {"exception", [] { throw std::runtime_error("boom\nforged"); },
       "command worker failed: boom\\nforged"},
      {"text", [] { throw std::string("thrown text"); }, "command worker failed: thrown text"},
      {"anything else", [] { throw 42; }, "command worker failed: unknown failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(pool.TrySubmit(c.task));
    ASSERT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + kEventually));
    // Matching the level prefix and the trailing newline pins the whole logged line.
    EXPECT_NE(LogFile::Text().find(std::string("ERROR ") + c.logged + "\n"), std::string::npos)
        << LogFile::Text();
  }
  std::atomic<bool> ran{false};
  ASSERT_FALSE(pool.TrySubmit([&] { ran = true; }));
  ASSERT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + kEventually));
  EXPECT_TRUE(ran.load());
  // One worker still alive shows that the thrown tasks did not end it.
  EXPECT_EQ(pool.Snapshot().workers, 1u);
}

TEST(WorkerPool, AThreadThatCannotStartRefusesOnlyWhenNoWorkerIsLeft) {
  std::atomic<bool> failStarts{false};
  WorkerPool pool("a test task", 4, 4, 60s, [&](std::function<void()> body) {
    if (failStarts) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread(std::move(body)).detach();
  });

  // With no worker alive and the start failing, nothing could ever run a queued task, so TrySubmit
  // refuses and counts nothing.
  failStarts = true;
  const ndfs::Error refused = pool.TrySubmit([] {});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.Text().starts_with("unable to start a worker: ")) << refused.Text();
  EXPECT_EQ(pool.Snapshot().workers, 0u);
  EXPECT_EQ(pool.Snapshot().running, 0u);

  // With one worker alive (and busy), a task that needs a new one waits for it instead.
  failStarts = false;
  Gate gate;
  ASSERT_FALSE(pool.TrySubmit([&] { gate.Enter(); }));
  ASSERT_TRUE(eventually([&] { return gate.Inside() == 1; }));
  failStarts = true;
  std::atomic<bool> ran{false};
  // The one worker is busy and a new start fails, yet the task is queued and runs once that worker
  // is free.
  ASSERT_FALSE(pool.TrySubmit([&] { ran = true; }));
  EXPECT_EQ(pool.Snapshot().queued, 1u);
  gate.Open();
  ASSERT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + kEventually));
  EXPECT_TRUE(ran.load());
}

TEST(WorkerPool, WaitIdleEndsAtItsDeadlineWhileATaskRuns) {
  WorkerPool pool("a test task", 1, 1, 60s);
  Gate gate;
  ASSERT_FALSE(pool.TrySubmit([&] { gate.Enter(); }));
  ASSERT_TRUE(eventually([&] { return gate.Inside() == 1; }));
  // A deadline of now returns false at once while the task is still held in the gate.
  EXPECT_FALSE(pool.WaitIdle(std::chrono::steady_clock::now()));
  gate.Open();
  EXPECT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + kEventually));
}

TEST(WorkerPool, IdleWorkersExit) {
  // A queue limit of 0 still accepts four tasks, since each starts its own worker; the 20ms idle
  // time lets them all exit soon after the gate opens.
  WorkerPool pool("a test task", 4, 0, 20ms);
  Gate gate;
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(pool.TrySubmit([&] { gate.Enter(); }));
  ASSERT_TRUE(eventually([&] { return gate.Inside() == 4; }));
  gate.Open();
  EXPECT_TRUE(eventually([&] { return pool.Snapshot().workers == 0; }));
  // And new ones start for new work.
  std::atomic<bool> ran{false};
  ASSERT_FALSE(pool.TrySubmit([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

}  // namespace
}  // namespace ndfs::threads
