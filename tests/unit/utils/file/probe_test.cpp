#include "utils/file/probe.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/busy_loops.h"

namespace ndfs::file {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool WaitForNoProbes() {
  for (int i = 0; i < 1500 && ProbesInFlight() != 0; ++i) std::this_thread::sleep_for(20ms);
  return ProbesInFlight() == 0;
}

TEST(ProbeTest, HandsBackTheOutcome) {
  auto r = AwaitProbe<std::string>("probe-test answer", Clock::now() + 30s,
                                   [] { return std::string("done"); });
  EXPECT_EQ(r.status, ProbeStatus::kFinished);
  EXPECT_EQ(r.value, "done");
  EXPECT_TRUE(WaitForNoProbes());
}

// A call that never returns on its own stands for a hung mount: the waiter gives up, a
// second waiter joins the same blocked probe, and the probe ends once released.
TEST(ProbeTest, AbandonsABlockedProbeAndSharesIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int started = 0;  // only the one probe thread writes it
  auto blocked = [released, &started] {
    ++started;
    released.wait();
    return 7;
  };
  for (int waiter = 0; waiter < 2; ++waiter) {
    auto r = AwaitProbe<int>("probe-test hung", Clock::now() + 200ms, blocked);
    EXPECT_EQ(r.status, ProbeStatus::kTimedOut) << waiter;
    EXPECT_EQ(ProbesInFlight(), 1) << waiter;
  }
  release.set_value();
  ASSERT_TRUE(WaitForNoProbes());
  EXPECT_EQ(started, 1);

  // Once it ended, the key starts a fresh probe.
  auto r = AwaitProbe<int>("probe-test hung", Clock::now() + 30s, [] { return 8; });
  EXPECT_EQ(r.status, ProbeStatus::kFinished);
  EXPECT_EQ(r.value, 8);
}

// A probe that throws ends only itself: its waiter sees a time-out (never a success it did
// not have), and the key is free for the next probe.
TEST(ProbeTest, AProbeThatThrowsIsATimeOutAndFreesItsKey) {
  auto r = AwaitProbe<int>("probe-test throws", Clock::now() + 200ms,
                           []() -> int { throw std::runtime_error("probe failed"); });
  EXPECT_EQ(r.status, ProbeStatus::kTimedOut);
  ASSERT_TRUE(WaitForNoProbes());
  auto next = AwaitProbe<int>("probe-test throws", Clock::now() + 30s, [] { return 9; });
  EXPECT_EQ(next.status, ProbeStatus::kFinished);
  EXPECT_EQ(next.value, 9);
}

// Probes blocked for good must not pile up without end: past the bound a caller is told
// at once that no probe could start.
TEST(ProbeTest, BlockedProbesAreBounded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kMaxProbesInFlight; ++i) {
    auto r = AwaitProbe<int>("probe-test bound " + std::to_string(i), Clock::now(),
                             [released] {
                               released.wait();
                               return 0;
                             });
    ASSERT_EQ(r.status, ProbeStatus::kTimedOut) << i;
  }
  auto over = AwaitProbe<int>("probe-test bound over", Clock::now() + 30s, [] { return 1; });
  EXPECT_EQ(over.status, ProbeStatus::kNotStarted);
  EXPECT_EQ(over.startError, "too many probes are waiting for file systems that do not answer");
  // Joining a probe that already runs needs no new thread.
  auto joined = AwaitProbe<int>("probe-test bound 0", Clock::now(), [] { return 2; });
  EXPECT_EQ(joined.status, ProbeStatus::kTimedOut);

  release.set_value();
  ASSERT_TRUE(WaitForNoProbes());
  auto after = AwaitProbe<int>("probe-test bound over", Clock::now() + 30s, [] { return 3; });
  EXPECT_EQ(after.status, ProbeStatus::kFinished);
  EXPECT_EQ(after.value, 3);
}

// A caller that acts on an outcome (detaches a dead mount) and at once asks again under
// the same key must get a fresh probe of the new state, never the finished probe's
// outcome. Each round changes the state right after its answer, so a stale outcome shows
// as the previous round's value. The window is short, hence the many rounds beside busy
// threads.
TEST(ProbeTest, AskingAgainAfterAnOutcomeProbesAfresh) {
  ndfs::testing::BusyLoops busy(6);
  std::atomic<int> state{0};
  for (int round = 0; round < 5000; ++round) {
    auto r = AwaitProbe<int>("probe-test again", Clock::now() + 30s,
                             [&state] { return state.load(); });
    ASSERT_EQ(r.status, ProbeStatus::kFinished) << round;
    ASSERT_EQ(r.value, round) << "a stale outcome in round " << round;
    state.store(round + 1);
  }
  EXPECT_TRUE(WaitForNoProbes());
}

}  // namespace
}  // namespace ndfs::file
