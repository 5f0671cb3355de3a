#include "utils/os/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "utils/os/scratch_dir.h"

namespace ndfs::os {
namespace {

namespace fs = std::filesystem;

class SecretFileTest : public ScratchDirTest {
 protected:
  std::string write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
};

TEST_F(SecretFileTest, ReadsAFileOnlyItsOwnerCanReach) {
  for (mode_t mode : {0600, 0400, 0700}) {
    const auto text = ReadSecretFile(write("key", "s3cret\n", mode), 64);
    ASSERT_TRUE(text) << std::oct << mode << ": " << text.error().Text();
    EXPECT_EQ(*text, "s3cret\n");
  }
}

// Any bit for group or others refuses the file: one who may write it chooses the secret
// as surely as one who may read it learns it.
TEST_F(SecretFileTest, RefusesEveryPermissionForGroupOrOthers) {
  for (mode_t mode : {0602, 0620, 0640, 0604, 0601, 0610, 0644}) {
    const auto text = ReadSecretFile(write("key", "s3cret", mode), 64);
    ASSERT_FALSE(text) << std::oct << mode;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    EXPECT_EQ(text.error().Text(), std::string("open to group or others (mode ") + octal +
                                       "): allow its owner only (chmod 600)");
  }
}

TEST_F(SecretFileTest, RefusesWhatIsNotAPlainFileOfItsOwn) {
  const std::string safe = write("safe", "s3cret", 0600);
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string want;
  } cases[] = {
      {"a link to a safe file",
       [&] {
         const std::string link = dir_ + "/link";
         fs::create_symlink(safe, link);
         return link;
       },
       "a symbolic link"},
      {"a dangling link",
       [&] {
         const std::string link = dir_ + "/dangling";
         fs::create_symlink(dir_ + "/nothing", link);
         return link;
       },
       "a symbolic link"},
      {"a directory", [&] { return dir_; }, "not a regular file"},
      // Opened without blocking: a FIFO with no writer must not hold the caller.
      {"a FIFO",
       [&] {
         const std::string fifo = dir_ + "/fifo";
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return fifo;
       },
       "not a regular file"},
      {"missing", [&] { return dir_ + "/missing"; }, "No such file or directory"},
      {"too large", [&] { return write("large", std::string(65, 'x'), 0600); },
       "larger than 64 bytes"},
  };
  for (const Case& c : cases) {
    const auto text = ReadSecretFile(c.make(), 64);
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().Text(), c.want) << c.name;
  }
}

TEST_F(SecretFileTest, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string path = write("foreign", "s3cret", 0600);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  const auto text = ReadSecretFile(path, 64);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "owned by uid 65534, not by the agent's user (uid 0)");
}

}  // namespace
}  // namespace ndfs::os
