#include "routes/client_limit.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace ndfs::routes {
namespace {

TEST(ParseMaxConnsPerClient, TakesPositiveIntegersAndDefaultsWhenEmpty) {
  struct Case {
    const char* text;
    std::size_t want;  // 0: refused
  } cases[] = {
      {"", kDefaultMaxConnsPerClient}, {"1", 1}, {"512", 512}, {"0", 0},   {"-1", 0},
      {"12k", 0},  {" 5", 0},          {"5 ", 0}, {"0x10", 0}, {"99999999999999999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ndfs::Result<std::size_t> got = ParseMaxConnsPerClient(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), std::string("invalid http.maxConnsPerClient \"") + c.text +
                                        "\": not a positive integer");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ParseMaxConnsPerClient, EscapesTheTextInItsError) {
  EXPECT_EQ(ParseMaxConnsPerClient("1\n2").error().Text(),
            "invalid http.maxConnsPerClient \"1\\n2\": not a positive integer");
}

// Each client has its own count; a slot gives its place back when it goes (also after
// it was moved), and a refusal takes nothing.
TEST(ClientConnections, BoundsEachClientOnItsOwn) {
  ClientConnections table;
  table.SetMax(2);
  std::vector<ClientConnections::Slot> held;
  held.push_back(table.TryTake("10.0.0.1"));
  held.push_back(table.TryTake("10.0.0.1"));
  EXPECT_TRUE(held[0] && held[1]);
  EXPECT_FALSE(table.TryTake("10.0.0.1"));
  EXPECT_EQ(table.Held("10.0.0.1"), 2u);
  EXPECT_TRUE(table.TryTake("10.0.0.2"));  // taken and given back at once
  EXPECT_EQ(table.Held("10.0.0.2"), 0u);

  ClientConnections::Slot moved = std::move(held[0]);
  EXPECT_FALSE(held[0]);
  held.clear();
  EXPECT_EQ(table.Held("10.0.0.1"), 1u);
  moved = table.TryTake("10.0.0.3");  // the slot it held is given back first
  EXPECT_EQ(table.Held("10.0.0.1"), 0u);
  EXPECT_EQ(table.Held("10.0.0.3"), 1u);
}

TEST(ClientConnections, WithoutABoundCountsButNeverRefuses) {
  ClientConnections table;
  std::vector<ClientConnections::Slot> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(table.TryTake("::1"));
    ASSERT_TRUE(held.back()) << i;
  }
  EXPECT_EQ(table.Held("::1"), 1000u);
}

}  // namespace
}  // namespace ndfs::routes
