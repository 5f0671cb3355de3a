#include "app/startup.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

namespace ndfs::app {
namespace {

// An exception that escapes a thread nobody guards ends the process with its message on
// standard error and status 2. (Start-up's own unguarded aborts, a failed log set-up,
// are checked end to end.)
TEST(InstallAbortReporter, UncaughtExceptionEndsTheProcessWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallAbortReporter();
        std::thread([] { throw ndfs::Abort("duplicate handler for the path[/ping]"); }).join();
      },
      ::testing::ExitedWithCode(2), "^duplicate handler for the path\\[/ping\\]\n$");
  EXPECT_EXIT(
      {
        InstallAbortReporter();
        std::thread([] { throw std::runtime_error("not an abort"); }).join();
      },
      ::testing::ExitedWithCode(2), "^not an abort\n$");
}

// A caught start-up abort is a failure of its own kind: status 3, not the 2 of a
// returned error and never the 0 of success.
TEST(ExitStatusFor, TellsAbortsFromReturnedErrors) {
  EXPECT_EQ(ExitStatusFor(ndfs::Error()), 0);
  EXPECT_EQ(ExitStatusFor(ndfs::NewError("redis master name is empty")), 2);
  ndfs::Error aborted(std::make_shared<StartupAbortError>("exit status 1"));
  EXPECT_EQ(ExitStatusFor(aborted), kAbortExitStatus);
  EXPECT_EQ(kAbortExitStatus, 3);
  EXPECT_EQ(aborted.Text(), "nimbra-dfs aborted: exit status 1");
  // Wrapped, it is the wrapper's error that decides.
  EXPECT_EQ(ExitStatusFor(ndfs::WrapError(aborted, "start")), 2);
}

}  // namespace
}  // namespace ndfs::app
