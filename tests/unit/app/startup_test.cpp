#include "app/startup.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ndfs::app
