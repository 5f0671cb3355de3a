#include "app/heartbeat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  EXPECT_EQ(err.Text(), "open " + missing + "/heartbeat: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(missing));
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
