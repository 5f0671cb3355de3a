/*
 * Tests the POSIX helpers in utils/os: UniqueFd's ownership of a descriptor, WriteAll and
 * ReadFile, and MkdirAll. Each test works in a fresh mkdtemp directory that TearDown removes.
 * Error values are falsy on success, and their Text() is the caller's step, then ": ", then the
 * system's error text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "utils/os/dir.h"
#include "utils/os/fd.h"
#include "utils/os/io.h"

namespace ndfs::os {
namespace {

namespace fs = std::filesystem;

class OsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ndfs-os-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// F_GETFD fails on a descriptor that is not open, which is how the tests see whether UniqueFd
// closed it.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(OsTest, UniqueFdClosesOnceAndMovesOwnership) {
  // Moving leaves the source invalid and the descriptor open until the last owner leaves scope, so
  // it is closed exactly once. Release hands the number back without closing it, and Close returns
  // a falsy value both after a successful close and on an empty UniqueFd.
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int released = kept.Release();
  EXPECT_FALSE(kept.Valid());
  EXPECT_TRUE(isOpen(released));
  EXPECT_FALSE(UniqueFd(released).Close("x"));
  EXPECT_FALSE(isOpen(released));
  EXPECT_FALSE(UniqueFd().Close("nothing owned"));
}

TEST_F(OsTest, WriteAllThenReadFileRoundTripsLargeData) {
  const std::string path = dir_ + "/data";
  // One MiB of i * 7 truncated to char, so the data holds NUL bytes and a repeating pattern in
  // which a short or misplaced write would show as a mismatch.
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.Valid());
  EXPECT_FALSE(WriteAll(fd.Get(), data, "write " + path));
  EXPECT_FALSE(fd.Close(path));
  auto read = ReadFile(path);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(*read, data);
}

TEST_F(OsTest, FailuresNameTheStepAndTheReason) {
  UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(WriteAll(readOnly.Get(), "x", "write /dev/null").Text(),
            "write /dev/null: Bad file descriptor");
  // An empty write succeeds even on a read-only descriptor, since no write is attempted.
  EXPECT_FALSE(WriteAll(readOnly.Get(), "", "nothing to write"));
  EXPECT_EQ(ReadFile(dir_ + "/missing").error().Text(),
            "open " + dir_ + "/missing: No such file or directory");
  // open succeeds on a directory and the read fails, so the error names the read step.
  EXPECT_EQ(ReadFile(dir_).error().Text(), "read " + dir_ + ": Is a directory");
}

TEST_F(OsTest, MkdirAllMakesParentsAndAcceptsExistingDirectories) {
  // A doubled and a trailing slash must not stop MkdirAll, and a second call on existing
  // directories succeeds.
  const std::string deep = dir_ + "/a/b//c/";
  EXPECT_FALSE(MkdirAll(deep, 0750));
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  EXPECT_FALSE(MkdirAll(deep, 0750));  // already there
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
  // Masking out the group and other write bits makes the check hold under the usual 022 umask,
  // since 0750 has none of those bits set.
  EXPECT_EQ(st.st_mode & 0777 & ~0022, 0750 & ~0022);
}

TEST_F(OsTest, MkdirAllRefusesAFileInTheWay) {
  UniqueFd file(::open((dir_ + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // Whether the file is the target or a parent of it, the error names the file's own path.
  EXPECT_EQ(MkdirAll(dir_ + "/file", 0755).Text(), "mkdir " + dir_ + "/file: Not a directory");
  EXPECT_EQ(MkdirAll(dir_ + "/file/sub", 0755).Text(), "mkdir " + dir_ + "/file: Not a directory");
}

}  // namespace
}  // namespace ndfs::os
