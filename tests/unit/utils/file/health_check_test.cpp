// The health check runs against real mounts: the test binary moves itself into a private
// mount namespace before any test (and any thread) starts, so its tmpfs and FUSE mounts
// are invisible to the machine and vanish with the process.
#include "utils/file/health_check.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/fuse_server.h"
#include "utils/cmd/cmd.h"
#include "utils/env/env.h"
#include "utils/file/mount_table.h"
#include "utils/file/probe.h"

namespace ndfs::file {
namespace {

using namespace std::chrono_literals;
using ndfs::testing::IsMountPoint;
using ndfs::testing::WaitFor;

// The test's own mount table, which lists the mounts made in its private namespace.
constexpr const char* kMounts = "/proc/self/mounts";

// gtest takes ownership of the environment; the pointer is kept only so that the registration runs
// during static initialisation.
const auto* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new ndfs::testing::PrivateMountNamespace);

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Names starting with "health-check-", the prefix of the hang stage's probe file, used to show
// that no probe file is left behind.
std::vector<std::string> ProbeFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name.rfind("health-check-", 0) == 0) found.push_back(name);
  }
  return found;
}

std::uint64_t UsedBytes(const std::string& path) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) return 0;
  // Used bytes are block size times allocated blocks, for example 4096 × (1000 − 600) = 1638400; a
  // failed statfs gives 0.
  return static_cast<std::uint64_t>(st.f_bsize) * (st.f_blocks - st.f_bfree);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ndfs-health-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // gtest runs TearDown before the fixture's members are destroyed, so the tmpfs mounts are
  // already detached when the tree is removed.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

class HealthCheckTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Newest first, so a mount made inside an earlier one is detached before it; MNT_DETACH lets
    // busy mounts go too.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  HealthCheckResult Check(const std::string& path) { return CheckMountPointHealth(path, options_); }

  // Mounts a fresh tmpfs at `dir` (created when missing).
  void MountTmpfs(const std::string& dir) {
    std::filesystem::create_directories(dir);
    // A failed mount ends the test here and prints the errno text; 16 MB holds the payloads
    // written.
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    mounts_.push_back(dir);
  }

  TempDir tmp_;
  std::vector<std::string> mounts_;
  // The process's own mount table and a 10 s limit; tests adjust these fields before calling
  // Check.
  HealthCheckOptions options_{kMounts, 10s};
};

TEST_F(HealthCheckTest, HealthyTmpfsReportsUsedBytesAndLeavesNoProbeFile) {
  std::string dir = tmp_.Path() + "/mnt";
  MountTmpfs(dir);
  // A 300000-byte payload gives Usage a known lower bound.
  std::ofstream(dir + "/payload") << std::string(300000, 'p');

  ::testing::internal::CaptureStderr();
  // Taken before the check, so CheckedAt must not be earlier.
  auto before = std::chrono::system_clock::now();
  HealthCheckResult r = Check(dir);
  std::string logged = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(r.IsHealthy) << r.ErrorType << ": " << r.ErrorMsg;
  EXPECT_EQ(r.ErrorType, "");
  EXPECT_EQ(r.ErrorMsg, "");
  EXPECT_EQ(r.TargetPath, dir);
  EXPECT_GE(r.CheckedAt, before);
  EXPECT_GE(r.Usage, 300000u);
  EXPECT_EQ(r.Usage, UsedBytes(dir));
  EXPECT_TRUE(ProbeFiles(dir).empty());

  // Exactly three info lines, in stage order.
  std::size_t mtab = logged.find("checking dir: " + dir + " mtab success");
  std::size_t access = logged.find("checking dir: " + dir + " accessibility success");
  std::size_t hang = logged.find("checking dir: " + dir + " hang success");
  ASSERT_NE(mtab, std::string::npos) << logged;
  ASSERT_NE(access, std::string::npos) << logged;
  ASSERT_NE(hang, std::string::npos) << logged;
  EXPECT_LT(mtab, access);
  EXPECT_LT(access, hang);
  int lines = 0;
  // Every occurrence is counted, not only the three found above, so a fourth stage line would also
  // fail the test.
  for (std::size_t pos = logged.find("checking dir:"); pos != std::string::npos;
       pos = logged.find("checking dir:", pos + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3) << logged;
}

TEST_F(HealthCheckTest, AcceptsOtherSpellingsOfTheMountPoint) {
  std::string dir = tmp_.Path() + "/mnt";
  MountTmpfs(dir);
  std::filesystem::create_directories(dir + "/sub");
  std::string parent = tmp_.Path();
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(parent.c_str()), 0);

  // Trailing slashes, "/.", a double slash, "sub/.." and relative paths resolved against the
  // working directory set above must all find the tmpfs, while TargetPath keeps the caller's
  // spelling.
  for (const std::string& path : std::vector<std::string>{dir + "/", dir + "/.", dir + "//",
                                                          dir + "/sub/..", "mnt", "./mnt/"}) {
    HealthCheckResult r = Check(path);
    EXPECT_TRUE(r.IsHealthy) << path << ": " << r.ErrorType << ": " << r.ErrorMsg;
    EXPECT_EQ(r.TargetPath, path);
  }
  // The working directory is process-wide, so it is put back for later tests.
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(HealthCheckTest, MountPointWithBlankPasses) {
  // /proc/self/mounts writes blanks and tabs in mount points as octal escapes, so this passes only
  // if the mount table stage unescapes them.
  std::string dir = tmp_.Path() + "/with blank\ttab";
  MountTmpfs(dir);
  HealthCheckResult r = Check(dir);
  EXPECT_TRUE(r.IsHealthy) << r.ErrorType << ": " << r.ErrorMsg;
}

TEST_F(HealthCheckTest, SubDirectoryOfAMountFailsTheMountTableStage) {
  std::string dir = tmp_.Path() + "/mnt";
  MountTmpfs(dir);
  std::filesystem::create_directories(dir + "/sub");
  // sub lies inside the mount but is not itself listed; the trailing slash is dropped in the
  // message, and a failed stage reports Usage 0.
  HealthCheckResult r = Check(dir + "/sub/");
  EXPECT_FALSE(r.IsHealthy);
  EXPECT_EQ(r.ErrorType, "MTAB_CHECK_ERROR");
  EXPECT_EQ(r.ErrorMsg, "path " + dir + "/sub not found in mtab");
  EXPECT_EQ(r.Usage, 0u);
}

TEST_F(HealthCheckTest, ReadOnlyMountFailsTheHangStage) {
  std::string dir = tmp_.Path() + "/mnt";
  MountTmpfs(dir);
  // Remounted read-only, the directory passes the table and access stages, but the hang stage
  // cannot create its probe file; the message names that file and the EROFS text.
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  HealthCheckResult r = Check(dir);
  EXPECT_FALSE(r.IsHealthy);
  EXPECT_EQ(r.ErrorType, "HANG_CHECK_ERROR");
  EXPECT_EQ(r.ErrorMsg.rfind("failed to create temp file: ", 0), 0u) << r.ErrorMsg;
  EXPECT_TRUE(Contains(r.ErrorMsg, dir + "/health-check-")) << r.ErrorMsg;
  EXPECT_TRUE(Contains(r.ErrorMsg, "Read-only file system")) << r.ErrorMsg;
  EXPECT_EQ(r.Usage, 0u);
}

// The stages before the disk usage, driven through mount tables written by the test; the
// listed directories are plain directories, so the later stages run on the test's disk.
TEST_F(HealthCheckTest, StagesFailWithTheirCodesAndTexts) {
  std::string dir = tmp_.Path() + "/plain";
  std::string blank = tmp_.Path() + "/a b";
  std::string file = tmp_.Path() + "/regular";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(blank);
  std::ofstream(file) << "x";
  // The string holds \040, the mount-table escape for a blank, so this entry names the "a b"
  // directory.
  std::string escapedBlank = tmp_.Path() + "/a\\040b";
  // 70000 characters make this line longer than the 65536-byte limit named in its expected
  // message.
  std::string longLine = "x /long tmpfs " + std::string(70000, 'o') + " 0 0\n";

  struct Case {
    const char* what;
    std::string table;
    std::string path;
    std::chrono::milliseconds limit;
    std::string wantType;
    std::string wantMsg;
  } cases[] = {
      {"two fields are enough", "dev " + dir + "\n", dir, 10s, "", ""},
      {"escaped blank", "dev " + escapedBlank + " tmpfs rw 0 0\n", blank, 10s, "", ""},
      {"comment and blank lines skipped",
       "# " + dir + " tmpfs rw 0 0\n\n   \t\n" + dir + "\n", dir, 10s, "MTAB_CHECK_ERROR",
       "path " + dir + " not found in mtab"},
      {"prefix is not enough", "dev " + dir + "2 tmpfs rw 0 0\n", dir, 10s, "MTAB_CHECK_ERROR",
       "path " + dir + " not found in mtab"},
      {"over-long line", longLine + "dev " + dir + " tmpfs rw 0 0\n", dir, 10s, "MTAB_CHECK_ERROR",
       "error reading mtab: line longer than 65536 bytes"},
      {"expired limit", "dev " + dir + "\n", dir, 0ms, "MTAB_CHECK_ERROR", "mtab check timed out"},
      {"missing directory", "dev " + dir + "/gone\n", dir + "/gone", 10s, "ACCESSIBILITY_ERROR",
       "path is not accessible: stat " + dir + "/gone: No such file or directory"},
      {"not a directory", "dev " + file + "\n", file, 10s, "HANG_CHECK_ERROR",
       "failed to read directory: open " + file + ": Not a directory"},
  };
  // "Two fields" shows that only the device and mount point are read. In the comment case the last
  // line holds dir alone, a device with no mount point, so nothing matches. A listed dir2 does not
  // match dir, and an over-long line fails the stage even though a matching entry follows it. A 0
  // ms limit has expired before the first stage, a missing directory fails access, and a regular
  // file passes stat but fails when it is read as a directory.
  for (const auto& c : cases) {
    std::string table = tmp_.Path() + "/mtab";
    std::ofstream(table, std::ios::trunc) << c.table;
    // Each case rewrites the same table file and passes its own limit.
    HealthCheckResult r = CheckMountPointHealth(c.path, {table, c.limit});
    EXPECT_EQ(r.IsHealthy, c.wantType.empty()) << c.what;
    EXPECT_EQ(r.ErrorType, c.wantType) << c.what;
    EXPECT_EQ(r.ErrorMsg, c.wantMsg) << c.what;
    if (!c.wantType.empty()) {
      EXPECT_EQ(r.Usage, 0u) << c.what;
    }
  }
  // Only "two fields are enough" reaches the hang stage in dir, and its probe file must be gone.
  EXPECT_TRUE(ProbeFiles(dir).empty());
}

TEST_F(HealthCheckTest, MissingMountTableFailsTheFirstStage) {
  HealthCheckResult r = CheckMountPointHealth(tmp_.Path(), {"/nonexistent/ndfs-mtab", 10s});
  EXPECT_EQ(r.ErrorType, "MTAB_CHECK_ERROR");
  EXPECT_EQ(r.ErrorMsg,
            "failed to open mtab: open /nonexistent/ndfs-mtab: No such file or directory");
}

// A file system that passes every other stage but whose statfs fails: only a fake can
// make that happen.
TEST_F(HealthCheckTest, FailingStatfsFailsTheDiskUsageStage) {
  class FailingStatfs : public ndfs::env::EnvWrapper {
   public:
    // Records the path asked for and fails with EIO; every other call forwards, so the earlier
    // stages pass on the real tmpfs and only disk usage fails.
    int StatFs(const std::string& path, struct statfs&) override {
      asked = path;
      errno = EIO;
      return -1;
    }
    std::string asked;
  } env;
  std::string dir = tmp_.Path() + "/mnt";
  MountTmpfs(dir);
  options_.env = &env;
  HealthCheckResult r = Check(dir);
  EXPECT_FALSE(r.IsHealthy);
  EXPECT_EQ(r.ErrorType, "GET_DISK_USAGE_ERROR");
  EXPECT_EQ(r.ErrorMsg, "statfs failed: Input/output error");
  EXPECT_EQ(r.Usage, 0u);
  EXPECT_EQ(env.asked, dir);
  // The hang stage removed its probe file before the statfs failure.
  EXPECT_TRUE(ProbeFiles(dir).empty());
}

// A FUSE server (tests/fixtures/health_check_fuse.py) that the test can stop with SIGSTOP,
// or hold inside write() with a gate file, to make the mount hang for real.
class HungFuseTest : public HealthCheckTest {
 protected:
  void SetUp() override {
    HealthCheckTest::SetUp();
    mountPoint_ = tmp_.Path() + "/fuse";
    opLog_ = tmp_.Path() + "/ops.log";
    gate_ = tmp_.Path() + "/gate";
    std::filesystem::create_directories(mountPoint_);
    // Start returns "" when the server runs; a "failed: " text fails the test and any other text
    // skips it.
    std::string problem = server_.Start(mountPoint_, opLog_, gate_);
    if (problem.rfind("failed: ", 0) == 0) FAIL() << problem;
    if (!problem.empty()) GTEST_SKIP() << problem;
  }

  // A limit short enough for a quick test, long enough for a slow server that still answers.
  void ShortenLimit() { options_.limit = 3s; }

  // The gate files go first so that a write held by the server can finish. A running server is
  // then resumed and the abandoned probes drained before it is stopped and the mounts detached.
  void TearDown() override {
    ::unlink(gate_.c_str());
    ::unlink((gate_ + ".eio").c_str());
    if (server_.Pid() > 0) {
      server_.Resume();
      // Abandoned probes finish once the server answers again.
      WaitFor([] { return ProbesInFlight() == 0; });
    }
    server_.Stop();
    HealthCheckTest::TearDown();
  }

  // The operations the server has received so far, one "<op> <path>" each.
  std::vector<std::string> Ops() const {
    std::vector<std::string> ops;
    std::ifstream in(opLog_);
    for (std::string line; std::getline(in, line);) ops.push_back(line);
    return ops;
  }
  static int CountPrefix(const std::vector<std::string>& ops, std::size_t from,
                         const std::string& prefix) {
    int n = 0;
    // A starts-with test, counted from index `from` so that operations logged before that point
    // are ignored.
    for (std::size_t i = from; i < ops.size(); ++i) n += ops[i].rfind(prefix, 0) == 0;
    return n;
  }

  ndfs::testing::FuseServer server_;
  std::string mountPoint_, opLog_, gate_;
};

TEST_F(HungFuseTest, StoppedServerTimesOutAndLaterChecksWaitOnTheSameProbe) {
  HealthCheckResult healthy = Check(mountPoint_);
  ASSERT_TRUE(healthy.IsHealthy) << healthy.ErrorType << ": " << healthy.ErrorMsg;
  // The used bytes come from the block size and block counts in the fixture server's statfs
  // answer: 4096 × 400 = 1638400.
  EXPECT_EQ(healthy.Usage, 4096u * (1000 - 600));
  // The healthy check's probe must be finished, so the in-flight count below starts from zero.
  ASSERT_TRUE(WaitFor([] { return ProbesInFlight() == 0; }));

  // Operations logged from here on belong to the checks made while the server is paused.
  std::size_t opsBefore = Ops().size();
  ShortenLimit();
  ASSERT_TRUE(server_.Pause());
  // Both checks time out in the access stage after the 3 s limit, leaving one blocked probe.
  for (int check = 0; check < 2; ++check) {
    HealthCheckResult r = Check(mountPoint_);
    EXPECT_FALSE(r.IsHealthy);
    EXPECT_EQ(r.ErrorType, "ACCESSIBILITY_ERROR") << check;
    EXPECT_EQ(r.ErrorMsg, "accessibility check timed out") << check;
    EXPECT_EQ(r.Usage, 0u);
    // The second check joined the probe that is still blocked instead of adding one.
    EXPECT_EQ(ProbesInFlight(), 1) << check;
  }

  server_.Resume();
  ASSERT_TRUE(WaitFor([] { return ProbesInFlight() == 0; }));
  std::vector<std::string> ops = Ops();
  // A single getattr of "/" since the pause shows that both checks were served by one status
  // query.
  EXPECT_EQ(CountPrefix(ops, opsBefore, "getattr /"), 1) << "one blocked status query in all";
  // Back to 10 s, so the final check has room to pass.
  options_.limit = 10s;

  HealthCheckResult after = Check(mountPoint_);
  EXPECT_TRUE(after.IsHealthy) << after.ErrorType << ": " << after.ErrorMsg;
  EXPECT_TRUE(ProbeFiles(mountPoint_).empty());
}

// The usage stage is a file-system call like the others: a server that stops answering
// after the earlier stages passed must not hold the caller.
TEST_F(HungFuseTest, DiskUsageOfAStoppedServerGivesUpAtTheDeadline) {
  // A first call on a running server succeeds, so the failure below comes from the pause alone.
  ASSERT_FALSE(GetDiskUsage(std::chrono::steady_clock::now() + 10s, mountPoint_).err);
  ASSERT_TRUE(WaitFor([] { return ProbesInFlight() == 0; }));
  ASSERT_TRUE(server_.Pause());
  // The statfs stays blocked past the 300 ms deadline, and the call returns an error and 0 used
  // bytes without waiting for it.
  DiskUsage usage = GetDiskUsage(std::chrono::steady_clock::now() + 300ms, mountPoint_);
  EXPECT_EQ(usage.err.Text(), "statfs failed: no answer within the time limit");
  EXPECT_EQ(usage.used, 0u);
}

// The built-in bound of each stage, untouched by any hook (only the mount table is the
// process's own): a server silent for 5 s is waited for, one silent for 15 s is not.
TEST_F(HungFuseTest, BuiltInLimitWaitsForASlowServerButNotForAHungOne) {
  // Only the mount table is set, so the limit is whatever the options hold by default; the two
  // cases require it to be over 5 s and under 15 s.
  HealthCheckOptions builtIn;
  builtIn.mtabPath = kMounts;
  for (const auto silence : {5s, 15s}) {
    ASSERT_TRUE(WaitFor([] { return ProbesInFlight() == 0; }));
    ASSERT_TRUE(server_.Pause());
    // The waker resumes the server after the silence while the check blocks on this thread;
    // joining it before the checks means each round ends with a running server.
    std::thread waker([this, silence] {
      std::this_thread::sleep_for(silence);
      server_.Resume();
    });
    HealthCheckResult r = CheckMountPointHealth(mountPoint_, builtIn);
    waker.join();
    if (silence == 5s) {
      EXPECT_TRUE(r.IsHealthy) << r.ErrorType << ": " << r.ErrorMsg;
    } else {
      EXPECT_EQ(r.ErrorType, "ACCESSIBILITY_ERROR");
      EXPECT_EQ(r.ErrorMsg, "accessibility check timed out");
    }
  }
  ASSERT_TRUE(WaitFor([] { return ProbesInFlight() == 0; }));
  EXPECT_TRUE(ProbeFiles(mountPoint_).empty());
}

TEST_F(HungFuseTest, ProbeStuckAfterCreatingItsFileRemovesItWhenTheServerWakes) {
  // With the gate closed, the probe gets its file created and then blocks in the write.
  std::ofstream(gate_) << "closed";
  std::size_t opsBefore = Ops().size();
  ShortenLimit();
  // Each check gives up after 3 s in the hang stage, and the second waits on the probe that is
  // already stuck.
  for (int check = 0; check < 2; ++check) {
    HealthCheckResult r = Check(mountPoint_);
    EXPECT_FALSE(r.IsHealthy);
    EXPECT_EQ(r.ErrorType, "HANG_CHECK_ERROR") << check;
    EXPECT_EQ(r.ErrorMsg, "hang check timed out, directory may be hung") << check;
    EXPECT_EQ(ProbesInFlight(), 1) << check;
  }
  // The abandoned probe got as far as creating its file.
  EXPECT_EQ(ProbeFiles(mountPoint_).size(), 1u);
  EXPECT_EQ(CountPrefix(Ops(), opsBefore, "create /health-check-"), 1);

  // Opening the gate lets the abandoned probe finish its write and then unlink its file, each
  // exactly once.
  ASSERT_EQ(::unlink(gate_.c_str()), 0);
  ASSERT_TRUE(WaitFor([] { return ProbesInFlight() == 0; }));
  std::vector<std::string> ops = Ops();
  EXPECT_EQ(CountPrefix(ops, opsBefore, "write /health-check-"), 1);
  EXPECT_EQ(CountPrefix(ops, opsBefore, "unlink /health-check-"), 1);
  EXPECT_TRUE(ProbeFiles(mountPoint_).empty());
}

TEST_F(HungFuseTest, ProbeFileIsRemovedEvenWhenItsTimeStampCannotBeWritten) {
  // The ".eio" file makes the server fail the write with an I/O error, yet the probe file must
  // still be removed.
  std::ofstream(gate_ + ".eio") << "fail";
  HealthCheckResult r = Check(mountPoint_);
  EXPECT_FALSE(r.IsHealthy);
  EXPECT_EQ(r.ErrorType, "HANG_CHECK_ERROR");
  EXPECT_EQ(r.ErrorMsg.rfind("failed to write timestamp to temp file: write " + mountPoint_ +
                                 "/health-check-",
                             0),
            0u)
      << r.ErrorMsg;
  EXPECT_TRUE(Contains(r.ErrorMsg, "Input/output error")) << r.ErrorMsg;
  EXPECT_TRUE(ProbeFiles(mountPoint_).empty());
}

}  // namespace
}  // namespace ndfs::file
