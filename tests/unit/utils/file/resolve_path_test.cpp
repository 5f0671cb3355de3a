/*
 * Tests ResolvePath and IsWithin. The resolution tests use a scratch tree that is built fresh for
 * each test: directories, a file with a second hard link, and absolute, relative, chained, looping
 * and dangling symbolic links. Each resolution case gives a path inside that tree and checks the
 * returned path, whether it exists and whether its last element was a link. Other cases check the
 * mode and link count, and the exact error text for refused input. IsWithin is checked as a plain
 * comparison of path text, with no tree.
 */
#include "utils/file/resolve_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace ndfs::file {
namespace {

// Each test gets its own mkdtemp directory, and TearDown removes it with everything below it.
class ResolvePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ndfs-resolve-test-XXXXXX";
    // A fatal failure in SetUp skips the test body, so root_ is never used while it is empty.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The temporary directory itself may sit behind a link (/tmp on some systems).
    root_ = std::filesystem::canonical(tmpl);
    std::filesystem::create_directories(root_ + "/dir/sub");
    std::ofstream(root_ + "/dir/file") << "x";
    std::filesystem::create_directory_symlink("/etc", root_ + "/etclink");
    // "rel" holds a relative target, which resolves against root_ to dir/sub; "chain" points at
    // rel, so resolving it takes two hops.
    std::filesystem::create_directory_symlink("dir/sub", root_ + "/rel");
    std::filesystem::create_directory_symlink(root_ + "/rel", root_ + "/chain");
    // loop1 and loop2 point at each other, so following either can only end in a too-many-links
    // error.
    std::filesystem::create_symlink("loop2", root_ + "/loop1");
    std::filesystem::create_symlink("loop1", root_ + "/loop2");
    std::filesystem::create_symlink(root_ + "/dir/file", root_ + "/filelink");
    std::filesystem::create_symlink("/nonexistent-ndfs/target", root_ + "/dangling");
    // The second name gives dir/file a link count of 2, which is checked in
    // ReportsTheTypeAndLinkCountOfWhatItLeadsTo.
    std::filesystem::create_hard_link(root_ + "/dir/file", root_ + "/hardlink");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(ResolvePathTest, FollowsTheExistingPartAndCleansTheRest) {
  struct Case {
    std::string given;
    std::string want;  // relative to the test root unless it starts with "/"
    bool exists;
    // True only where the final element itself is a link, e.g. "/etclink" but not
    // "/etclink/x.json".
    bool lastWasLink;
  } cases[] = {
      {"/dir/sub", "dir/sub", true, false},
      {"//dir/./sub/", "dir/sub", true, false},
      {"/dir/sub/../file", "dir/file", true, false},
      {"/dir/new/deeper", "dir/new/deeper", false, false},
      // ".." after a missing element stays lexical; the element before it exists again.
      {"/dir/new/../sub", "dir/sub", true, false},
      {"/etclink/x.json", "/etc/x.json", false, false},
      {"/etclink", "/etc", true, true},
      {"/rel/more", "dir/sub/more", false, false},
      {"/chain", "dir/sub", true, true},
      // ".." after a link climbs from where the link leads, as the kernel does.
      {"/rel/..", "dir", true, false},
      {"/etclink/../root", "/root", true, false},
      {"/filelink", "dir/file", true, true},
      {"/dangling", "/nonexistent-ndfs/target", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ResolvedPath r = ResolvePath(root_ + c.given);
    ASSERT_FALSE(r.err) << r.err.Text();
    // A want without a leading "/" is joined under root_, e.g. "dir/sub" becomes root_ +
    // "/dir/sub".
    EXPECT_EQ(r.path, c.want.front() == '/' ? c.want : root_ + "/" + c.want);
    EXPECT_EQ(r.exists, c.exists);
    EXPECT_EQ(r.lastWasLink, c.lastWasLink);
  }
}

TEST_F(ResolvePathTest, ClimbingAboveTheRootStaysAtTheRoot) {
  // No root_ here: this is the real filesystem root. Each ".." that starts there stays at "/", and
  // "/etc/.." climbs back to it.
  ResolvedPath r = ResolvePath("/../../etc/../..");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.path, "/");
  EXPECT_TRUE(r.exists);
  EXPECT_TRUE(S_ISDIR(r.mode));
}

TEST_F(ResolvePathTest, ReportsTheTypeAndLinkCountOfWhatItLeadsTo) {
  ResolvedPath file = ResolvePath(root_ + "/dir/file");
  EXPECT_TRUE(S_ISREG(file.mode));
  EXPECT_EQ(file.links, 2u);  // /hardlink is the second name
  // "sub/.." resolves to dir, so the mode must say directory.
  ResolvedPath dir = ResolvePath(root_ + "/dir/sub/..");
  EXPECT_TRUE(S_ISDIR(dir.mode));
}

TEST_F(ResolvePathTest, RefusesWhatCannotBeFollowed) {
  struct Case {
    std::string given;
    std::string error;
  } cases[] = {
      {"relative/path", "not an absolute path"},
      {"", "not an absolute path"},
      {root_ + "/loop1", "lstat " + root_ + "/loop1: too many levels of symbolic links"},
      {root_ + "/dir/file/below", "lstat " + root_ + "/dir/file/below: Not a directory"},
  };
  for (const Case& c : cases) {
    ResolvedPath r = ResolvePath(c.given);
    EXPECT_EQ(r.err.Text(), c.error) << c.given;
  }
}

// Matching works only at element boundaries: "/etcetera" starts with "/etc" but is not within it,
// and "/" contains every absolute path.
TEST(IsWithinTest, ComparesWholeElements) {
  struct Case {
    const char* path;
    const char* dir;
    bool within;
  } cases[] = {
      {"/etc", "/etc", true},         {"/etc/cron.d", "/etc", true}, {"/etcetera", "/etc", false},
      {"/et", "/etc", false},         {"/anything", "/", true},      {"/", "/", true},
      {"/var/lib/x", "/var/lib", true}, {"/var/library", "/var/lib", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsWithin(c.path, c.dir), c.within) << c.path << " in " << c.dir;
  }
}

}  // namespace
}  // namespace ndfs::file
