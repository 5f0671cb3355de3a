// The watch over the start-up mount with real mounts (a live tmpfs, FUSE mounts that are
// dead or hung) in the test binary's private mount namespace, and a recording driver in
// place of the real ones: what matters here is when the watch asks for a mount again.
#include "app/mount_watch.h"

#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controllers/fake_driver.h"
#include "test_support/fuse_server.h"
#include "utils/file/probe.h"

namespace ndfs::app {
namespace {

using namespace std::chrono_literals;
using ndfs::testing::MountDeadFuse;

constexpr const char* kMounts = "/proc/self/mounts";

const auto* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new ndfs::testing::PrivateMountNamespace);

// How often `text` occurs in `log`.
int count(const std::string& log, const std::string& text) {
  int n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

class MountWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ndfs-mount-watch-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    mountPoint_ = dir_ + "/jfs";
    std::filesystem::create_directories(mountPoint_);
    driver_.SetStartupMountPath(mountPoint_);
  }
  void TearDown() override {
    server_.Stop();
    while (::umount2(mountPoint_.c_str(), MNT_DETACH) == 0) {
    }
    ndfs::testing::WaitFor([] { return ndfs::file::ProbesInFlight() == 0; });
    std::filesystem::remove_all(dir_);
  }
  void mountDead() {
    if (std::string problem = MountDeadFuse(mountPoint_, "JuiceFS:nbjuicefs", "fuse.juicefs");
        !problem.empty()) {
      GTEST_SKIP() << problem;
    }
  }
  std::vector<std::string> mountCalls() const {
    std::vector<std::string> calls;
    for (const std::string& call : driver_.Calls()) {
      if (call.rfind("Mount(", 0) == 0) calls.push_back(call);
    }
    return calls;
  }

  std::string dir_, mountPoint_;
  ndfs::testing::FakeDriver driver_;
  ndfs::testing::FuseServer server_;
};

TEST_F(MountWatchTest, ADeadMountIsMountedAgainAtItsPlace) {
  mountDead();
  if (IsSkipped()) return;
  StartupMountWatch watch(driver_, kMounts);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(watch.CheckOnce(), MountWatchOutcome::kHealed);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // No options of its own: the driver adds the start-up ones for this place.
  EXPECT_EQ(mountCalls(), std::vector<std::string>{"Mount(" + mountPoint_ + ",,0)"});
  EXPECT_NE(logged.find("start-up mount " + mountPoint_ +
                        " is dead (Transport endpoint is not connected); mounting it again"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("start-up mount " + mountPoint_ + " mounted again"), std::string::npos)
      << logged;
}

// Nothing there, or something that answers: no mount is asked for.
TEST_F(MountWatchTest, ALiveMountOrNoneIsLeftAlone) {
  StartupMountWatch watch(driver_, kMounts);
  EXPECT_EQ(watch.CheckOnce(), MountWatchOutcome::kNotMounted);
  ASSERT_EQ(::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=1m"), 0);
  EXPECT_EQ(watch.CheckOnce(), MountWatchOutcome::kAnswers);
  EXPECT_EQ(mountCalls(), std::vector<std::string>{});
}

// A hung mount may come back: it is reported and never detached, nor mounted over.
TEST_F(MountWatchTest, AHungMountIsLeftAsItIs) {
  std::string problem = server_.Start(mountPoint_, dir_ + "/ops.log", dir_ + "/gate",
                                      "JuiceFS:nbjuicefs", "juicefs");
  if (problem.rfind("failed: ", 0) == 0) FAIL() << problem;
  if (!problem.empty()) GTEST_SKIP() << problem;
  ASSERT_TRUE(server_.Pause());
  StartupMountWatch watch(driver_, kMounts, 1s);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(watch.CheckOnce(), MountWatchOutcome::kHung);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mountCalls(), std::vector<std::string>{});
  EXPECT_EQ(ndfs::testing::MountCount(mountPoint_), 1);
  EXPECT_NE(logged.find("start-up mount " + mountPoint_ +
                        " does not answer within 1 s; left as it is"),
            std::string::npos)
      << logged;
  server_.Resume();
}

// A state that lasts is logged when it begins, not every period; a heal that keeps failing
// the same way likewise.
TEST_F(MountWatchTest, ALastingStateIsLoggedOnce) {
  StartupMountWatch watch(driver_, kMounts);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(watch.CheckOnce(), MountWatchOutcome::kNotMounted);
  EXPECT_EQ(watch.CheckOnce(), MountWatchOutcome::kNotMounted);
  ASSERT_EQ(::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=1m"), 0);
  EXPECT_EQ(watch.CheckOnce(), MountWatchOutcome::kAnswers);
  EXPECT_EQ(watch.CheckOnce(), MountWatchOutcome::kAnswers);
  mountDead();
  if (IsSkipped()) {
    ::testing::internal::GetCapturedStderr();
    return;
  }
  driver_.FailWith(ndfs::NewError("mount point holds another file system"));
  EXPECT_EQ(watch.CheckOnce(), MountWatchOutcome::kHealFailed);
  EXPECT_EQ(watch.CheckOnce(), MountWatchOutcome::kHealFailed);
  const std::string logged = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(count(logged, "start-up mount " + mountPoint_ + " is not mounted; left as it is"), 1)
      << logged;
  EXPECT_EQ(count(logged, "start-up mount " + mountPoint_ + " answers again"), 1) << logged;
  EXPECT_EQ(count(logged, "failed to mount the start-up mount " + mountPoint_ +
                              " again: mount point holds another file system"),
            1)
      << logged;
  EXPECT_EQ(mountCalls().size(), 2u);  // still tried every period
}

}  // namespace
}  // namespace ndfs::app
