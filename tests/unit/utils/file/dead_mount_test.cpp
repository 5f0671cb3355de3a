// Dead and hung mounts for real: a FUSE server killed (its mount answers ENOTCONN) or
// stopped (its mount does not answer), inside the test binary's private mount namespace.
#include "utils/file/dead_mount.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_support/fuse_server.h"
#include "utils/file/probe.h"

namespace ndfs::file {
namespace {

using namespace std::chrono_literals;
using ndfs::testing::IsMountPoint;
using ndfs::testing::WaitFor;

constexpr const char* kMounts = "/proc/self/mounts";

const auto* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new ndfs::testing::PrivateMountNamespace);

int StatErrno(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

class DeadMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ndfs-dead-mount-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    mountPoint_ = dir_ + "/mnt";
    std::filesystem::create_directories(mountPoint_);
  }
  void TearDown() override {
    server_.Stop();
    while (::umount2(mountPoint_.c_str(), MNT_DETACH) == 0) {
    }
    WaitFor([] { return ProbesInFlight() == 0; });
    std::filesystem::remove_all(dir_);
  }
  void StartServer() {
    std::string problem = server_.Start(mountPoint_, dir_ + "/ops.log", dir_ + "/gate");
    if (problem.rfind("failed: ", 0) == 0) FAIL() << problem;
    if (!problem.empty()) GTEST_SKIP() << problem;
  }

  std::string dir_, mountPoint_;
  ndfs::testing::FuseServer server_;
};

TEST_F(DeadMountTest, NothingListedMeansNotMounted) {
  MountPointState state = PrepareMountPoint(mountPoint_, "fuse", kMounts);
  EXPECT_FALSE(state.err) << state.err.Text();
  EXPECT_FALSE(state.mounted);
}

TEST_F(DeadMountTest, HealthyMountIsLeftAlone) {
  StartServer();
  if (IsSkipped() || HasFailure()) return;
  ::testing::internal::CaptureStderr();
  MountPointState same = PrepareMountPoint(mountPoint_, "fuse", kMounts);
  MountPointState other = PrepareMountPoint(mountPoint_, "nfs", kMounts);
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(same.err);
  EXPECT_TRUE(same.mounted);
  EXPECT_FALSE(other.err);
  EXPECT_FALSE(other.mounted);  // another type: the driver mounts on top, as before
  EXPECT_TRUE(IsMountPoint(mountPoint_));
  EXPECT_EQ(logged.find("detach"), std::string::npos) << logged;
}

TEST_F(DeadMountTest, DeadMountIsDetachedAndLogged) {
  StartServer();
  if (IsSkipped() || HasFailure()) return;
  server_.Kill();
  ASSERT_EQ(StatErrno(mountPoint_), ENOTCONN);

  ::testing::internal::CaptureStderr();
  MountPointState state = PrepareMountPoint(mountPoint_, "fuse", kMounts);
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(state.err) << state.err.Text();
  EXPECT_FALSE(state.mounted);  // the caller mounts again
  EXPECT_FALSE(IsMountPoint(mountPoint_));
  EXPECT_EQ(StatErrno(mountPoint_), 0);  // the directory underneath is back
  EXPECT_NE(logged.find("mount point " + mountPoint_ + " is dead (" + std::strerror(ENOTCONN) +
                        "); detaching it"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("detached dead mount " + mountPoint_), std::string::npos) << logged;
}

TEST_F(DeadMountTest, StackedDeadMountsAreAllDetached) {
  // A live tmpfs at the bottom, two FUSE mounts on top of it, both servers then killed.
  ASSERT_EQ(::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=1m"), 0);
  StartServer();
  if (IsSkipped() || HasFailure()) return;
  ndfs::testing::FuseServer second;
  ASSERT_EQ(second.Start(mountPoint_, dir_ + "/ops2.log", dir_ + "/gate"), "");
  second.Kill();
  server_.Kill();
  ASSERT_EQ(ndfs::testing::MountCount(mountPoint_), 3);

  MountPointState state = PrepareMountPoint(mountPoint_, "tmpfs", kMounts);
  EXPECT_FALSE(state.err) << state.err.Text();
  EXPECT_TRUE(state.mounted);  // the live tmpfs underneath stays
  EXPECT_EQ(ndfs::testing::MountCount(mountPoint_), 1);
  EXPECT_EQ(StatErrno(mountPoint_), 0);
}

TEST_F(DeadMountTest, HungMountIsReportedAndLeftMounted) {
  StartServer();
  if (IsSkipped() || HasFailure()) return;
  ASSERT_TRUE(server_.Pause());
  MountPointState state = PrepareMountPoint(mountPoint_, "fuse", kMounts, 1s);
  EXPECT_EQ(state.err.Text(), "mount point " + mountPoint_ + " does not answer within 1 s");
  EXPECT_FALSE(state.mounted);
  EXPECT_TRUE(IsMountPoint(mountPoint_));
  server_.Resume();
  EXPECT_TRUE(WaitFor([] { return ProbesInFlight() == 0; }));
}

}  // namespace
}  // namespace ndfs::file
