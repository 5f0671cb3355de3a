/*
 * Checks how the open-file target is chosen from the current limits and a kernel ceiling. It then
 * raises this process's own soft limit for real and confirms that a second raise has nothing to
 * do.
 */
#include "utils/limits/open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace ndfs::limits {
namespace {

TEST(OpenFileTarget, IsTheHardLimitCappedByTheKernel) {
  struct Case {
    const char* name;
    rlimit current;
    rlim_t ceiling;
    rlim_t want;
  };
  // The target is the hard limit, or the ceiling when the hard limit is unlimited; a soft limit
  // already above the hard one is kept, so 4096 over 1024 stays 4096.
  const Case cases[] = {
      {"systemd's default", {1024, 524288}, 1048576, 524288},
      {"already raised", {524288, 524288}, 1048576, 524288},
      {"unlimited hard limit", {1024, RLIM_INFINITY}, 1048576, 1048576},
      {"hard limit below the soft one cannot happen, but is left alone", {4096, 1024}, 1048576,
       4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenFileTarget(c.current, c.ceiling), c.want);
  }
}

TEST(RaiseOpenFileLimit, RaisesTheSoftLimitOfThisProcess) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Skipped when the hard limit leaves no room above the 256 that the soft limit is lowered to.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 256) {
    GTEST_SKIP() << "hard limit too low";
  }
  limit.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  EXPECT_FALSE(RaiseOpenFileLimit());
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_GT(raised.rlim_cur, 256u);
  if (limit.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(raised.rlim_cur, limit.rlim_max);
  }
  // A second call finds nothing to do.
  EXPECT_FALSE(RaiseOpenFileLimit());
}

}  // namespace
}  // namespace ndfs::limits
