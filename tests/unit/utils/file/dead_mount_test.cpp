// Dead and hung mounts for real: a FUSE server killed (its mount answers ENOTCONN) or
// stopped (its mount does not answer), and FUSE mounts made without a server (dead from
// the start, named as any file system), inside the test binary's private mount namespace.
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

#include "test_support/busy_loops.h"
#include "test_support/fuse_server.h"
#include "utils/file/probe.h"

namespace ndfs::file {
namespace {

using namespace std::chrono_literals;
using ndfs::testing::IsMountPoint;
using ndfs::testing::MountCount;
using ndfs::testing::MountDeadFuse;
using ndfs::testing::WaitFor;

constexpr const char* kMounts = "/proc/self/mounts";
// The volume the tests heal; the FUSE server passes for it when started with its names.
const VolumeMount kVolume{"fuse.juicefs", "JuiceFS:nbjuicefs"};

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
  // A FUSE server at the mount point, listed as a mount of kVolume unless `foreign`.
  void StartServer(bool foreign = false) {
    std::string problem =
        foreign ? server_.Start(mountPoint_, dir_ + "/ops.log", dir_ + "/gate")
                : server_.Start(mountPoint_, dir_ + "/ops.log", dir_ + "/gate", kVolume.source,
                                "juicefs");
    if (problem.rfind("failed: ", 0) == 0) FAIL() << problem;
    if (!problem.empty()) GTEST_SKIP() << problem;
  }

  std::string dir_, mountPoint_;
  ndfs::testing::FuseServer server_;
};

TEST_F(DeadMountTest, NothingListedMeansNotMounted) {
  MountPointState state = PrepareMountPoint(mountPoint_, kVolume, kMounts);
  EXPECT_FALSE(state.err) << state.err.Text();
  EXPECT_FALSE(state.mounted);
  EXPECT_EQ(ProbeMountPoint(mountPoint_, kMounts).state, MountState::kNotMounted);
}

TEST_F(DeadMountTest, HealthyMountIsLeftAlone) {
  StartServer();
  if (IsSkipped() || HasFailure()) return;
  ::testing::internal::CaptureStderr();
  MountPointState same = PrepareMountPoint(mountPoint_, kVolume, kMounts);
  MountPointState other = PrepareMountPoint(mountPoint_, {"nfs", "nfs.example:/x"}, kMounts);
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

  const MountProbe probe = ProbeMountPoint(mountPoint_, kMounts);
  EXPECT_EQ(probe.state, MountState::kDead);
  EXPECT_EQ(probe.code, ENOTCONN);
  EXPECT_TRUE(IsVolumeMount(probe, kVolume)) << probe.type << " " << probe.source;

  ::testing::internal::CaptureStderr();
  MountPointState state = PrepareMountPoint(mountPoint_, kVolume, kMounts);
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(state.err) << state.err.Text();
  EXPECT_FALSE(state.mounted);  // the caller mounts again
  EXPECT_EQ(state.detached, 1);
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
  ASSERT_EQ(second.Start(mountPoint_, dir_ + "/ops2.log", dir_ + "/gate", kVolume.source,
                         "juicefs"),
            "");
  second.Kill();
  server_.Kill();
  ASSERT_EQ(MountCount(mountPoint_), 3);

  MountPointState state = PrepareMountPoint(mountPoint_, {"tmpfs", "tmpfs"}, kMounts);
  EXPECT_EQ(state.err.Text(), kForeignMountError);  // these dead ones are not tmpfs's
  EXPECT_EQ(MountCount(mountPoint_), 3);

  state = PrepareMountPoint(mountPoint_, kVolume, kMounts);
  EXPECT_FALSE(state.err) << state.err.Text();
  EXPECT_FALSE(state.mounted);  // the live tmpfs underneath stays, and is not the volume
  EXPECT_EQ(state.detached, 2);
  EXPECT_EQ(MountCount(mountPoint_), 1);
  EXPECT_EQ(StatErrno(mountPoint_), 0);
}

// Right after each detach the mount point is asked again; a probe of the mount just
// detached must not answer for the one below. On a busy machine that answer came late
// enough to be taken for the next one's, and the live mount at the bottom was detached
// too. Many rounds of the same stack beside busy threads.
TEST_F(DeadMountTest, TheLiveMountBelowStackedDeadOnesSurvivesABusyMachine) {
  if (std::string problem = MountDeadFuse(mountPoint_, kVolume.source, kVolume.type);
      !problem.empty()) {
    GTEST_SKIP() << problem;
  }
  ASSERT_EQ(::umount2(mountPoint_.c_str(), MNT_DETACH), 0);
  ndfs::testing::BusyLoops busy(6);
  const VolumeMount bottom{"tmpfs", "ndfs-test-bottom"};
  for (int round = 0; round < 300; ++round) {
    ASSERT_EQ(::mount(bottom.source.c_str(), mountPoint_.c_str(), "tmpfs", 0, "size=1m"), 0);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(MountDeadFuse(mountPoint_, kVolume.source, kVolume.type), "");
    }
    // A stale answer for the tmpfs would call it dead: not the volume's, so an error.
    MountPointState state = PrepareMountPoint(mountPoint_, kVolume, kMounts);
    ASSERT_FALSE(state.err) << "round " << round << ": " << state.err.Text();
    ASSERT_EQ(state.detached, 2) << "round " << round;
    ASSERT_EQ(MountCount(mountPoint_), 1) << "round " << round;
    while (::umount2(mountPoint_.c_str(), MNT_DETACH) == 0) {
    }
  }
}

// Only the volume's own dead mounts are detached: a dead mount of another volume, or of
// any other file system, may still be wanted by whoever mounted it.
TEST_F(DeadMountTest, DeadMountsOfOthersAreLeftAloneAndReported) {
  struct Case {
    const char* what;
    std::string source, type;
    bool ours;
  };
  const Case cases[] = {
      {"the volume", kVolume.source, kVolume.type, true},
      {"another volume", "JuiceFS:othervol", kVolume.type, false},
      {"another program naming the volume", kVolume.source, "fuse.sshfs", false},
      {"a plain FUSE file system", "MemoryFs", "fuse", false},
      {"a source with a trailing slash", kVolume.source + "/", kVolume.type, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string problem = MountDeadFuse(mountPoint_, c.source, c.type); !problem.empty()) {
      GTEST_SKIP() << problem;
    }
    ::testing::internal::CaptureStderr();
    MountPointState state = PrepareMountPoint(mountPoint_, kVolume, kMounts);
    std::string logged = ::testing::internal::GetCapturedStderr();
    if (c.ours) {
      EXPECT_FALSE(state.err) << state.err.Text();
      EXPECT_EQ(state.detached, 1);
      EXPECT_FALSE(IsMountPoint(mountPoint_));
    } else {
      EXPECT_EQ(state.err.Text(), "mount point holds another file system");
      EXPECT_EQ(state.detached, 0);
      EXPECT_EQ(MountCount(mountPoint_), 1);
      EXPECT_NE(logged.find("mount point " + mountPoint_ + " is dead (" + std::strerror(ENOTCONN) +
                            ") and holds another file system (" + c.type + " from " + c.source +
                            "); left as it is"),
                std::string::npos)
          << logged;
    }
    while (::umount2(mountPoint_.c_str(), MNT_DETACH) == 0) {
    }
  }
}

// The volume's dead mount on top of another's: the volume's goes, the other stays, and
// the caller is told that the place is taken.
TEST_F(DeadMountTest, DetachingStopsAtTheFirstDeadMountOfOthers) {
  if (std::string problem = MountDeadFuse(mountPoint_, "JuiceFS:othervol", kVolume.type);
      !problem.empty()) {
    GTEST_SKIP() << problem;
  }
  ASSERT_EQ(MountDeadFuse(mountPoint_, kVolume.source, kVolume.type), "");
  MountPointState state = PrepareMountPoint(mountPoint_, kVolume, kMounts);
  EXPECT_EQ(state.err.Text(), kForeignMountError);
  EXPECT_EQ(state.detached, 1);
  EXPECT_EQ(MountCount(mountPoint_), 1);
  const MountProbe left = ProbeMountPoint(mountPoint_, kMounts);
  EXPECT_EQ(left.source, "JuiceFS:othervol");
  EXPECT_EQ(left.state, MountState::kDead);
}

// Control characters in a foreign mount's names reach the log escaped.
TEST_F(DeadMountTest, ForeignNamesAreEscapedInTheLog) {
  if (std::string problem = MountDeadFuse(mountPoint_, "evil\033[31mred", "fuse.x\033");
      !problem.empty()) {
    GTEST_SKIP() << problem;
  }
  ::testing::internal::CaptureStderr();
  MountPointState state = PrepareMountPoint(mountPoint_, kVolume, kMounts);
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state.err.Text(), kForeignMountError);
  EXPECT_EQ(logged.find('\033'), std::string::npos) << logged;
  EXPECT_NE(logged.find("x1b[31mred); left as it is"), std::string::npos) << logged;
}

TEST_F(DeadMountTest, HungMountIsReportedAndLeftMounted) {
  StartServer();
  if (IsSkipped() || HasFailure()) return;
  ASSERT_TRUE(server_.Pause());
  EXPECT_EQ(ProbeMountPoint(mountPoint_, kMounts, 1s).state, MountState::kHung);
  MountPointState state = PrepareMountPoint(mountPoint_, kVolume, kMounts, 1s);
  EXPECT_EQ(state.err.Text(), "mount point " + mountPoint_ + " does not answer within 1 s");
  EXPECT_FALSE(state.mounted);
  EXPECT_TRUE(IsMountPoint(mountPoint_));
  server_.Resume();
  EXPECT_TRUE(WaitFor([] { return ProbesInFlight() == 0; }));
}

// Where /mount would lock and mount: links in the parent followed, the mount point itself
// never asked (here it is dead).
TEST_F(DeadMountTest, MountPointPlaceResolvesOnlyTheParent) {
  std::filesystem::create_directory_symlink(dir_, dir_ + "/link");
  if (std::string problem = MountDeadFuse(mountPoint_, kVolume.source, kVolume.type);
      !problem.empty()) {
    GTEST_SKIP() << problem;
  }
  EXPECT_EQ(MountPointPlace(dir_ + "/link/mnt"), mountPoint_);
  EXPECT_EQ(MountPointPlace(dir_ + "/link/./x/../mnt/"), mountPoint_);
  EXPECT_EQ(MountPointPlace(mountPoint_ + "/below"), mountPoint_ + "/below");
  EXPECT_EQ(MountPointPlace("/"), "/");
  EXPECT_EQ(MountPointPlace("/top"), "/top");
}

}  // namespace
}  // namespace ndfs::file
