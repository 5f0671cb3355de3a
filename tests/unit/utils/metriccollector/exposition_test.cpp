#include "utils/metriccollector/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils/metriccollector/gunzip.h"

namespace ndfs::metriccollector {
namespace {

TEST(FormatFloat, MatchesTheReferenceClientsNotation) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0, "0"},
      {812, "812"},
      {-1, "-1"},
      {1.5, "1.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {8254459904.0, "8.254459904e+09"},
      {33554432000.0, "3.3554432e+10"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {9223372036854775807.0, "9.223372036854776e+18"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.value), c.want) << c.want;
}

TEST(EncodeGaugeFamily, WritesHelpTypeAndOneLinePerSample) {
  Desc desc{"redis_system_memory_size", "Redis system memory size", "node"};
  EXPECT_EQ(EncodeGaugeFamily(desc, {{"10.0.0.1:6379", 8254459904.0}, {"10.0.0.2:6379", 0}}),
            "# HELP redis_system_memory_size Redis system memory size\n"
            "# TYPE redis_system_memory_size gauge\n"
            "redis_system_memory_size{node=\"10.0.0.1:6379\"} 8.254459904e+09\n"
            "redis_system_memory_size{node=\"10.0.0.2:6379\"} 0\n");
}

TEST(EncodeGaugeFamily, EscapesHelpAndLabelValues) {
  Desc desc{"g", "back\\slash \"quoted\"\nnext", "node"};
  EXPECT_EQ(EncodeGaugeFamily(desc, {{"a\\b\"c\nd", 1}}),
            "# HELP g back\\\\slash \"quoted\"\\nnext\n"
            "# TYPE g gauge\n"
            "g{node=\"a\\\\b\\\"c\\nd\"} 1\n");
}

TEST(EncodeFamily, WritesEveryLabelInOrderAndBareSeriesWithoutBraces) {
  Family counter{"ndfs_commands_total", "Commands.", "counter",
                 {{{{"command", "/mount"}, {"result", "fail\"ed"}}, 2}, {{}, 1}}};
  EXPECT_EQ(EncodeFamily(counter),
            "# HELP ndfs_commands_total Commands.\n"
            "# TYPE ndfs_commands_total counter\n"
            "ndfs_commands_total{command=\"/mount\",result=\"fail\\\"ed\"} 2\n"
            "ndfs_commands_total 1\n");
  EXPECT_EQ(EncodeFamily({"c", "h", "counter", {}}), "");
}

TEST(EncodeGaugeFamily, FamilyWithoutSamplesWritesNothing) {
  EXPECT_EQ(EncodeGaugeFamily({"g", "h", "node"}, {}), "");
}

TEST(AcceptsGzip, NegotiatesByCodingAndQuality) {
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"deflate, gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.0, identity", false},
      {"x-gzip", false},
      {"br", false},
      {"identity;q=1, gzip ; q=1.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.want) << c.header;
}

using testing::gunzip;

TEST(Gzip, ProducesAGzipMemberThatInflatesBack) {
  std::string text;
  for (int i = 0; i < 1000; ++i)
    text += "redis_system_memory_size{node=\"h" + std::to_string(i) + "\"} 1\n";
  std::string packed;
  ASSERT_FALSE(Gzip(text, packed));
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
  EXPECT_EQ(gunzip(packed), text);

  ASSERT_FALSE(Gzip("", packed));
  EXPECT_EQ(gunzip(packed), "");
}

}  // namespace
}  // namespace ndfs::metriccollector
