/*
 * Tests ReplaceFileAt, which fills a new file through a callback and puts it under a target name
 * in a directory given by descriptor, and ScratchFileAt, which opens a file with no name in that
 * directory; GzipCopy is run through both. The fixture makes a temporary directory and keeps an
 * O_PATH descriptor to it for the *At calls. replace() writes given text and then returns a chosen
 * error, so a test can fail the callback after data is written. entries() lists sorted names to
 * show which files remain.
 */
#include "utils/file/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "utils/file/gzip_copy.h"
#include "utils/os/io.h"

namespace ndfs::file {
namespace {

namespace fs = std::filesystem;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ndfs-replace-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // O_PATH gives a descriptor that only anchors the directory for *at calls; it cannot read the
    // directory.
    fd_ = ndfs::os::UniqueFd(::open(tmpl, O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd_.Valid());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  ndfs::Error replace(const std::string& name, const std::string& text, ndfs::Error fail = {}) {
    // The callback gets the new file's descriptor; a write error is returned first, otherwise
    // fail, which is empty and so counts as success by default.
    return ReplaceFileAt(fd_.Get(), dir_, name, [&](int fd) {
      if (ndfs::Error err = ndfs::os::WriteAll(fd, text, "write")) return err;
      return fail;
    });
  }

  std::string dir_;
  ndfs::os::UniqueFd fd_;
};

TEST_F(ReplaceFileTest, PutsA0600FileInPlaceAndIgnoresAPlantedTemporaryName) {
  std::ofstream(dir_ + "/victim") << "root only";
  // A link planted at the name "meta.json.tmp" pointing at another file: after the call the
  // victim's text and the link itself must be unchanged.
  fs::create_symlink(dir_ + "/victim", dir_ + "/meta.json.tmp");
  std::ofstream(dir_ + "/meta.json") << "old";
  ::umask(022);
  ASSERT_FALSE(replace("meta.json", "new content"));
  EXPECT_EQ(readText(dir_ + "/meta.json"), "new content");
  EXPECT_EQ(readText(dir_ + "/victim"), "root only");
  struct stat st {};
  // lstat reports the entry itself, so a link left at meta.json would not pass as a regular file.
  ASSERT_EQ(::lstat((dir_ + "/meta.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the three entries made by the test remain, so no temporary file is left behind.
  EXPECT_EQ(entries(), (std::vector<std::string>{"meta.json", "meta.json.tmp", "victim"}));
}

TEST_F(ReplaceFileTest, AFailureLeavesTheTargetAsItWasAndNoNewFile) {
  std::ofstream(dir_ + "/meta.json") << "old";
  fs::create_directory(dir_ + "/a-dir");
  // The callback's error comes back unchanged and the target keeps its old text.
  EXPECT_EQ(replace("meta.json", "half", ndfs::NewError("dump failed")).Text(), "dump failed");
  EXPECT_EQ(readText(dir_ + "/meta.json"), "old");
  ndfs::Error err = replace("a-dir", "x");
  // Putting a file over a directory fails at the rename step with "Is a directory", and the
  // message quotes the full target path.
  EXPECT_EQ(err.Text(), "rename \"" + dir_ + "/a-dir\": Is a directory");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a-dir", "meta.json"}));
}

TEST_F(ReplaceFileTest, ScratchFileHasNoName) {
  auto scratch = ScratchFileAt(fd_.Get(), dir_);
  ASSERT_TRUE(scratch.ok()) << scratch.error().Text();
  // The directory is still empty after the scratch file is opened.
  EXPECT_TRUE(entries().empty());
  ASSERT_FALSE(ndfs::os::WriteAll(scratch->Get(), "data", "write"));
  // Writing left the offset at the end, so it is moved back to the start before reading.
  ASSERT_EQ(::lseek(scratch->Get(), 0, SEEK_SET), 0);
  EXPECT_EQ(ndfs::os::ReadAll(scratch->Get(), "read").value(), "data");
}

TEST_F(ReplaceFileTest, GzipCopyWritesWhatGzipReadsBack) {
  std::string text;
  // 40000 lines with numbers spread by i * 7919 % 100003 give input long and varied enough that
  // the size check below means real compression.
  for (int i = 0; i < 40000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
  auto in = ScratchFileAt(fd_.Get(), dir_);
  ASSERT_TRUE(in.ok());
  ASSERT_FALSE(ndfs::os::WriteAll(in->Get(), text, "write"));
  // Rewound so GzipCopy reads the input from its first byte.
  ASSERT_EQ(::lseek(in->Get(), 0, SEEK_SET), 0);
  ASSERT_FALSE(ReplaceFileAt(fd_.Get(), dir_, "x.gz", [&](int out) {
    return GzipCopy(in->Get(), out);
  }));
  EXPECT_LT(fs::file_size(dir_ + "/x.gz"), text.size());
  // The system gzip decodes the result, checking the output is standard gzip format; the test
  // needs gzip on the PATH.
  const std::string command = "gzip -dc " + dir_ + "/x.gz > " + dir_ + "/x.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readText(dir_ + "/x.txt"), text);
}

}  // namespace
}  // namespace ndfs::file
