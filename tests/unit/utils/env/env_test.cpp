/*
 * Checks that the default environment takes its program search path from PATH (set, set but empty,
 * or unset with "/bin:/usr/bin" as fallback), that its StatFs answers like statfs(2), and that an
 * EnvWrapper subclass overriding one method still forwards the rest. PATH is process-wide, so
 * ScopedPath sets it per case and restores the earlier state when the case ends.
 */
#include "utils/env/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace ndfs::env {
namespace {

// Sets PATH (or unsets it, for nullopt) for one scope and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::optional<std::string>& value) {
    // The value is copied into old_ before setenv or unsetenv runs, since those can replace the
    // storage getenv pointed at.
    if (const char* old = std::getenv("PATH")) old_ = old;
    if (value) {
      ::setenv("PATH", value->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ~ScopedPath() {
    // An empty old_ means PATH was unset, so it is unset again rather than set to "", which the
    // tests treat as a different case.
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(DefaultEnv, SearchesTheProcessPathOrTheSystemDefault) {
  struct Case {
    std::optional<std::string> path;
    std::string want;
  } cases[] = {
      {"/opt/a::/opt/b", "/opt/a::/opt/b"},
      {"", ""},  // set but empty: only the working directory, as posix_spawnp reads it
      {std::nullopt, "/bin:/usr/bin"},
  };
  for (const auto& c : cases) {
    ScopedPath scoped(c.path);
    EXPECT_EQ(Env::Default()->ProgramSearchPath(), c.want) << c.path.value_or("(unset)");
  }
}

TEST(DefaultEnv, StatfsAnswersForRealPathsAndSetsErrnoOtherwise) {
  struct statfs st {};
  EXPECT_EQ(Env::Default()->StatFs("/", st), 0);
  EXPECT_GT(st.f_blocks, 0u);
  // Cleared first, so the ENOENT check shows that StatFs itself set errno.
  errno = 0;
  EXPECT_EQ(Env::Default()->StatFs("/nonexistent/ndfs-env-test", st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(EnvWrapper, ForwardsWhatItDoesNotOverride) {
  class OnlySearchPath : public EnvWrapper {
   public:
    std::string ProgramSearchPath() override { return "/fake"; }
  } env;
  EXPECT_EQ(env.ProgramSearchPath(), "/fake");
  struct statfs st {};
  EXPECT_EQ(env.StatFs("/", st), 0);
  EXPECT_GT(st.f_blocks, 0u);
}

}  // namespace
}  // namespace ndfs::env
