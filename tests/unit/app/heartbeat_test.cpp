#include "app/heartbeat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "test_support/scoped_zone.h"

namespace ndfs::app {
namespace {

using ndfs::testing::ScopedZone;

TEST(HeartbeatPath, JoinsDirectoryAndMountPoint) {
  struct Case {
    const char* directory;
    const char* mountPoint;
    const char* want;
  } cases[] = {
      {"/data", "jfs", "/data/jfs/heartbeat"},
      {"/data", "/jfs", "/data/jfs/heartbeat"},
      {"/data/", "jfs/", "/data/jfs/heartbeat"},
      {"/data", "", "/data/heartbeat"},
      {"", "", "/heartbeat"},
  };
  for (const auto& c : cases) {
    ndfs::config::Configuration config;
    config.Storage.Directory = c.directory;
    config.Storage.Driver.MountPoint = c.mountPoint;
    EXPECT_EQ(HeartbeatPath(config), c.want) << c.directory << " + " << c.mountPoint;
  }
}

class WriteHeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/heartbeat_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string hostName() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out.insert(e.path().filename());
    }
    return out;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
  ScopedZone zone_{"UTC0"};
};

TEST_F(WriteHeartbeatTest, CreatesTheFileWithOneLine) {
  const mode_t old = ::umask(0);
  const std::string path = dir_ + "/heartbeat";
  const ndfs::Error err = WriteHeartbeat(path, 1700000000);
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(read(path), "heartbeat: 2023-11-14T22:13:20Z\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(WriteHeartbeatTest, ReplacesALongerEarlierContent) {
  const std::string path = dir_ + "/heartbeat";
  std::ofstream(path) << "heartbeat: an earlier line that is much longer than the new one\nmore\n";
  ASSERT_FALSE(WriteHeartbeat(path, 1700000000));
  ASSERT_FALSE(WriteHeartbeat(path, 1700000030));
  EXPECT_EQ(read(path), "heartbeat: 2023-11-14T22:13:50Z\n");
}

TEST_F(WriteHeartbeatTest, FailsWithoutCreatingAMissingDirectory) {
  const std::string missing = dir_ + "/jfs";
  const ndfs::Error err = WriteHeartbeat(missing + "/heartbeat", 1700000000);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + missing + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Replaced by a rename, never rewritten in place: a reader holding the old file (here a
// second link to it) keeps the whole old line, and no temporary is left behind.
TEST_F(WriteHeartbeatTest, ReplacesTheFileWholeThroughATemporaryBesideIt) {
  const std::string path = dir_ + "/heartbeat";
  ASSERT_FALSE(WriteHeartbeat(path, 1700000000));
  ASSERT_EQ(::link(path.c_str(), (dir_ + "/reader").c_str()), 0);
  ASSERT_FALSE(WriteHeartbeat(path, 1700000030));
  EXPECT_EQ(read(path), "heartbeat: 2023-11-14T22:13:50Z\n");
  EXPECT_EQ(read(dir_ + "/reader"), "heartbeat: 2023-11-14T22:13:20Z\n");
  EXPECT_EQ(names(), (std::set<std::string>{"heartbeat", "reader"}));
}

TEST_F(WriteHeartbeatTest, FailedReplacementLeavesTheTargetAndNoTemporary) {
  // A non-empty directory in the file's place makes the rename fail after the write.
  const std::string path = dir_ + "/heartbeat";
  std::filesystem::create_directory(path);
  std::ofstream(path + "/keep") << "x";
  const ndfs::Error err = WriteHeartbeat(path, 1700000000);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("rename " + dir_ + "/.heartbeat.", 0), 0u) << err.Text();
  EXPECT_EQ(names(), (std::set<std::string>{"heartbeat"}));
  EXPECT_EQ(read(path + "/keep"), "x");
}

// Other users may write the directory: links they plant, at the file's own name or at
// the temporary name earlier versions used, are replaced or removed, never followed.
TEST_F(WriteHeartbeatTest, NeverWritesThroughAPlantedLink) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious\n";
  const std::string oldTemporary = dir_ + "/.heartbeat." + hostName() + ".tmp";
  ASSERT_EQ(::symlink(victim.c_str(), oldTemporary.c_str()), 0);
  const std::string path = dir_ + "/heartbeat";
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_FALSE(WriteHeartbeat(path, 1700000000));
  EXPECT_EQ(read(victim), "precious\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  EXPECT_EQ(read(path), "heartbeat: 2023-11-14T22:13:20Z\n");
  EXPECT_EQ(names(), (std::set<std::string>{"heartbeat", "victim"}));
}

// Temporaries are this host's only when they carry its name and a number; those of other
// nodes may be in use, and directories and other names are not the writer's.
TEST_F(WriteHeartbeatTest, FirstWriteRemovesOnlyThisHostsLeftoverTemporaries) {
  const std::string own = ".heartbeat." + hostName() + ".";
  for (const std::string& name : {own + "123.tmp", own + "tmp", own + "x.tmp",
                                  std::string(".heartbeat.other-node.5.tmp"), own + "7.tmp.keep"}) {
    std::ofstream(dir_ + "/" + name) << "left\n";
  }
  std::filesystem::create_directory(dir_ + "/" + own + "8.tmp");
  const std::string path = dir_ + "/heartbeat";
  ASSERT_FALSE(WriteHeartbeat(path, 1700000000));
  const std::set<std::string> kept{"heartbeat", own + "x.tmp", ".heartbeat.other-node.5.tmp",
                                   own + "7.tmp.keep", own + "8.tmp"};
  EXPECT_EQ(names(), kept);
  // Only once per directory: a later leftover waits for the next process.
  std::ofstream(dir_ + "/" + own + "9.tmp") << "left\n";
  ASSERT_FALSE(WriteHeartbeat(path, 1700000030));
  EXPECT_TRUE(names().contains(own + "9.tmp"));
}

TEST_F(WriteHeartbeatTest, WarnsWithTheTimeTakenWhenAWriteOutlastsTheInterval) {
  const std::string path = dir_ + "/heartbeat";
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(WriteHeartbeat(path, 1700000000, std::chrono::hours(1)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Any write outlasts an interval of zero, and a failed write is timed as well.
  for (const std::string& target : {path, dir_ + "/missing/heartbeat"}) {
    ::testing::internal::CaptureStderr();
    WriteHeartbeat(target, 1700000000, std::chrono::seconds(0));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("heartbeat write to " + target + " took "), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("s, longer than the 0s interval"), std::string::npos) << logged;
  }
}

TEST(NextHeartbeatTick, KeepsAFixedRateAndSkipsTicksMissedDuringAWrite) {
  using std::chrono::seconds;
  const std::chrono::steady_clock::time_point start{};
  const seconds period{30};
  struct Case {
    const char* name;
    seconds served;  // the tick just served, from start
    seconds now;     // when its write ended
    seconds want;
  } cases[] = {
      {"quick write waits for the next tick", seconds(30), seconds(31), seconds(60)},
      {"write ending on the next tick serves it at once", seconds(30), seconds(60), seconds(60)},
      {"slow write serves one tick at once", seconds(30), seconds(75), seconds(60)},
      {"very slow write skips all but the latest", seconds(30), seconds(200), seconds(180)},
      {"tick served late keeps the grid", seconds(60), seconds(61), seconds(90)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextHeartbeatTick(start, period, start + c.served, start + c.now), start + c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace ndfs::app
