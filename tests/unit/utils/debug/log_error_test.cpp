#include "utils/debug/log_error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utils/errors/err.h"
#include "utils/log/log.h"
#include "utils/log/rotating_writer.h"

namespace ndfs::debug {
namespace {

// Logs into a fresh directory and reads back what was written.
class LogErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "ndfs-debug-XXXXXX").string();
    dir_ = mkdtemp(templ.data());
    logPath_ = dir_ + "/ndfs.log";
    ASSERT_FALSE(log::InitLog(logPath_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string logged() const {
    std::ifstream in(logPath_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::string dir_;
  std::string logPath_;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

[[gnu::noinline]] void reportMixedArguments(int* line) {
  *line = __LINE__ + 1;
  LogError(42, "not an error", ndfs::Error(), NewError("boom"), 3.5);
}

[[gnu::noinline]] void reportFromDepth(int depth) {
  if (depth > 0) {
    reportFromDepth(depth - 1);
    return;
  }
  LogError(NewError("deep"));
}

TEST_F(LogErrorTest, WritesOneWarningWithTheTextAndTheStackFromLogErrorOutward) {
  int line = 0;
  reportMixedArguments(&line);
  std::string text = logged();
  std::vector<std::string> lines = splitLines(text);

  ASSERT_GE(lines.size(), 6u) << text;
  EXPECT_EQ(lines[0].substr(19), " WARNING boom") << text;
  EXPECT_EQ(lines[1], kUnhandledMessage);
  EXPECT_NE(lines[2].find("ndfs::debug::LogError<"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].rfind("\t", 0), 0u);
  EXPECT_NE(lines[3].find("utils/debug/log_error.h:"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("reportMixedArguments(int*)"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5], "\t" + std::string(__FILE__) + ":" + std::to_string(line));
  // The message ends with a line feed of its own, so the entry ends with an empty line.
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  EXPECT_EQ(text.find("WARNING", 28), std::string::npos) << "one entry only";
}

TEST_F(LogErrorTest, WritesOneEntryPerErrorAndNothingForOtherValues) {
  LogError(NewError("first"), ndfs::Error(), NewError("second"));
  LogError(1, std::string("text"), ndfs::Error());
  std::string text = logged();
  std::vector<std::string> warnings;
  for (const std::string& line : splitLines(text)) {
    if (line.find(" WARNING ") == 19) warnings.push_back(line.substr(28));
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"first", "second"})) << text;
}

TEST_F(LogErrorTest, ShowsAtMostThirtyTwoFrames) {
  reportFromDepth(60);
  int frames = 0;
  for (const std::string& line : splitLines(logged())) {
    if (!line.empty() && line[0] == '\t') ++frames;
  }
  EXPECT_EQ(frames, kMaxReportFrames);
}

TEST_F(LogErrorTest, ChainedErrorIsShownWithItsFrameText) {
  ndfs::Error err = errors::Errorf({}, "unsupported file system type");
  LogError(err);
  std::string text = logged();
  EXPECT_NE(text.find(" WARNING " + err.Text() + "\n" + kUnhandledMessage + "\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace ndfs::debug
