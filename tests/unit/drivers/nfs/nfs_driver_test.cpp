// The NFS driver against a recording stand-in for the system's mount program: this
// machine has no kernel NFS client, so a real NFS mount cannot succeed here. Everything
// else is real: directories, the mount table, and forced unmounts of tmpfs mounts, all
// inside a private mount namespace that this test process enters first.
#include "drivers/nfs/nfs_driver.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "test_support/dead_fuse.h"
#include "utils/env/env.h"
#include "utils/log/log.h"

namespace ndfs::drivers::nfs {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOptions =
    "vers=3,tcp,async,nolock,mountproto=tcp,rsize=1048576,wsize=1048576";

// Records every run as its arguments, one per line, closed by a line "--"; exits with
// the status written in the file "status" beside it (0 when there is none).
constexpr const char* kFakeMount = R"SH(#!/bin/bash
here=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done >>"$here/calls"
echo -- >>"$here/calls"
exit "$(cat "$here/status" 2>/dev/null || echo 0)"
)SH";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class NfsDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Mounts made here (tmpfs, the /etc overlay) stay out of the machine's namespace.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "needs root";
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  }

  void SetUp() override {
    char tmpl[] = "/tmp/nfs_driver_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16m"), 0);
    fs::create_directories(dir_ + "/bin");
    std::ofstream(dir_ + "/bin/mount") << kFakeMount;
    fs::permissions(dir_ + "/bin/mount", fs::perms::owner_all);
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", (dir_ + "/bin:" + oldPath_).c_str(), 1);

    ndfs::config::dfsConfig = ndfs::config::Configuration{};
    ndfs::config::dfsConfig.Storage.Directory = dir_ + "/data";
    ndfs::config::dfsConfig.Storage.Backend.Endpoint = "nfs.example:/export";
    ASSERT_FALSE(ndfs::log::InitLog(dir_ + "/log/ndfs.log"));
  }

  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    if (etcOverlaid_) ::umount2("/etc", MNT_DETACH);
    ::umount2(dir_.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }

  // The argument lists of the fake's runs, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    std::istringstream in(readFile(dir_ + "/bin/calls"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }

  void failMountWith(int status) { std::ofstream(dir_ + "/bin/status") << status; }

  // Replaces /etc/mtab, in this namespace only, through an overlay over /etc.
  void useMtab(const std::string& text) {
    const std::string upper = dir_ + "/etc-upper";
    const std::string work = dir_ + "/etc-work";
    fs::create_directories(upper);
    fs::create_directories(work);
    const std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, opts.c_str()), 0) << ::strerror(errno);
    etcOverlaid_ = true;
    fs::remove("/etc/mtab");
    std::ofstream("/etc/mtab") << text;
  }

  std::string log() const { return readFile(dir_ + "/log/ndfs.log"); }

  // The driver's settings from the configuration, its pauses recorded instead of slept.
  NfsSettings settings() {
    NfsSettings made = NfsSettingsFrom(ndfs::config::dfsConfig);
    made.env = &env_;
    return made;
  }

  std::string dir_;
  std::string oldPath_;
  bool etcOverlaid_ = false;
  struct RecordingEnv : ndfs::env::EnvWrapper {
    void SleepFor(std::chrono::milliseconds d) override { pauses.push_back(d); }
    std::vector<std::chrono::milliseconds> pauses;
  } env_;
  std::vector<std::chrono::milliseconds>& pauses_ = env_.pauses;
};

TEST_F(NfsDriverTest, ConnectMountsTheExportUnderBentomlWithFixedOptions) {
  ndfs::config::dfsConfig.Storage.Driver.MountPoint = "ignored";
  auto made = NewNfsDriver(settings());
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::unique_ptr<NfsDriver>& driver = *made;
  ASSERT_NE(driver, nullptr);
  const std::string target = dir_ + "/data/bentoml";
  EXPECT_TRUE(fs::is_directory(target));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0],
            (std::vector<std::string>{"-t", "nfs", "-o", kOptions, "nfs.example:/export", target}));
  EXPECT_EQ(driver->Metadata, "");
  EXPECT_EQ(driver->StartupMountPath(), target);
}

TEST_F(NfsDriverTest, PassesBlanksAndShellCharactersAsSingleArguments) {
  ndfs::config::dfsConfig.Storage.Backend.Endpoint = "host:/a b;$(touch x)'\"";
  const std::string target = dir_ + "/mnt/with blank;$HOME";
  NfsDriver driver(settings());
  ASSERT_FALSE(driver.Mount(target, "sub", {"-o", "ro"}));
  ASSERT_EQ(calls().size(), 1u);
  // The sub-directory and the extra options have no effect on an NFS mount.
  EXPECT_EQ(calls()[0], (std::vector<std::string>{"-t", "nfs", "-o", kOptions,
                                                  "host:/a b;$(touch x)'\"", target}));
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(NfsDriverTest, RunsNothingWhenTheMountTableListsAnNfsMount) {
  useMtab("srv:/export " + dir_ + "/nfs4\\040dir nfs4 rw,relatime 0 0\n" + "srv:/export " + dir_ +
          "/v3 nfs rw 0 0\n" + "tmpfs " + dir_ + "/tmp tmpfs rw 0 0\n");
  struct Case {
    std::string path;
    bool runs;
  } cases[] = {
      {dir_ + "/nfs4 dir", false}, {dir_ + "/v3", false},
      {dir_ + "/v3/", false},      {dir_ + "/tmp", true},  // mounted, but not as NFS
      {dir_ + "/v", true},
  };
  NfsDriver driver(settings());
  for (const auto& c : cases) {
    const std::size_t before = calls().size();
    const ndfs::Error err = driver.Mount(c.path, "", {});
    EXPECT_FALSE(err) << c.path << ": " << err.Text();
    EXPECT_EQ(calls().size() - before, c.runs ? 1u : 0u) << c.path;
  }
}

// Dead mounts (FUSE mounts without a server: no NFS client here) that a plain mount table
// lists as NFS mounts: the configured export's is detached, another export's is left
// alone and fails the mount. The plain table is not updated by the detach, so it still
// lists the export there and nothing is mounted again.
TEST_F(NfsDriverTest, DetachesADeadMountOfItsExportOnly) {
  const std::string ours = dir_ + "/ours", other = dir_ + "/other";
  for (const std::string& path : {ours, other}) {
    fs::create_directories(path);
    if (std::string problem = ndfs::testing::MountDeadFuse(path, "nfs", "fuse.nfs");
        !problem.empty()) {
      GTEST_SKIP() << problem;
    }
  }
  useMtab("nfs.example:/export/ " + ours + " nfs rw 0 0\nother.example:/export " + other +
          " nfs rw 0 0\n");
  NfsDriver driver(settings());
  EXPECT_FALSE(driver.Mount(ours, "", {}));
  EXPECT_EQ(ndfs::testing::MountCount(ours), 0);
  EXPECT_EQ(driver.Mount(other, "", {}).Text(), "mount point holds another file system");
  EXPECT_EQ(ndfs::testing::MountCount(other), 1);
  EXPECT_TRUE(calls().empty());
  ::umount2(other.c_str(), MNT_DETACH);
}

TEST_F(NfsDriverTest, FailsWithoutRunningMountWhenTheDirectoryCannotBeMade) {
  const std::string readOnly = dir_ + "/ro";
  fs::create_directories(readOnly);
  ASSERT_EQ(::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0);
  NfsDriver driver(settings());
  const ndfs::Error err = driver.Mount(readOnly + "/a/b", "", {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Read-only file system"), std::string::npos) << err.Text();
  EXPECT_TRUE(calls().empty());
}

TEST_F(NfsDriverTest, ReturnsTheRunnersErrorWhenMountFails) {
  failMountWith(32);
  NfsDriver driver(settings());
  const ndfs::Error err = driver.Mount(dir_ + "/m", "", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "exit status 32");
}

TEST_F(NfsDriverTest, ConnectFailureIsThrownAsAbort) {
  failMountWith(32);
  try {
    (void)NewNfsDriver(settings());
    FAIL() << "no abort";
  } catch (const ndfs::Abort& abort) {
    EXPECT_STREQ(abort.what(), "exit status 32");
  }
}

TEST_F(NfsDriverTest, OperationsWithoutNfsMeaningSucceedAndRunNothing) {
  NfsDriver driver(settings());
  EXPECT_FALSE(driver.Init());
  EXPECT_FALSE(driver.SetQuota(dir_ + "/q", "10G"));
  EXPECT_FALSE(driver.Clone(dir_ + "/a", dir_ + "/b"));
  EXPECT_FALSE(driver.BackupMetadata(dir_ + "/meta.json"));
  EXPECT_FALSE(driver.RestoreMetadata(dir_ + "/meta.json"));
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(dir_ + "/b"));
  EXPECT_FALSE(fs::exists(dir_ + "/meta.json"));
}

TEST_F(NfsDriverTest, UmountForcesTheUnmountAndLogsSuccess) {
  const std::string target = dir_ + "/data/bentoml";
  fs::create_directories(target);
  ASSERT_EQ(::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m"), 0);
  std::ofstream(target + "/inside") << "x";
  NfsDriver driver(settings());
  ASSERT_FALSE(driver.DisConnectStorage());
  EXPECT_FALSE(fs::exists(target + "/inside"));
  EXPECT_TRUE(pauses_.empty());
  EXPECT_NE(log().find("INFO unmount nfs: " + target + " success\n"), std::string::npos) << log();
}

TEST_F(NfsDriverTest, UmountGivesUpAfterThreeAttemptsAndLogsTheLastError) {
  const std::string target = dir_ + "/not-mounted";
  fs::create_directories(target);
  NfsDriver driver(settings());
  const ndfs::Error err = driver.Umount(target);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Invalid argument");
  EXPECT_EQ(pauses_.size(), 3u);  // one pause after each of the three attempts
  EXPECT_NE(log().find("ERROR unmount nfs: " + target + " failed, error: Invalid argument\n"),
            std::string::npos)
      << log();
}

}  // namespace
}  // namespace ndfs::drivers::nfs
