/*
 * Tests WalkTrustedPath, WalkTrustedParent, EndsInFileName and CreateMissingDirs. The tests run as
 * root, inside a private mount namespace, against a tree whose directories differ in mode and
 * owner. A walk returns the resolved text path and the deepest existing directory, both as a path
 * and as an open descriptor. It also returns an EndState for how the path ends, the names still
 * missing below that directory, and an error that is marked untrusted when a directory on the way
 * is writable by others or owned by another uid. The result of a walk is then passed to
 * CreateMissingDirs. Between the two calls the tests rename or create directories, to check that
 * creation starts from the held descriptor and checks what it finds.
 */
#include "utils/file/trusted_path.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support/fuse_server.h"

namespace ndfs::file {
namespace {

namespace fs = std::filesystem;

// The tmpfs case mounts; keep that mount away from the machine.
const auto* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new ndfs::testing::PrivateMountNamespace);

// The uid given to foreign, sticky/theirs and sticky/theirlink; the expected error texts name it
// as uid 65534.
constexpr uid_t kOther = 65534;

// A tree below a fresh root-owned 0700 directory of /tmp (itself sticky and root's):
//   dir/ (0755)  file  open/ (0777)  group/ (0775)  foreign/ (uid 65534)
//   sticky/ (1777) with mine/ (root) theirs/ (65534) theirlink -> dir (65534) minelink -> dir
//   links: abs -> <root>/dir, rel -> dir/.., loop -> loop, etc -> /etc
class TrustedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // chown and lchown to kOther need root, so the suite stops unless the effective uid is 0.
    ASSERT_EQ(::geteuid(), 0u) << "the cases change owners";
    char tmpl[] = "/tmp/ndfs-trusted-path-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The canonical form makes the expected paths match what the walk reports, even if /tmp is
    // reached through a link.
    root_ = fs::canonical(tmpl);
    for (auto [name, mode] : {std::pair{"dir", 0755}, {"open", 0777}, {"group", 0775},
                              {"foreign", 0755}, {"sticky", 01777}}) {
      fs::create_directory(root_ + "/" + name);
      // chmod sets each listed mode exactly, whatever the umask removed when the directory was
      // created.
      ASSERT_EQ(::chmod((root_ + "/" + name).c_str(), mode), 0);
    }
    ASSERT_EQ(::chown((root_ + "/foreign").c_str(), kOther, kOther), 0);
    std::ofstream(root_ + "/file") << "x";
    fs::create_directory(root_ + "/sticky/mine");
    fs::create_directory(root_ + "/sticky/theirs");
    ASSERT_EQ(::chown((root_ + "/sticky/theirs").c_str(), kOther, kOther), 0);
    fs::create_directory_symlink(root_ + "/dir", root_ + "/sticky/theirlink");
    // lchown changes the link itself rather than dir, so only theirlink belongs to kOther while
    // dir stays root's.
    ASSERT_EQ(::lchown((root_ + "/sticky/theirlink").c_str(), kOther, kOther), 0);
    fs::create_directory_symlink(root_ + "/dir", root_ + "/sticky/minelink");
    fs::create_directory_symlink(root_ + "/dir", root_ + "/abs");
    // "dir/.." leads back to root_, so "/rel/dir" resolves to root_ + "/dir".
    fs::create_directory_symlink("dir/..", root_ + "/rel");
    fs::create_symlink("loop", root_ + "/loop");
    fs::create_directory_symlink("/etc", root_ + "/etc");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
};

// Maps an EndState to the text used in the case tables; "?" covers a value that is none of the
// listed enumerators.
std::string endName(EndState end) {
  switch (end) {
    case EndState::kDirectory: return "directory";
    case EndState::kMounted: return "mounted";
    case EndState::kDead: return "dead";
    case EndState::kNotDirectory: return "not a directory";
    case EndState::kMissing: return "missing";
  }
  return "?";
}

TEST_F(TrustedPathTest, WalksTrustedPathsAsTheKernelResolvesThem) {
  struct Case {
    std::string path;
    std::string resolved;
    // The deepest existing directory, which the walk also holds open; its inode is checked below
    // against a stat of this path.
    std::string deepest;
    std::string end;
  } cases[] = {
      {"/", "/", "/", "directory"},
      {root_ + "/dir", root_ + "/dir", root_ + "/dir", "directory"},
      {root_ + "//dir/./", root_ + "/dir", root_ + "/dir", "directory"},
      {root_ + "/abs", root_ + "/dir", root_ + "/dir", "directory"},
      {root_ + "/rel/dir", root_ + "/dir", root_ + "/dir", "directory"},
      {root_ + "/abs/../file", root_ + "/file", root_, "not a directory"},
      {root_ + "/file/more", root_ + "/file", root_, "not a directory"},
      {root_ + "/etc/hostname", "/etc/hostname", "/etc", "not a directory"},
      {root_ + "/dir/new/deeper", root_ + "/dir/new/deeper", root_ + "/dir", "missing"},
      {root_ + "/dir/new/x/../y", root_ + "/dir/new/y", root_ + "/dir", "missing"},
      {root_ + "/dir/new/../../file", root_ + "/file", root_, "not a directory"},
      {root_ + "/sticky/mine", root_ + "/sticky/mine", root_ + "/sticky/mine", "directory"},
      {root_ + "/sticky/minelink/x", root_ + "/dir/x", root_ + "/dir", "missing"},
      // Others may add entries to a sticky directory, but not take this name.
      {root_ + "/sticky/new", root_ + "/sticky/new", root_ + "/sticky", "missing"},
  };
  for (const Case& c : cases) {
    TrustedWalk walk = WalkTrustedPath(c.path, WalkEnd::kThrough);
    ASSERT_FALSE(walk.err) << c.path << ": " << walk.err.Text();
    EXPECT_EQ(walk.path, c.resolved) << c.path;
    EXPECT_EQ(walk.deepestPath, c.deepest) << c.path;
    EXPECT_EQ(endName(walk.end), c.end) << c.path;
    // The inodes match only if walk.deepest is open on the very directory that the case names.
    struct stat byFd {}, byName {};
    ASSERT_EQ(::fstat(walk.deepest.Get(), &byFd), 0);
    ASSERT_EQ(::stat(c.deepest.c_str(), &byName), 0);
    EXPECT_EQ(byFd.st_ino, byName.st_ino) << c.path;
  }
}

TEST_F(TrustedPathTest, RefusesWhatAnotherUserCouldChange) {
  // The quoted sticky directory, as it appears in the expected messages.
  const std::string sticky = "\"" + root_ + "/sticky\"";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {root_ + "/open/x", "\"" + root_ + "/open\" can be written by other users"},
      {root_ + "/open", "\"" + root_ + "/open\" can be written by other users"},
      {root_ + "/group/x", "\"" + root_ + "/group\" can be written by other users"},
      {root_ + "/foreign/x", "\"" + root_ + "/foreign\" belongs to uid 65534"},
      {root_ + "/foreign", "\"" + root_ + "/foreign\" belongs to uid 65534"},
      {root_ + "/sticky/theirs", "\"" + root_ + "/sticky/theirs\" in the sticky directory " +
                                     sticky + " belongs to uid 65534"},
      {root_ + "/sticky/theirs/x", "\"" + root_ + "/sticky/theirs\" in the sticky directory " +
                                       sticky + " belongs to uid 65534"},
      {root_ + "/sticky/theirlink/x", "\"" + root_ + "/sticky/theirlink\" in the sticky directory " +
                                          sticky + " belongs to uid 65534"},
  };
  for (const Case& c : cases) {
    TrustedWalk walk = WalkTrustedPath(c.path, WalkEnd::kThrough);
    // Each case must set untrusted and give an error that names the first offending entry, e.g.
    // root_/open for root_/open/x.
    EXPECT_TRUE(walk.untrusted) << c.path;
    EXPECT_EQ(walk.err.Text(), c.error) << c.path;
  }
  // A link loop is an error, but not an untrusted one.
  TrustedWalk loop = WalkTrustedPath(root_ + "/loop/x", WalkEnd::kThrough);
  EXPECT_FALSE(loop.untrusted);
  EXPECT_EQ(loop.err.Text(), "\"" + root_ + "/loop\": too many levels of symbolic links");
  EXPECT_EQ(WalkTrustedPath("rel/x", WalkEnd::kThrough).err.Text(), "not an absolute path");
}

TEST_F(TrustedPathTest, AMountPointMayBeTheRootOfAMountedFileSystem) {
  const std::string point = root_ + "/dir/mnt";
  fs::create_directory(point);
  // The mount's root is world-writable: kMountPoint accepts it as the last element, and kThrough
  // refuses it.
  ASSERT_EQ(::mount("ndfs-test", point.c_str(), "tmpfs", 0, "mode=0777"), 0);
  TrustedWalk mounted = WalkTrustedPath(point, WalkEnd::kMountPoint);
  ASSERT_FALSE(mounted.err) << mounted.err.Text();
  EXPECT_EQ(endName(mounted.end), "mounted");
  // Nothing is looked up inside it, or made there.
  EXPECT_TRUE(WalkTrustedPath(point + "/x", WalkEnd::kMountPoint).untrusted);
  // With kThrough, the same world-writable mount root makes the walk untrusted.
  EXPECT_TRUE(WalkTrustedPath(point, WalkEnd::kThrough).untrusted);
  // A plain world-writable directory is no mount point of ours.
  EXPECT_TRUE(WalkTrustedPath(root_ + "/open", WalkEnd::kMountPoint).untrusted);
  ::umount2(point.c_str(), MNT_DETACH);
}

TEST_F(TrustedPathTest, CreatesMissingDirectoriesFromTheCheckedDescriptor) {
  // The three missing names are recorded in order, below the held descriptor for dir.
  TrustedWalk walk = WalkTrustedPath(root_ + "/dir/a/b/c", WalkEnd::kMountPoint);
  ASSERT_FALSE(walk.err) << walk.err.Text();
  ASSERT_EQ(walk.missing, (std::vector<std::string>{"a", "b", "c"}));
  // The text is not walked again: a link put in place of the checked directory after the
  // walk changes nothing about where the directories are made.
  fs::rename(root_ + "/dir", root_ + "/dir-moved");
  fs::create_directory_symlink("/etc", root_ + "/dir");
  // Creation starts from walk.deepest, so a, b and c are made in dir-moved, although root_/dir now
  // leads to /etc.
  auto made = CreateMissingDirs(walk);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_TRUE(fs::is_directory(root_ + "/dir-moved/a/b/c"));
  EXPECT_FALSE(fs::exists("/etc/a"));
  // deepestPath is only text: root_/dir/a/b/c now names a path through the link to /etc, while the
  // directories themselves sit in dir-moved.
  EXPECT_EQ(walk.deepestPath, root_ + "/dir/a/b/c");
  struct stat st {};
  ASSERT_EQ(::fstat(made->Get(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put straight back. The new
  // directories get 0755 less what it clears, e.g. 0755 under umask 022.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
}

TEST_F(TrustedPathTest, ADirectoryAnotherUserMadeMeanwhileIsRefused) {
  // The walk accepts the missing sticky/new. The directory is then made and given to kOther before
  // creation runs.
  TrustedWalk walk = WalkTrustedPath(root_ + "/sticky/new/x", WalkEnd::kMountPoint);
  ASSERT_FALSE(walk.err) << walk.err.Text();
  fs::create_directory(root_ + "/sticky/new");
  ASSERT_EQ(::chown((root_ + "/sticky/new").c_str(), kOther, kOther), 0);
  // What creation finds at sticky/new is checked as a walk would check it, so the foreign
  // directory is refused and x is never made in it.
  auto made = CreateMissingDirs(walk);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Text(), "\"" + root_ + "/sticky/new\" in the sticky directory \"" +
                                     root_ + "/sticky\" belongs to uid 65534");
  EXPECT_FALSE(fs::exists(root_ + "/sticky/new/x"));
}

TEST_F(TrustedPathTest, ParentWalkNamesTheFile) {
  std::string name;
  // The walk stops at the directory that holds the last element, following abs to dir, and returns
  // that element through name.
  TrustedWalk walk = WalkTrustedParent(root_ + "/abs/meta.json", name);
  ASSERT_FALSE(walk.err) << walk.err.Text();
  EXPECT_EQ(name, "meta.json");
  EXPECT_EQ(walk.path, root_ + "/dir");
  // ".", ".." and "/" leave no file name, so both EndsInFileName and the parent walk refuse them.
  for (const std::string& bad : {root_ + "/dir/.", root_ + "/dir/..", std::string("/")}) {
    EXPECT_FALSE(EndsInFileName(bad)) << bad;
    EXPECT_EQ(WalkTrustedParent(bad, name).err.Text(), "does not end in a file name") << bad;
  }
  // Trailing slashes are dropped before the last element is picked.
  EXPECT_TRUE(EndsInFileName(root_ + "/dir/x.json//"));
}

}  // namespace
}  // namespace ndfs::file
