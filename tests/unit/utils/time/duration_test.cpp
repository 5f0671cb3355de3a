#include "utils/time/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ndfs::timeutil {
namespace {

using std::chrono::nanoseconds;
constexpr std::int64_t kNs = 1;
constexpr std::int64_t kUs = 1'000;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000'000'000;
constexpr std::int64_t kM = 60 * kS;
constexpr std::int64_t kH = 60 * kM;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseDuration, ReadsGoDurationText) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"60s", 60 * kS},
      {"1m30s", 90 * kS},
      {"3h30m", 3 * kH + 30 * kM},
      {"10.5s4m", 4 * kM + 10 * kS + 500 * kMs},  // units in any order
      {"-2m3.4s", -(2 * kM + 3 * kS + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kH + 2 * kM + 3 * kS + 4 * kMs + 5 * kUs + 6 * kNs},
      {"5.6s", 5 * kS + 600 * kMs},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"1.004s", kS + 4 * kMs},
      {"100.00100s", 100 * kS + kMs},
      {"10ns", 10},
      {"11us", 11 * kUs},
      {"12\u00b5s", 12 * kUs},  // micro sign
      {"12\u03bcs", 12 * kUs},  // Greek mu
      {"13ms", 13 * kMs},
      {"15m", 15 * kM},
      {"16h", 16 * kH},
      {"1.5h", 90 * kM},
      {"1m0.5s", kM + 500 * kMs},
      {"0.3333333333333333333h", 20 * kM},  // more fraction digits than 64 bits hold
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
  };
  for (const auto& c : cases) {
    nanoseconds got(-1);
    const ndfs::Error err = ParseDuration(c.text, got);
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(got.count(), c.want) << c.text;
  }
}

TEST(ParseDuration, RefusesMalformedOrOutOfRangeText) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {"h", "time: invalid duration \"h\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {" 5s", "time: invalid duration \" 5s\""},
      {"5s ", "time: unknown unit \"s \" in duration \"5s \""},
      {"3", "time: missing unit in duration \"3\""},
      {"1m3", "time: missing unit in duration \"1m3\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"5S", "time: unknown unit \"S\" in duration \"5S\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999h", "time: invalid duration \"99999999999999999999h\""},
  };
  for (const auto& c : cases) {
    nanoseconds got(42);
    const ndfs::Error err = ParseDuration(c.text, got);
    EXPECT_EQ(err.Text(), c.message) << c.text;
    EXPECT_EQ(got.count(), 42) << c.text << ": the output stays unchanged";
  }
}

TEST(FormatDuration, WritesShortestGoText) {
  struct Case {
    std::int64_t value;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\u00b5s"},
      {2200 * kUs, "2.2ms"},
      {3300 * kMs, "3.3s"},
      {-2 * kS, "-2s"},
      {4 * kM + 5 * kS, "4m5s"},
      {4 * kM + 5 * kS + kMs, "4m5.001s"},
      {5 * kH + 6 * kM + 7 * kS + kMs, "5h6m7.001s"},
      {8 * kM + 1, "8m0.000000001s"},
      {kH, "1h0m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.value)), c.want) << c.value;
    nanoseconds back(0);
    EXPECT_FALSE(ParseDuration(c.want, back)) << c.want;
    EXPECT_EQ(back.count(), c.value) << c.want << " reads back";
  }
}

TEST(FormatSeconds, WritesGoForm) {
  using namespace std::chrono_literals;
  EXPECT_EQ(FormatSeconds(0s), "0s");
  EXPECT_EQ(FormatSeconds(45s), "45s");
  EXPECT_EQ(FormatSeconds(65s), "1m5s");
  EXPECT_EQ(FormatSeconds(3600s), "1h0m0s");
  EXPECT_EQ(FormatSeconds(-61s), "-1m1s");
}

}  // namespace
}  // namespace ndfs::timeutil
