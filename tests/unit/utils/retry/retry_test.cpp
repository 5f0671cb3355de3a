#include "utils/retry/retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ndfs::retry {
namespace {

using std::chrono::milliseconds;

// Records the pauses instead of sleeping; one unit is 10 ms.
class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPauseUnitForTesting(milliseconds(10));
    SetSleepForTesting([this](milliseconds d) { pauses_.push_back(d.count()); });
  }
  void TearDown() override {
    SetSleepForTesting(nullptr);
    SetPauseUnitForTesting(milliseconds(1000));
  }

  // An operation that fails `failures` times ("fail 1", "fail 2", ...), then succeeds.
  Operation FailTimes(int failures) {
    return [this, failures]() -> ndfs::Error {
      ++calls_;
      if (calls_ <= failures) return ndfs::NewError("fail " + std::to_string(calls_));
      return {};
    };
  }

  int calls_ = 0;
  std::vector<long long> pauses_;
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
      {"fails once then succeeds", 1, 3, 2, {10}, ""},
      {"always fails, pause after the last attempt too", 100, 3, 3, {10, 20, 30}, "fail 3"},
      {"succeeds on the last attempt", 2, 3, 3, {10, 20}, ""},
      {"zero attempts", 100, 0, 0, {}, ""},
      {"negative attempts", 100, -2, 0, {}, ""},
  };
  for (const auto& c : cases) {
    calls_ = 0;
    pauses_.clear();
    ndfs::Error err = RetryNoCheck(FailTimes(c.failures), c.retry);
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
      5);
  EXPECT_EQ(err.Text(), "fail 2");
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"fail 1", "fail 2"}));
  EXPECT_EQ(pauses_, (std::vector<long long>{10}));
}

TEST_F(RetryTest, RetryNoCheckUsesTheReplaceablePredicate) {
  Predicate saved = alwaysRetryAfterFailure;
  EXPECT_TRUE(alwaysRetryAfterFailure(ndfs::NewError("x")));
  alwaysRetryAfterFailure = [](const ndfs::Error&) { return false; };
  ndfs::Error err = RetryNoCheck(FailTimes(100), 3);
  alwaysRetryAfterFailure = saved;
  EXPECT_EQ(err.Text(), "fail 1");
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(pauses_.empty());
}

TEST(RetrySleep, RealPausesUseTheUnit) {
  // With real sleeping the call still returns the last error after its pauses.
  SetPauseUnitForTesting(milliseconds(1));
  int calls = 0;
  ndfs::Error err = RetryNoCheck([&calls] { ++calls; return ndfs::NewError("down"); }, 3);
  SetPauseUnitForTesting(milliseconds(1000));
  EXPECT_EQ(err.Text(), "down");
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace ndfs::retry
