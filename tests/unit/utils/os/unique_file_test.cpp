#include "utils/os/unique_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "utils/os/scratch_dir.h"

namespace ndfs::os {
namespace {

namespace fs = std::filesystem;

class UniqueFileTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    dirFd_ = UniqueFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirFd_.Valid());
  }

  UniqueFd dirFd_;
};

TEST_F(UniqueFileTest, CreatesANewFileUnderARandomNameInTheOpenDirectory) {
  const mode_t old = ::umask(0);
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto file = CreateUniqueFile(dirFd_.Get(), dir_, ".hb.", ".tmp", 0640);
    ASSERT_TRUE(file) << file.error().Text();
    EXPECT_TRUE(std::regex_match(file->name, std::regex(R"(\.hb\.[0-9]+\.tmp)"))) << file->name;
    ASSERT_EQ(::write(file->fd.Get(), "x", 1), 1);
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ + "/" + file->name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 1);
    names.insert(file->name);
  }
  ::umask(old);
  EXPECT_EQ(names.size(), 20u);
}

// The directory is reached only through its descriptor: renaming it away and putting a
// link to another directory in its place does not move where files are made.
TEST_F(UniqueFileTest, WorksRelativeToTheDescriptorNotThePath) {
  const std::string elsewhere = dir_ + ".elsewhere";
  fs::create_directory(elsewhere);
  fs::rename(dir_, dir_ + ".moved");
  fs::create_directory_symlink(elsewhere, dir_);
  auto file = CreateUniqueFile(dirFd_.Get(), dir_, "p-", "", 0600);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_TRUE(fs::exists(dir_ + ".moved/" + file->name));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(dir_);
  fs::rename(dir_ + ".moved", dir_);
  fs::remove_all(elsewhere);
}

TEST_F(UniqueFileTest, NamesTheDirectoryAndTheNameWhenCreationFails) {
  const std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  UniqueFd notADirectory(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto made = CreateUniqueFile(notADirectory.Get(), file, "p-", ".tmp", 0600);
  ASSERT_FALSE(made);
  const std::string text = made.error().Text();
  EXPECT_TRUE(text.starts_with("open " + file + "/p-")) << text;
  EXPECT_TRUE(text.ends_with(".tmp: Not a directory")) << text;
}

}  // namespace
}  // namespace ndfs::os
