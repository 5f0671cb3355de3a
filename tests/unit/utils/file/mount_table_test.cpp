/*
 * Tests the mount-table helpers: DecodeMtabField for backslash-octal escapes, IsMounted for
 * finding an exact mount point with a file-system type prefix in a table file given by path, and
 * CreateDirIfNotExist for making directories and reporting on stderr. TempDir gives a test a
 * private directory, and Write puts table text into it, so IsMounted reads a controlled file
 * rather than the system's table. Log lines are checked by capturing stderr around a single call.
 */
#include "utils/file/mount_table.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/log/log.h"

namespace ndfs::file {
namespace {

// Owns a directory made by mkdtemp for as long as the object lives; the destructor removes it with
// everything inside.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ndfs-mtab-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }
  // Binary mode writes the text byte for byte, so a carriage return in a test table reaches the
  // file as given. Returns the full path of the file.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::string path_;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Only a backslash followed by three octal digits is decoded, for example \040 to a blank, \011 to
// a tab, \012 to a line feed and \134 to a backslash; a cut-off "\04" or a non-octal "\8" stays as
// written.
TEST(DecodeMtabField, DecodesKernelOctalEscapes) {
  struct Case {
    const char* field;
    const char* want;
  } cases[] = {
      {"/mnt/data", "/mnt/data"},
      {"/mnt/my\\040data", "/mnt/my data"},
      {"/mnt/a\\011b\\012c\\134d", "/mnt/a\tb\nc\\d"},
      {"/mnt/trailing\\04", "/mnt/trailing\\04"},
      {"/mnt/not\\8xyz", "/mnt/not\\8xyz"},
      {"\\134\\040", "\\ "},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeMtabField(c.field), c.want) << c.field;
}

TEST(IsMounted, MatchesExactMountPointAndTypePrefix) {
  // Most lines have the usual six fields; the others test edge cases: /mnt/short has five, the
  // tmpfs line ends in CR LF, one line starts with "#", and the last has no line feed.
  const std::string table =
      "sysfs /sys sysfs rw,nosuid 0 0\n"
      "JuiceFS:vol /mnt/data2 fuse.juicefs rw,relatime 0 0\n"
      "srv:/export /mnt/nfs nfs4 rw,vers=4.1 0 0\n"
      "JuiceFS:vol /mnt/short fuse.juicefs rw 0\n"
      "tmpfs /mnt/with\\040blank tmpfs rw 0 0\r\n"
      "#dev /mnt/comment fuse.juicefs rw 0 0\n"
      "JuiceFS:last /mnt/last fuse.juicefs rw 0 0";
  TempDir dir;
  std::string mtab = dir.Write("mtab", table);
  struct Case {
    const char* path;
    const char* type;
    bool want;
  } cases[] = {
      {"/mnt/data2", "fuse.juicefs", true},
      {"/mnt/data", "fuse.juicefs", false},     // only /mnt/data2 is mounted
      {"/mnt/data2/", "fuse.juicefs", true},    // cleaned before comparing
      {"/mnt/data2", "nfs", false},
      {"/mnt/nfs", "nfs", true},                // "nfs" still matches nfs4
      {"/mnt/nfs", "nfs4", true},
      {"/mnt/nfs", "nfs41", false},
      {"/mnt/short", "fuse.juicefs", false},    // five fields never match
      {"/mnt/with blank", "tmpfs", true},       // escaped blank decoded; CR dropped
      {"/mnt/with\\040blank", "tmpfs", false},
      {"/mnt/comment", "fuse.juicefs", true},   // comments only skipped by field count
      {"/mnt/last", "fuse.juicefs", true},      // last line without line feed
      {"", "", false},
      {"/mnt", "", false},
  };
  for (const auto& c : cases) {
    ndfs::Result<bool> r = IsMounted(c.path, c.type, mtab);
    // r is checked before *r is read, so a failed read stops the loop instead of dereferencing an
    // error.
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.path << " " << c.type;
  }
}

TEST(IsMounted, LogsTheMountPointAsTheTableWritesIt) {
  TempDir dir;
  // An uncleaned field shows which text is logged; its characters survive any log format.
  std::string mtab = dir.Write("mtab", "tmpfs /mnt//data/ tmpfs rw 0 0\n");
  ::testing::internal::CaptureStderr();
  // The table's "/mnt//data/" is cleaned to match "/mnt/data", while the log line expected below
  // shows the field as the table wrote it.
  ndfs::Result<bool> r = IsMounted("/mnt/data", "tmpfs", mtab);
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(Contains(logged, "find mounted path: /mnt//data/")) << logged;
}

TEST(IsMounted, ReturnsOpenErrorForMissingTable) {
  ndfs::Result<bool> r = IsMounted("/mnt/data", "nfs", "/nonexistent/ndfs/mtab");
  ASSERT_FALSE(r.ok());
  // The error text carries the system's message for the failed open.
  EXPECT_TRUE(Contains(r.error().Text(), "No such file or directory")) << r.error().Text();
}

TEST(IsMounted, StopsQuietlyAtALineLongerThanTheBuffer) {
  TempDir dir;
  const std::string before = "tmpfs /mnt/before tmpfs rw 0 0\n";
  const std::string after = "tmpfs /mnt/after tmpfs rw 0 0\n";
  // 65535 bytes and a line feed still fit; one byte more does not.
  std::string fits = "x /mnt/fits tmpfs rw 0 0 " + std::string(65535 - 25, 'o') + "\n";
  // The prefix "x /mnt/fits tmpfs rw 0 0 " is 25 bytes, so 25 + 65510 fill bytes + the line feed
  // make 65536; the long line below has one fill byte more, 65537 in all.
  ASSERT_EQ(fits.size(), 65536u);
  std::string tooLong = "x /mnt/long tmpfs rw 0 0 " + std::string(65536 - 25, 'o') + "\n";

  std::string ok = dir.Write("fits", before + fits + after);
  EXPECT_TRUE(IsMounted("/mnt/fits", "tmpfs", ok).value());
  EXPECT_TRUE(IsMounted("/mnt/after", "tmpfs", ok).value());

  std::string bad = dir.Write("long", before + tooLong + after);
  // Lines before the long one are still found.
  EXPECT_TRUE(IsMounted("/mnt/before", "tmpfs", bad).value());
  // The scan ends at the long line without an error, so neither that line nor any line after it is
  // found and the result is still ok with false.
  ndfs::Result<bool> r = IsMounted("/mnt/after", "tmpfs", bad);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(IsMounted("/mnt/long", "tmpfs", bad).value());
}

// Cases run in order: the second repeats the first, so the path already exists; a trailing slash
// is kept in the log as given.
TEST(CreateDirIfNotExist, CreatesMissingPathsAndAcceptsExistingOnes) {
  TempDir dir;
  std::string file = dir.Write("regular", "x");
  struct Case {
    std::string path;
    std::string wantLog;
  } cases[] = {
      {dir.Path() + "/a/b/c", "Directory " + dir.Path() + "/a/b/c created."},
      {dir.Path() + "/a/b/c", "Directory " + dir.Path() + "/a/b/c already exists."},
      {file, "Directory " + file + " already exists."},
      // The status query fails with "not a directory", which counts as existing.
      {file + "/sub", "Directory " + file + "/sub already exists."},
      {dir.Path() + "/trailing/", "Directory " + dir.Path() + "/trailing/ created."},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    ndfs::Error err = CreateDirIfNotExist(c.path);
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(err) << c.path << ": " << err.Text();
    EXPECT_TRUE(Contains(logged, c.wantLog)) << logged;
  }
  struct stat st;
  ASSERT_EQ(::stat((dir.Path() + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // umask can only be read by setting it, so the old mask is put back at once. With a mask of 022,
  // 0755 & ~022 gives 0755.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask) << "created with 0755 under the process umask";
}

TEST(CreateDirIfNotExist, RefusesAPathAnotherUserCouldRedirect) {
  TempDir dir;
  const std::string open = dir.Path() + "/open";
  std::filesystem::create_directory(open);
  // chmod sets 0777 explicitly, since create_directory applies the umask.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ::testing::internal::CaptureStderr();
  ndfs::Error err = CreateDirIfNotExist(open + "/mnt");
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.Text(), "\"" + open + "/mnt\" is not a trusted path: \"" + open +
                            "\" can be written by other users");
  EXPECT_FALSE(std::filesystem::exists(open + "/mnt"));
  // A refused path logs no "Directory" line and leaves nothing behind.
  EXPECT_FALSE(Contains(logged, "Directory")) << logged;
}

TEST(CreateDirIfNotExist, ConcurrentCreationsOfTheSamePathAllSucceed) {
  TempDir dir;
  std::string path = dir.Path() + "/x/y/z";
  // errs is sized before any thread starts, so each thread's reference to its own element stays
  // valid while the threads write.
  std::vector<ndfs::Error> errs(8);
  std::vector<std::thread> threads;
  // All eight threads make the same path at once; every one must report success, even those that
  // lose the race to create it.
  for (auto& err : errs) threads.emplace_back([&err, &path] { err = CreateDirIfNotExist(path); });
  for (auto& t : threads) t.join();
  for (const auto& err : errs) EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(CreateDirIfNotExist, ReturnsCreationErrorWithoutLogging) {
  // Root ignores permission bits; /proc refuses new directories whoever asks.
  std::string blocked = "/proc/ndfs-no-such-dir/x";
  ::testing::internal::CaptureStderr();
  ndfs::Error err = CreateDirIfNotExist(blocked);
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  // The error names the directory that could not be made, not just the full requested path.
  EXPECT_TRUE(Contains(err.Text(), "/proc/ndfs-no-such-dir")) << err.Text();
  EXPECT_FALSE(Contains(logged, "Directory")) << logged;
}

}  // namespace
}  // namespace ndfs::file
