/*
 * Tests QuoteRedisConfValue and SetRequirePass, the function that sets the requirepass directive
 * in a Redis configuration file. A fixture gives each test a fresh temporary directory and lists
 * its unexpected entries, so a temporary file left behind by a rewrite would show. The checks
 * cover creating a missing file, replacing earlier directives while keeping look-alikes, capping
 * the file mode, keeping the owner, editing through a symlink, and failing without side effects.
 */
#include "drivers/juicefs/metadata_drivers/redis_conf.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "drivers/juicefs/host_sandbox.h"

namespace ndfs::drivers::juicefs::metadata {
namespace {

namespace fs = std::filesystem;
using ndfs::testing::ReadFileText;
using ndfs::testing::WriteFileText;

// Every value is wrapped in double quotes, even an empty one. Quote and backslash are escaped, and
// \n, \r and \t use short escapes. Other control bytes and DEL become \xNN, while UTF-8 bytes and
// single quotes pass unchanged.
TEST(QuoteRedisConfValue, EscapesWhatRedisWouldOtherwiseSplitOrEndOn) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a b#c", R"("a b#c")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
      {std::string("nul\0bell\x07" "del\x7f", 13), R"("nul\x00bell\x07del\x7f")"},
      {"caf\xc3\xa9 'single'", "\"caf\xc3\xa9 'single'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteRedisConfValue(c.value), c.want) << c.value;
}

class RedisConfFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/redis_conf_XXXXXX";
    // mkdtemp fills the local buffer, and dir_ copies it before the buffer goes out of scope.
    dir_ = mkdtemp(dir);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The directory's entries other than `keep`: a leftover temporary file shows here.
  std::vector<std::string> others(const std::vector<std::string>& keep) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(RedisConfFile, MissingFileIsCreatedReadableByRootAndTheRedisGroupOnly) {
  std::string path = dir_ + "/redis.conf";
  // SetRequirePass returns an error object that is false on success.
  ASSERT_FALSE(SetRequirePass(path, "pw one"));
  EXPECT_EQ(ReadFileText(path), "requirepass \"pw one\"\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  struct group* redis = getgrnam("redis");
  // The group is the redis group where one exists, otherwise gid 0.
  EXPECT_EQ(st.st_gid, redis ? redis->gr_gid : 0u);
  EXPECT_EQ(others({"redis.conf"}), std::vector<std::string>{});
}

TEST_F(RedisConfFile, EarlierDirectivesAreReplacedAndOwnerKept) {
  std::string path = dir_ + "/redis.conf";
  WriteFileText(path,
                "port 6379\n"
                "# requirepass foobared\n"
                "requirepass old-by-hand\n"
                "  RequirePass \"old-by-an-earlier-start\"\n"
                "requirepassword not-a-directive\n"
                "bind 127.0.0.1");  // no line feed at the end
  ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // The second call replaces the first call's line, so exactly one requirepass remains. It is
  // appended after a line feed is added to the unterminated last line. The indented, mixed-case
  // "RequirePass" line is removed, while the commented line and "requirepassword" are kept.
  ASSERT_FALSE(SetRequirePass(path, "first"));
  ASSERT_FALSE(SetRequirePass(path, "second\"#"));
  EXPECT_EQ(ReadFileText(path),
            "port 6379\n"
            "# requirepass foobared\n"
            "requirepassword not-a-directive\n"
            "bind 127.0.0.1\n"
            "requirepass \"second\\\"#\"\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(others({"redis.conf"}), std::vector<std::string>{});
}

// Once it holds the password, the file is for its owner and group only: a wider mode is
// cut to 0640, a narrower one kept.
TEST_F(RedisConfFile, ModeIsCappedAtOwnerWriteAndGroupRead) {
  const std::string path = dir_ + "/redis.conf";
  // The result equals before & 0640. For example, 0604 becomes 0600 and 0755 becomes 0640, while
  // 0400 and 0440 stay as they are.
  const std::pair<mode_t, mode_t> cases[] = {
      {0644, 0640}, {0666, 0640}, {0604, 0600}, {0755, 0640},
      {0640, 0640}, {0600, 0600}, {0400, 0400}, {0440, 0440},
  };
  for (const auto& [before, after] : cases) {
    WriteFileText(path, "port 6379\n");
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(path.c_str(), before), 0);
    ASSERT_FALSE(SetRequirePass(path, "pw"));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, after) << std::oct << before;
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

TEST_F(RedisConfFile, ALinkStaysALinkAndItsTargetIsEdited) {
  fs::create_directory(dir_ + "/redis");
  WriteFileText(dir_ + "/redis/redis.conf", "port 6379\n");
  // The link target is relative, resolved against the link's own directory.
  fs::create_symlink("redis/redis.conf", dir_ + "/redis.conf");
  ASSERT_FALSE(SetRequirePass(dir_ + "/redis.conf", "pw"));
  // The edit lands in the target; the link is not replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(dir_ + "/redis.conf"));
  EXPECT_EQ(ReadFileText(dir_ + "/redis/redis.conf"), "port 6379\nrequirepass \"pw\"\n");
}

TEST_F(RedisConfFile, UnwritableDirectoryFailsAndCreatesNothing) {
  std::string path = dir_ + "/missing-dir/redis.conf";
  auto err = SetRequirePass(path, "pw");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("missing-dir"), std::string::npos) << err.Text();
  // Nothing at all may be created in the fixture directory, not even a temporary file.
  EXPECT_EQ(others({}), std::vector<std::string>{});
}

}  // namespace
}  // namespace ndfs::drivers::juicefs::metadata
