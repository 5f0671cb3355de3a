#include "utils/version/version.h"

#include <gtest/gtest.h>

#include <regex>

namespace ndfs {
namespace {

TEST(Version, IsTheProjectVersion) { EXPECT_EQ(Version(), NDFS_EXPECTED_VERSION); }

TEST(Revision, IsACommitHashOrUnknown) {
  // Which one depends on where the tree was built; either form is a valid build.
  EXPECT_TRUE(std::regex_match(Revision(), std::regex("[0-9a-f]{12}(-dirty)?|unknown")))
      << Revision();
}

}  // namespace
}  // namespace ndfs
