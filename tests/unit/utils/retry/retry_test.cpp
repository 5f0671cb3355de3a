#include "utils/retry/retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/env/env.h"

namespace ndfs::retry {
namespace {

using std::chrono::milliseconds;

// Records the pauses instead of sleeping.
class RecordingEnv : public ndfs::env::EnvWrapper {
 public:
  void SleepFor(milliseconds d) override { pauses.push_back(d.count()); }
  std::vector<long long> pauses;
};

class RetryTest : public ::testing::Test {
 protected:
  // An operation that fails `failures` times ("fail 1", "fail 2", ...), then succeeds.
  Operation FailTimes(int failures) {
    return [this, failures]() -> ndfs::Error {
      ++calls_;
      if (calls_ <= failures) return ndfs::NewError("fail " + std::to_string(calls_));
      return {};
    };
  }

  int calls_ = 0;
  RecordingEnv env_;
  std::vector<long long>& pauses_ = env_.pauses;
};

TEST_F(RetryTest, FollowsAttemptsAndGrowingPauses) {
  struct Case {
    const char* what;
    int failures;
    int retry;
    int wantCalls;
    std::vector<long long> wantPauses;
    std::string wantErr;
  } cases[] = {
      {"succeeds at once", 0, 3, 1, {}, ""},
      {"fails once then succeeds", 1, 3, 2, {1000}, ""},
      {"always fails, pause after the last attempt too", 100, 3, 3, {1000, 2000, 3000}, "fail 3"},
      {"succeeds on the last attempt", 2, 3, 3, {1000, 2000}, ""},
      {"zero attempts", 100, 0, 0, {}, ""},
      {"negative attempts", 100, -2, 0, {}, ""},
  };
  for (const auto& c : cases) {
    calls_ = 0;
    pauses_.clear();
    ndfs::Error err = RetryNoCheck(FailTimes(c.failures), c.retry, &env_);
    EXPECT_EQ(err.Text(), c.wantErr) << c.what;
    EXPECT_EQ(static_cast<bool>(err), !c.wantErr.empty()) << c.what;
    EXPECT_EQ(calls_, c.wantCalls) << c.what;
    EXPECT_EQ(pauses_, c.wantPauses) << c.what;
  }
}

TEST_F(RetryTest, StopsWithoutPauseWhenPredicateRefuses) {
  std::vector<std::string> seen;
  ndfs::Error err = Retry(
      FailTimes(100),
      [&seen](const ndfs::Error& e) {
        seen.push_back(e.Text());
        return e.Text() != "fail 2";
      },
      5, &env_);
  EXPECT_EQ(err.Text(), "fail 2");
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"fail 1", "fail 2"}));
  EXPECT_EQ(pauses_, (std::vector<long long>{1000}));
}

TEST_F(RetryTest, RetryNoCheckUsesTheReplaceablePredicate) {
  Predicate saved = alwaysRetryAfterFailure;
  EXPECT_TRUE(alwaysRetryAfterFailure(ndfs::NewError("x")));
  alwaysRetryAfterFailure = [](const ndfs::Error&) { return false; };
  ndfs::Error err = RetryNoCheck(FailTimes(100), 3, &env_);
  alwaysRetryAfterFailure = saved;
  EXPECT_EQ(err.Text(), "fail 1");
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(pauses_.empty());
}

TEST(RetrySleep, TheRealEnvironmentSleepsAndReturnsTheLastError) {
  // One attempt: a single real pause of one second follows it.
  int calls = 0;
  ndfs::Error err = RetryNoCheck(
      [&calls] {
        ++calls;
        return ndfs::NewError("down");
      },
      1);
  EXPECT_EQ(err.Text(), "down");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ndfs::retry
