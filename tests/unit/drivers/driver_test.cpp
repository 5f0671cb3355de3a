#include "drivers/driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "config/config.h"

namespace ndfs::drivers {
namespace {

TEST(InitFileSystemDriver, RejectsEveryTypeButTheTwoExactNames) {
  for (const char* type : {"", "NFS", "Nfs", "JuiceFS", "nfs ", " juicefs", "nfs4", "ceph"}) {
    fsDriver.reset();
    const ndfs::Error err = InitFileSystemDriver(type);
    ASSERT_TRUE(err) << "'" << type << "'";
    EXPECT_NE(err.Text().find("unsupported file system type"), std::string::npos) << err.Text();
    EXPECT_EQ(fsDriver, nullptr) << "'" << type << "'";
  }
}

// No mount program can be found on this PATH, so the NFS connection fails before anything
// is mounted: the failure is an abort and no driver is set.
TEST(InitFileSystemDriver, NfsConnectionFailureIsAnAbortAndLeavesNoDriver) {
  char tmpl[] = "/tmp/driver_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (dir + "/empty-bin").c_str(), 1);
  ndfs::config::dfsConfig.Storage.Directory = dir + "/data";
  fsDriver.reset();

  EXPECT_THROW(InitFileSystemDriver("nfs"), ndfs::Abort);
  EXPECT_EQ(fsDriver, nullptr);

  ::setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ndfs::drivers
