#include "utils/os/path.h"

#include <gtest/gtest.h>

namespace ndfs::os {
namespace {

TEST(JoinPath, JoinsCleansAndKeepsSecondPartUnderFirst) {
  struct Case {
    const char* first;
    const char* second;
    const char* want;
  } cases[] = {
      {"/data", "jfs", "/data/jfs"},
      {"/data", "/jfs", "/data/jfs"},
      {"/data/", "/jfs/", "/data/jfs"},
      {"/data", "", "/data"},
      {"", "/jfs", "/jfs"},
      {"", "", ""},
      {"/data", "ndfs-cache", "/data/ndfs-cache"},
      {"/data//x/./y", "../z", "/data/x/z"},
      {"/", "..", "/"},
      {"rel", "../../up", "../up"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.first, c.second), c.want) << c.first << " + " << c.second;
  }
}

TEST(CleanPath, HandlesEdgeForms) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath("a/."), "a");
  EXPECT_EQ(CleanPath("./"), ".");
  EXPECT_EQ(CleanPath("/mnt/data/"), "/mnt/data");
}

}  // namespace
}  // namespace ndfs::os
