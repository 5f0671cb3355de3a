#include "controllers/validate.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/fuse_server.h"
#include "utils/file/probe.h"

namespace ndfs::controllers {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The FUSE cases mount; keep those mounts away from the machine.
const auto* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new ndfs::testing::PrivateMountNamespace);

class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ndfs-validate-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = std::filesystem::canonical(tmpl);
    vol_ = root_ + "/vol";
    std::filesystem::create_directories(vol_ + "/dir");
    std::ofstream(vol_ + "/file.json") << "{}";
    std::filesystem::create_directory_symlink("/etc", vol_ + "/etclink");
    std::filesystem::create_directory_symlink("/usr/local", vol_ + "/usrlink");
    std::filesystem::create_symlink(vol_ + "/file.json", vol_ + "/filelink");
    std::filesystem::create_directory_symlink(vol_, root_ + "/alink");
    ASSERT_EQ(::mkfifo((vol_ + "/fifo").c_str(), 0600), 0);
    std::ofstream(vol_ + "/hard1") << "x";
    std::filesystem::create_hard_link(vol_ + "/hard1", vol_ + "/hard2");
    policy_.storageDirectory = root_ + "/storage";
  }
  void TearDown() override {
    fuse_.Stop();
    ndfs::testing::WaitFor([] { return ndfs::file::ProbesInFlight() == 0; });
    std::filesystem::remove_all(root_);
  }

  // "" when accepted (then `resolved` is filled), else the error text.
  std::string Check(const std::string& value, HostPathUse use = HostPathUse::kAny,
                    std::string* resolved = nullptr) {
    std::string out;
    ndfs::Error err = CheckHostPath("mount_path", value, use, policy_, out);
    if (resolved) *resolved = out;
    return err.Text();
  }

  std::string root_, vol_;
  PathPolicy policy_;
  ndfs::testing::FuseServer fuse_;
};

std::string refused(const std::string& value, const std::string& reason) {
  return "invalid mount_path " + QuoteValue(value) + ": " + reason;
}

TEST_F(ValidateTest, HostPathsOutsideSystemDirectoriesPassResolved) {
  struct Case {
    std::string value;
    std::string resolved;
  } cases[] = {
      {vol_ + "/dir", vol_ + "/dir"},
      {vol_ + "//dir/./", vol_ + "/dir"},
      {vol_ + "/new/deeper", vol_ + "/new/deeper"},
      {vol_ + "/dir/../new", vol_ + "/new"},
      {root_ + "/alink/dir", vol_ + "/dir"},
      {"/var/tmp/ndfs-x", "/var/tmp/ndfs-x"},
      {"/varlib/x", "/varlib/x"},
      {"/etcetera", "/etcetera"},
  };
  for (const Case& c : cases) {
    std::string resolved;
    EXPECT_EQ(Check(c.value, HostPathUse::kAny, &resolved), "") << c.value;
    EXPECT_EQ(resolved, c.resolved) << c.value;
  }
}

TEST_F(ValidateTest, RefusesHostPathsThatAreMalformedOrLeadIntoTheSystem) {
  const std::string nul = "/ok\0/../../../etc"s;
  struct Case {
    std::string value;
    std::string reason;
  } cases[] = {
      {"rel/dir", "must be an absolute path"},
      {"", "must be an absolute path"},
      {nul, "contains a NUL byte"},
      {"/" + std::string(kMaxPathValue, 'a'), "is longer than 4096 bytes"},
      {"/", "is the root directory"},
      {"/tmp/..", "leads to \"/\", which is the root directory"},
      {"/usr/local/bin", "lies below the system directory /usr"},
      {"/etc/cron.d", "lies below the system directory /etc"},
      {"/etc", "is the system directory /etc"},
      {"/tmp/../etc/x", "leads to \"/etc/x\", which lies below the system directory /etc"},
      {vol_ + "/etclink/x.json",
       "leads to \"/etc/x.json\", which lies below the system directory /etc"},
      {vol_ + "/usrlink/bin",
       "leads to \"/usr/local/bin\", which lies below the system directory /usr"},
      {"/proc/self/root/etc", "leads to \"/etc\", which is the system directory /etc"},
      {"/boot/x", "lies below the system directory /boot"},
      {"/dev/shm/x", "lies below the system directory /dev"},
      {"/root/.ssh/authorized_keys", "lies below the system directory /root"},
      {"/run/x", "lies below the system directory /run"},
      {"/sys/x", "lies below the system directory /sys"},
      {"/var/lib/dpkg", "lies below the system directory /var/lib"},
      {"/var/spool/cron", "lies below the system directory /var/spool"},
      {"/var/log/x", "lies below the system directory /var/log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.value), refused(c.value, c.reason)) << c.value;
  }
  // Where /bin and /lib* really are depends on the system; refused either way.
  for (const char* value : {"/bin/x", "/sbin/x", "/lib/x", "/lib64/x", "/lib32/x", "/libx32/x"}) {
    EXPECT_NE(Check(value).find("system directory"), std::string::npos) << value;
  }
}

TEST_F(ValidateTest, StorageDirectoryBelowASystemDirectoryIsExempt) {
  struct Case {
    std::string storage;
    std::string value;
    std::string reason;  // "" when accepted
  } cases[] = {
      {"/var/lib/ndfs-test", "/var/lib/ndfs-test/jfs", ""},
      {"/var/lib/ndfs-test", "/var/lib/ndfs-test", ""},
      {"/var/lib/ndfs-test", "/var/lib/other", "lies below the system directory /var/lib"},
      {"/var/lib/ndfs-test", "/var/lib/ndfs-test/../dpkg",
       "leads to \"/var/lib/dpkg\", which lies below the system directory /var/lib"},
      // A storage directory that is a system directory, or holds one, exempts nothing.
      {"/etc", "/etc/cron.d", "lies below the system directory /etc"},
      {"/var", "/var/lib/x", "lies below the system directory /var/lib"},
      {"/", "/etc/x", "lies below the system directory /etc"},
  };
  for (const Case& c : cases) {
    policy_.storageDirectory = c.storage;
    EXPECT_EQ(Check(c.value), c.reason.empty() ? "" : refused(c.value, c.reason))
        << c.storage << " " << c.value;
  }
}

TEST_F(ValidateTest, AllowedPathsConfineEveryHostPath) {
  ndfs::config::Configuration config;
  config.Storage.Directory = root_ + "/storage";
  config.Security.AllowedPaths = " " + root_ + "/alink , ,/srv/ndfs";
  policy_ = PolicyFromConfig(config);
  EXPECT_TRUE(policy_.restricted);
  EXPECT_EQ(policy_.allowedPaths, (std::vector<std::string>{root_ + "/alink", "/srv/ndfs"}));

  EXPECT_EQ(Check(vol_ + "/dir"), "");  // below the allowed link's real place
  EXPECT_EQ(Check("/srv/ndfs/a"), "");
  EXPECT_EQ(Check(root_ + "/storage/x"),
            refused(root_ + "/storage/x", "lies outside security.allowedPaths"));
  EXPECT_EQ(Check("/srv/ndfs2"), refused("/srv/ndfs2", "lies outside security.allowedPaths"));
  // The system rule still holds inside an allowed directory.
  policy_.allowedPaths = {"/"};
  EXPECT_EQ(Check("/etc/x"), refused("/etc/x", "lies below the system directory /etc"));

  // Set but without a usable entry: nothing is allowed.
  config.Security.AllowedPaths = "relative/dir";
  policy_ = PolicyFromConfig(config);
  EXPECT_EQ(Check(vol_ + "/dir"), refused(vol_ + "/dir", "lies outside security.allowedPaths"));
  config.Security.AllowedPaths = "";
  EXPECT_FALSE(PolicyFromConfig(config).restricted);
}

TEST_F(ValidateTest, BackupTargetMustBeAPlainFileWhenItExists) {
  struct Case {
    std::string value;
    std::string reason;
  } cases[] = {
      {vol_ + "/file.json", ""},
      {vol_ + "/new.json", ""},
      {vol_ + "/dir", "is a directory"},
      {vol_ + "/filelink", "is a symbolic link"},
      {vol_ + "/fifo", "is not a regular file"},
      {vol_ + "/hard1", "has more than one hard link"},
      {"/etc/passwd", "lies below the system directory /etc"},
      {"/dev/null", "lies below the system directory /dev"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.value, HostPathUse::kBackupTarget),
              c.reason.empty() ? "" : refused(c.value, c.reason))
        << c.value;
  }
  // The same entries are fine where any kind of entry is expected.
  EXPECT_EQ(Check(vol_ + "/fifo"), "");
}

TEST(VolumePathTest, RefusesNulAndParentElementsOnly) {
  struct Case {
    std::string value;
    std::string reason;
  } cases[] = {
      {"/quota/dir", ""},
      {"", ""},
      {"sub/dir", ""},
      {"...", ""},
      {"a..b/..c", ""},
      {"/usr/local/bin", ""},  // inside the volume, not on this node
      {"..", "must not contain a \"..\" element"},
      {"a/../b", "must not contain a \"..\" element"},
      {"/x/..", "must not contain a \"..\" element"},
      {"../../etc", "must not contain a \"..\" element"},
      {"/ok\0/x"s, "contains a NUL byte"},
      {std::string(kMaxPathValue + 1, 'a'), "is longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckVolumePath("sub_dir", c.value).Text(),
              c.reason.empty() ? "" : "invalid sub_dir " + QuoteValue(c.value) + ": " + c.reason)
        << c.value;
  }
}

TEST(QuoteValueTest, EscapesWhatCouldHideInAMessage) {
  EXPECT_EQ(QuoteValue("a\"b\\c\n\r\t\x01\x7f\0z"s), R"("a\"b\\c\n\r\t\x01\x7f\x00z")");
}

// A dead mount on the way must not stop the path from being checked (the mount command
// repairs it); a hung one must not hold the command forever.
TEST_F(ValidateTest, DeadMountResolvesAndHungMountTimesOut) {
  const std::string mount = vol_ + "/dir";
  std::string problem = fuse_.Start(mount, root_ + "/ops.log", root_ + "/gate");
  if (problem.rfind("failed: ", 0) == 0) FAIL() << problem;
  if (!problem.empty()) GTEST_SKIP() << problem;

  ASSERT_TRUE(fuse_.Pause());
  policy_.limit = 1s;
  EXPECT_EQ(Check(mount + "/x"),
            refused(mount + "/x", "cannot be resolved: no answer from its file system within 1 s"));
  fuse_.Resume();
  ASSERT_TRUE(ndfs::testing::WaitFor([] { return ndfs::file::ProbesInFlight() == 0; }));

  policy_.limit = kResolveLimit;
  fuse_.Kill();
  for (const std::string& value : {mount, mount + "/below"}) {
    std::string resolved;
    EXPECT_EQ(Check(value, HostPathUse::kAny, &resolved), "") << value;
    EXPECT_EQ(resolved, value);
  }
}

}  // namespace
}  // namespace ndfs::controllers
