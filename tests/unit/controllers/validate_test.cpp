/*
 * Exercises CheckHostPath, CheckVolumePath, PolicyFromConfig and QuoteValue against a real tree
 * that SetUp builds as root below /tmp for each case. A case adjusts policy_ if it needs to, then
 * calls Check, which returns the error text, and compares it with the full message that refused
 * builds. The cases cover mount points, backup targets and clone ends, the storage-directory
 * exemption, an allowed-paths policy, and a FUSE mount that is paused and then killed. TearDown
 * stops that server and waits for unfinished probes before it deletes the tree.
 */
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

// Owner of the entries that belong to another user; the expected messages print it literally as
// "uid 65534", so the two must agree.
constexpr uid_t kOther = 65534;

// A tree below a fresh root-owned 0700 directory of /tmp (sticky and root's):
//   vol/ with dir/ file.json fifo hard1 hard2 and links etclink -> /etc,
//   usrlink -> /usr/local, filelink -> file.json, rootlink -> /; alink -> vol;
//   open/ (0777), foreign/ (uid 65534), sticky/ (1777) with mine/ (root), theirs/ and
//   theirs.json (uid 65534).
class ValidateTest : public ::testing::Test {
 protected:
  // Root is needed because chown to another uid fails for anyone else, and the tree then would not
  // hold the untrusted entries the cases rely on.
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the cases change owners";
    char tmpl[] = "/tmp/ndfs-validate-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Expected paths are built from root_ and compared with the resolved output, so root_ must
    // already be in its resolved form, for example when /tmp is reached through a link.
    root_ = std::filesystem::canonical(tmpl);
    vol_ = root_ + "/vol";
    std::filesystem::create_directories(vol_ + "/dir");
    std::ofstream(vol_ + "/file.json") << "{}";
    std::filesystem::create_directory_symlink("/etc", vol_ + "/etclink");
    std::filesystem::create_directory_symlink("/usr/local", vol_ + "/usrlink");
    std::filesystem::create_directory_symlink("/", vol_ + "/rootlink");
    std::filesystem::create_symlink(vol_ + "/file.json", vol_ + "/filelink");
    std::filesystem::create_directory_symlink(vol_, root_ + "/alink");
    // The fifo is an entry that is neither a directory nor a regular file, which both the
    // mount-point and backup cases need.
    ASSERT_EQ(::mkfifo((vol_ + "/fifo").c_str(), 0600), 0);
    std::ofstream(vol_ + "/hard1") << "x";
    // Gives hard1 a link count of two, to show that a backup target with a second hard link is
    // still accepted.
    std::filesystem::create_hard_link(vol_ + "/hard1", vol_ + "/hard2");
    // create_directory applies the umask, so chmod afterwards sets the exact modes, including the
    // sticky bit of 01777.
    for (auto [name, mode] : {std::pair{"open", 0777}, {"foreign", 0755}, {"sticky", 01777}}) {
      std::filesystem::create_directory(root_ + "/" + name);
      ASSERT_EQ(::chmod((root_ + "/" + name).c_str(), mode), 0);
    }
    std::filesystem::create_directory(root_ + "/sticky/mine");
    std::filesystem::create_directory(root_ + "/sticky/theirs");
    std::ofstream(root_ + "/sticky/theirs.json") << "x";
    // These three entries get the other uid, so the trust check finds a foreign owner both outside
    // a sticky directory and inside one.
    for (const char* name : {"/foreign", "/sticky/theirs", "/sticky/theirs.json"}) {
      ASSERT_EQ(::chown((root_ + name).c_str(), kOther, kOther), 0);
    }
    // The storage directory does not exist yet; the allowed-paths case still accepts paths below
    // it, so it is compared without being created.
    policy_.storageDirectory = root_ + "/storage";
  }
  // The mount goes first and probes must reach zero, so that remove_all does not walk into a live
  // FUSE mount or race a probe still working below root_.
  void TearDown() override {
    fuse_.Stop();
    ndfs::testing::WaitFor([] { return ndfs::file::ProbesInFlight() == 0; });
    std::filesystem::remove_all(root_);
  }

  // "" when accepted (then `resolved` is filled), else the error text.
  std::string Check(const std::string& value, HostPathUse use = HostPathUse::kMountPoint,
                    std::string* resolved = nullptr) {
    // The field name "mount_path" is why every expected refusal begins with "invalid mount_path".
    std::string out;
    ndfs::Error err = CheckHostPath("mount_path", value, use, policy_, out);
    // out is copied even on refusal; the backup cases expect "" there, so a refused path leaves
    // the output empty.
    if (resolved) *resolved = out;
    return err.Text();
  }

  std::string root_, vol_;
  PathPolicy policy_;
  ndfs::testing::FuseServer fuse_;
};

// Uses the production QuoteValue, so the value inside an expected message is escaped exactly as
// the checker escapes it.
std::string refused(const std::string& value, const std::string& reason) {
  return "invalid mount_path " + QuoteValue(value) + ": " + reason;
}

// Plain quoting without escaping, for the resolved paths that appear inside a reason.
std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// Accepted values come back normalised: doubled slashes and "." are dropped, ".." is applied,
// alink is followed to vol_, and parts that do not exist yet (new/deeper) are kept as written.
// /varlib and /etcetera pass because system directories are matched by whole path element, not by
// string prefix.
TEST_F(ValidateTest, TrustedPathsOutsideSystemDirectoriesPassResolved) {
  struct Case {
    std::string value;
    std::string resolved;
  } cases[] = {
      {vol_ + "/dir", vol_ + "/dir"},
      {vol_ + "//dir/./", vol_ + "/dir"},
      {vol_ + "/new/deeper", vol_ + "/new/deeper"},
      {vol_ + "/dir/../new", vol_ + "/new"},
      {root_ + "/alink/dir", vol_ + "/dir"},
      {root_ + "/sticky/mine/x", root_ + "/sticky/mine/x"},
      {root_ + "/sticky/new", root_ + "/sticky/new"},
      {"/varlib/x", "/varlib/x"},
      {"/etcetera", "/etcetera"},
  };
  for (const Case& c : cases) {
    std::string resolved;
    EXPECT_EQ(Check(c.value, HostPathUse::kMountPoint, &resolved), "") << c.value;
    EXPECT_EQ(resolved, c.resolved) << c.value;
  }
}

TEST_F(ValidateTest, RefusesHostPathsThatAreMalformedOrLeadIntoTheSystem) {
  // The s suffix keeps the embedded NUL inside the std::string; from a plain literal the string
  // would stop at "/ok".
  const std::string nul = "/ok\0/../../../etc"s;
  struct Case {
    std::string value;
    std::string reason;
  } cases[] = {
      {"rel/dir", "must be an absolute path"},
      {"", "must be an absolute path"},
      {nul, "contains a NUL byte"},
      {vol_ + "/x\ninjected", "contains a control character"},
      {vol_ + "/x\x1b[31m", "contains a control character"},
      {vol_ + "/x\x7f", "contains a control character"},
      {"/" + std::string(kMaxPathValue, 'a'), "is longer than 4096 bytes"},
      {"/", "is the root directory"},
      {"/tmp/..", "leads to \"/\", which is the root directory"},
      {vol_ + "/rootlink", "leads to \"/\", which is the root directory"},
      // Mounted over one of these, a system directory or what lies below it would come
      // from the volume.
      {"/var", "is the system directory /var"},
      {"/home", "is the system directory /home"},
      {"/opt", "is the system directory /opt"},
      {"/srv", "is the system directory /srv"},
      {"/tmp", "is the system directory /tmp"},
      {"/var/cache", "lies below the system directory /var"},
      {"/var/tmp", "lies below the system directory /var"},
      {"/var/mail", "lies below the system directory /var"},
      {"/var/tmp/ndfs-x", "lies below the system directory /var"},
      {"/home/user/mnt", "lies below the system directory /home"},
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.value), refused(c.value, c.reason)) << c.value;
  }
  // Where /bin and /lib* really are depends on the system; refused either way.
  for (const char* value : {"/bin/x", "/sbin/x", "/lib/x", "/lib64/x", "/lib32/x", "/libx32/x"}) {
    // Only the wording "system directory" is checked, because where /bin is a link into /usr the
    // message names /usr instead.
    EXPECT_NE(Check(value).find("system directory"), std::string::npos) << value;
  }
}

// The reason names the first component that fails: the writable or foreign directory itself, or,
// inside a sticky directory, the entry owned by the other user. root_ is root-owned with mode
// 0700, so it passes even though /tmp is writable by everyone.
TEST_F(ValidateTest, RefusesMountPointsAnotherUserCouldRedirect) {
  const std::string sticky = quoted(root_ + "/sticky");
  struct Case {
    std::string value;
    std::string reason;
  } cases[] = {
      {root_ + "/open/mnt", "is not a trusted path: " + quoted(root_ + "/open") +
                                " can be written by other users"},
      {root_ + "/open", "is not a trusted path: " + quoted(root_ + "/open") +
                            " can be written by other users"},
      {root_ + "/foreign/mnt", "is not a trusted path: " + quoted(root_ + "/foreign") +
                                   " belongs to uid 65534"},
      {root_ + "/sticky/theirs", "is not a trusted path: " + quoted(root_ + "/sticky/theirs") +
                                     " in the sticky directory " + sticky +
                                     " belongs to uid 65534"},
      {root_ + "/sticky/theirs/mnt", "is not a trusted path: " +
                                         quoted(root_ + "/sticky/theirs") +
                                         " in the sticky directory " + sticky +
                                         " belongs to uid 65534"},
      {vol_ + "/file.json/x",
       "cannot be resolved: lstat " + vol_ + "/file.json/x: Not a directory"},
      {vol_ + "/fifo", "leads through " + quoted(vol_ + "/fifo") + ", which is not a directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.value), refused(c.value, c.reason)) << c.value;
  }
}

// The exemption covers only paths that resolve to the storage directory or lie below it: "../dpkg"
// leaves it and is refused again. A storage directory that is itself a system directory, or holds
// one, exempts nothing, and /var stays refused even though it holds the storage directory.
TEST_F(ValidateTest, StorageDirectoryBelowASystemDirectoryIsExempt) {
  struct Case {
    std::string storage;
    std::string value;
    std::string reason;  // "" when accepted
  } cases[] = {
      {"/var/lib/ndfs-test", "/var/lib/ndfs-test/jfs", ""},
      {"/var/lib/ndfs-test", "/var/lib/ndfs-test", ""},
      {"/var/lib/ndfs-test", "/var/lib/other", "lies below the system directory /var"},
      {"/var/lib/ndfs-test", "/var/lib/ndfs-test/../dpkg",
       "leads to \"/var/lib/dpkg\", which lies below the system directory /var"},
      // A storage directory that is a system directory, or holds one, exempts nothing.
      {"/etc", "/etc/cron.d", "lies below the system directory /etc"},
      {"/var", "/var/lib/x", "lies below the system directory /var"},
      {"/", "/etc/x", "lies below the system directory /etc"},
      {"/var/lib/ndfs-test", "/var", "is the system directory /var"},
  };
  for (const Case& c : cases) {
    policy_.storageDirectory = c.storage;
    EXPECT_EQ(Check(c.value), c.reason.empty() ? "" : refused(c.value, c.reason))
        << c.storage << " " << c.value;
  }
}

// The entries are split on commas, trimmed, and empty ones dropped, so " X , ,/srv/ndfs" gives two
// entries, each kept as written. vol_/dir still passes because it lies below the real place that
// alink points to. /srv/ndfs2 is not below /srv/ndfs element by element, so the /srv rule refuses
// it.
TEST_F(ValidateTest, AllowedPathsConfineEveryHostPathToThemAndTheStorageDirectory) {
  ndfs::config::Configuration config;
  config.Storage.Directory = root_ + "/storage";
  config.Security.AllowedPaths = " " + root_ + "/alink , ,/srv/ndfs";
  policy_ = PolicyFromConfig(config);
  EXPECT_TRUE(policy_.restricted);
  EXPECT_EQ(policy_.allowedPaths, (std::vector<std::string>{root_ + "/alink", "/srv/ndfs"}));

  const std::string outside = "lies outside storage.directory and security.allowedPaths";
  EXPECT_EQ(Check(vol_ + "/dir"), "");  // below the allowed link's real place
  EXPECT_EQ(Check("/srv/ndfs/a"), "");  // below /srv, but allowed
  EXPECT_EQ(Check(root_ + "/storage/x"), "");
  EXPECT_EQ(Check("/srv/ndfs2"), refused("/srv/ndfs2", "lies below the system directory /srv"));
  EXPECT_EQ(Check(root_ + "/sticky/mine"), refused(root_ + "/sticky/mine", outside));
  // The system rule still holds inside an allowed directory.
  policy_.allowedPaths = {"/"};
  EXPECT_EQ(Check("/etc/x"), refused("/etc/x", "lies below the system directory /etc"));

  // Set but without a usable entry: only the storage directory is left.
  config.Security.AllowedPaths = "relative/dir";
  policy_ = PolicyFromConfig(config);
  EXPECT_EQ(Check(vol_ + "/dir"), refused(vol_ + "/dir", outside));
  EXPECT_EQ(Check(root_ + "/storage/x"), "");
  config.Security.AllowedPaths = "";
  EXPECT_FALSE(PolicyFromConfig(config).restricted);
}

// A backup target must end in a file name, may not exist yet, and if it exists must be a regular
// file that is not a symlink; its directory must be trusted. In a sticky directory the file itself
// is judged, so the reason takes the form "it belongs to uid ... in the sticky directory".
TEST_F(ValidateTest, BackupTargetIsAPlainFileInATrustedDirectory) {
  const std::string sticky = quoted(root_ + "/sticky");
  struct Case {
    std::string value;
    std::string reason;
    std::string resolved;
  } cases[] = {
      {vol_ + "/file.json", "", vol_ + "/file.json"},
      {vol_ + "/new.json", "", vol_ + "/new.json"},
      {root_ + "/alink/new.json", "", vol_ + "/new.json"},
      // The file is replaced by a rename, never written through: a second link is harmless.
      {vol_ + "/hard1", "", vol_ + "/hard1"},
      {root_ + "/sticky/mine.json", "", root_ + "/sticky/mine.json"},
      {vol_ + "/dir", "is a directory", ""},
      {vol_ + "/dir/", "is a directory", ""},
      {vol_ + "/dir/.", "does not end in a file name", ""},
      {vol_ + "/filelink", "is a symbolic link", ""},
      {vol_ + "/fifo", "is not a regular file", ""},
      {vol_ + "/none/x.json", "", vol_ + "/none/x.json"},  // the writer reports it
      {root_ + "/open/x.json", "is not a trusted path: " + quoted(root_ + "/open") +
                                   " can be written by other users", ""},
      {root_ + "/sticky/theirs.json",
       "is not a trusted path: it belongs to uid 65534 in the sticky directory " + sticky, ""},
      {"/etc/passwd", "lies below the system directory /etc", ""},
      {"/dev/null", "lies below the system directory /dev", ""},
  };
  for (const Case& c : cases) {
    std::string resolved;
    EXPECT_EQ(Check(c.value, HostPathUse::kBackupTarget, &resolved),
              c.reason.empty() ? "" : refused(c.value, c.reason))
        << c.value;
    EXPECT_EQ(resolved, c.resolved) << c.value;
  }
}

// Only the placement rules apply here: a writable directory and a fifo pass, but a symlink that
// resolves into /etc is still refused.
TEST_F(ValidateTest, CloneEndsAreConfinedByPlaceOnly) {
  // juicefs resolves them inside its own mount, whose root anyone may write.
  EXPECT_EQ(Check(root_ + "/open/src", HostPathUse::kCloneEnd), "");
  EXPECT_EQ(Check(vol_ + "/fifo", HostPathUse::kCloneEnd), "");
  EXPECT_EQ(Check(vol_ + "/etclink/shadow", HostPathUse::kCloneEnd),
            refused(vol_ + "/etclink/shadow",
                    "leads to \"/etc/shadow\", which lies below the system directory /etc"));
}

// The check is purely textual and resolves nothing: ".." is refused only as a whole element, so
// "..." and "a..b/..c" pass, and so do an empty value and a system-looking absolute path.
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
      {"sub\ndir", "contains a control character"},
      {std::string(kMaxPathValue + 1, 'a'), "is longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    // The field name passed in, "sub_dir", becomes the prefix of the message.
    EXPECT_EQ(CheckVolumePath("sub_dir", c.value).Text(),
              c.reason.empty() ? "" : "invalid sub_dir " + QuoteValue(c.value) + ": " + c.reason)
        << c.value;
  }
}

TEST(QuoteValueTest, EscapesWhatCouldHideInAMessage) {
  // Output is wrapped in double quotes; the quote and the backslash get a backslash, \n \r \t keep
  // their short forms, and the other control bytes, DEL and the NUL (kept by the s suffix) become
  // \xNN.
  EXPECT_EQ(QuoteValue("a\"b\\c\n\r\t\x01\x7f\0z"s), R"("a\"b\\c\n\r\t\x01\x7f\x00z")");
}

// A dead mount on the way must not stop the path from being checked (the mount command
// repairs it); a hung one must not hold the command forever.
TEST_F(ValidateTest, DeadMountResolvesAndHungMountTimesOut) {
  const std::string mount = vol_ + "/dir";
  // An empty answer means the mount is up; a text starting with "failed: " fails the case, and any
  // other text skips it.
  std::string problem = fuse_.Start(mount, root_ + "/ops.log", root_ + "/gate");
  if (problem.rfind("failed: ", 0) == 0) FAIL() << problem;
  if (!problem.empty()) GTEST_SKIP() << problem;

  // While paused the file system does not answer, so with a 1 s limit the check gives up and
  // reports the timeout instead of blocking.
  ASSERT_TRUE(fuse_.Pause());
  policy_.limit = 1s;
  EXPECT_EQ(Check(mount + "/x"),
            refused(mount + "/x", "cannot be resolved: no answer from its file system within 1 s"));
  fuse_.Resume();
  // The abandoned probe still counts as in flight until the server answers; the wait keeps it from
  // overlapping the next step.
  ASSERT_TRUE(ndfs::testing::WaitFor([] { return ndfs::file::ProbesInFlight() == 0; }));

  policy_.limit = kResolveLimit;
  // After the kill the mount point is dead: the mount point itself is accepted and resolves to
  // itself, but stat on it fails with ENOTCONN for any path below it.
  fuse_.Kill();
  // The mount command repairs a dead mount point; nothing can be made below one.
  std::string resolved;
  EXPECT_EQ(Check(mount, HostPathUse::kMountPoint, &resolved), "");
  EXPECT_EQ(resolved, mount);
  EXPECT_EQ(Check(mount + "/below"),
            refused(mount + "/below", "cannot be checked: stat " + quoted(mount) +
                                          ": Transport endpoint is not connected"));
}

}  // namespace
}  // namespace ndfs::controllers
