/*
 * Tests LogError, which writes one WARNING line for each non-empty error among its arguments and
 * skips other values. Each line holds the error's text, then kUnhandledMessage, then a function
 * and its file:line for each stack frame, all joined by " | ". The fixture points logging at a
 * fresh file through InitLog and reads the file back. parts splits an entry at the separator. The
 * noinline helpers give known frames: one records the line of its LogError call, the other
 * recurses to build a stack deeper than the frame cap.
 */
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
#include "utils/strings/escape.h"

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

// noinline keeps this function as a frame of its own, so its name appears in the trace. *line
// receives the line number of the LogError call.
[[gnu::noinline]] void reportMixedArguments(int* line) {
  *line = __LINE__ + 1;
  LogError(42, "not an error", ndfs::Error(), NewError("boom"), 3.5);
}

// Each level adds one noinline frame, so a depth of 60 produces more frames than the report keeps.
[[gnu::noinline]] void reportFromDepth(int depth) {
  if (depth > 0) {
    reportFromDepth(depth - 1);
    return;
  }
  LogError(NewError("deep"));
}

// The parts of the one line of an entry: its message's lines, joined with " | ".
std::vector<std::string> parts(const std::string& line) {
  std::vector<std::string> out;
  // A line with no separator gives a single part; otherwise at moves past the three-character " |
  // ".
  for (std::size_t at = 0;;) {
    const std::size_t bar = line.find(" | ", at);
    out.push_back(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) return out;
    at = bar + 3;
  }
}

TEST_F(LogErrorTest, WritesOneWarningLineWithTheTextAndTheStackFromLogErrorOutward) {
  int line = 0;
  reportMixedArguments(&line);
  std::string text = logged();
  std::vector<std::string> lines = splitLines(text);

  ASSERT_EQ(lines.size(), 1u) << text;
  // The first 19 characters come before the level, so " WARNING " occupies columns 19 to 27 and
  // the message starts at 28.
  ASSERT_EQ(lines[0].substr(19, 9), " WARNING ") << text;
  std::vector<std::string> message = parts(lines[0].substr(28));
  ASSERT_GE(message.size(), 6u) << text;
  // Only the Error that is set is reported. The int, the C string, the empty Error and the double
  // produce nothing.
  EXPECT_EQ(message[0], "boom") << text;
  EXPECT_EQ(message[1], kUnhandledMessage);
  // The frames run outward: LogError itself, its header's location, then the caller and the
  // caller's file:line recorded in line.
  EXPECT_NE(message[2].find("ndfs::debug::LogError<"), std::string::npos) << message[2];
  EXPECT_NE(message[3].find("utils/debug/log_error.h:"), std::string::npos) << message[3];
  EXPECT_NE(message[4].find("reportMixedArguments(int*)"), std::string::npos) << message[4];
  EXPECT_EQ(message[5], std::string(__FILE__) + ":" + std::to_string(line));
}

TEST_F(LogErrorTest, WritesOneEntryPerErrorAndNothingForOtherValues) {
  LogError(NewError("first"), ndfs::Error(), NewError("second"));
  LogError(1, std::string("text"), ndfs::Error());
  std::string text = logged();
  std::vector<std::string> warnings;
  for (const std::string& line : splitLines(text)) {
    if (line.find(" WARNING ") == 19) warnings.push_back(parts(line.substr(28))[0]);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"first", "second"})) << text;
}

TEST_F(LogErrorTest, ShowsAtMostThirtyTwoFrames) {
  reportFromDepth(60);
  const std::vector<std::string> lines = splitLines(logged());
  ASSERT_EQ(lines.size(), 1u);
  // The text, the fixed message, then a function and its file:line for each frame.
  EXPECT_EQ(parts(lines[0]).size(), 2u + 2u * kMaxReportFrames);
}

TEST_F(LogErrorTest, ChainedErrorIsShownWithItsFrameText) {
  ndfs::Error err = errors::Errorf({}, "unsupported file system type");
  LogError(err);
  std::string text = logged();
  // The expected prefix is built from OneLine of the error's text, so the error's frame text must
  // show up flattened onto the single log line.
  EXPECT_NE(text.find(" WARNING " + ndfs::strings::OneLine(err.Text()) + " | " +
                      kUnhandledMessage + " | "),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace ndfs::debug
