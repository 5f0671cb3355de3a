#include "utils/log/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/log/log_test_support.h"

namespace ndfs::log {
namespace {

using std::chrono::system_clock;
using testing::ReadFile;
using testing::ReadLink;
using testing::ScopedCwd;
using testing::ScopedZone;
using testing::TempDir;

// 2026-12-14 23:59:59 UTC and 2026-12-15 00:00:01 UTC.
const system_clock::time_point kBeforeMidnightUtc = system_clock::from_time_t(1797292799);
const system_clock::time_point kAfterMidnightUtc = system_clock::from_time_t(1797292801);

// A writer for `logPath` whose clock reads `*now`.
std::unique_ptr<RotatingWriter> makeWriter(const std::string& logPath,
                                           std::shared_ptr<system_clock::time_point> now) {
  RotationOptions options;
  options.pattern = logPath + ".%Y%m%d";
  options.linkName = logPath;
  options.clock = [now] { return *now; };
  ndfs::Result<std::unique_ptr<RotatingWriter>> writer = RotatingWriter::Create(std::move(options));
  EXPECT_TRUE(writer.ok()) << writer.error().Text();
  return writer.ok() ? std::move(writer).value() : nullptr;
}

void setModified(const std::string& path, system_clock::time_point when) {
  std::ofstream(path) << "old\n";
  timeval times[2];
  times[0].tv_sec = times[1].tv_sec = system_clock::to_time_t(when);
  times[0].tv_usec = times[1].tv_usec = 0;
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// Waits with a generous bound for the background purge to remove `path`.
bool eventuallyGone(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (!testing::Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RotationPatternTest, AcceptsKnownDirectivesOnly) {
  struct Case {
    std::string pattern;
    bool valid;
  };
  std::vector<Case> cases = {
      {"/var/log/ndfs.log.%Y%m%d", true},
      {"ndfs.log.%Y%m%d", true},
      {"/var/log/100%%/ndfs.log.%Y%m%d", true},
      {"/var/log/%q/ndfs.log.%Y%m%d", false},
      {"/var/log/ndfs%.log.%Y%m%d", false},
      {"/var/log/ndfs.log.%Y%m%d%", false},
      {"/var/log/ndfs.log.%Ey", false},
  };
  for (const Case& c : cases) {
    ndfs::Error err = ValidatePattern(c.pattern);
    EXPECT_EQ(!err, c.valid) << c.pattern;
    if (err) {
      EXPECT_NE(err.Text().find(c.pattern), std::string::npos) << err.Text();
    }
  }
}

TEST(RotationPatternTest, GlobReplacesDirectivesAndEscapesLiterals) {
  struct Case {
    std::string pattern;
    std::string want;
  };
  std::vector<Case> cases = {
      {"/var/log/ndfs.log.%Y%m%d", "/var/log/ndfs.log.*"},
      {"ndfs.log.%Y-%m-%d", "ndfs.log.*-*-*"},
      {"/logs/a[1]*?.log.%Y", "/logs/a\\[1]\\*\\?.log.*"},
      {"/logs/100%%.log.%d", "/logs/100%.log.*"},
  };
  for (const Case& c : cases) EXPECT_EQ(PatternGlob(c.pattern), c.want) << c.pattern;
}

TEST(RotatingWriterTest, NameTakesTheUtcDayFormattedInLocalTime) {
  struct Case {
    const char* zone;
    system_clock::time_point now;
    std::string want;
  };
  std::vector<Case> cases = {
      {"UTC", kBeforeMidnightUtc, "/d/ndfs.log.20261214"},
      {"UTC", kAfterMidnightUtc, "/d/ndfs.log.20261215"},
      // 07:59:59 and 08:00:01 local: the switch comes at 08:00 and the dates are the UTC dates.
      {"Asia/Shanghai", kBeforeMidnightUtc, "/d/ndfs.log.20261214"},
      {"Asia/Shanghai", kAfterMidnightUtc, "/d/ndfs.log.20261215"},
      // West of UTC the day starts at 19:00 local of the day before.
      {"America/New_York", kAfterMidnightUtc, "/d/ndfs.log.20261214"},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    auto now = std::make_shared<system_clock::time_point>(c.now);
    EXPECT_EQ(makeWriter("/d/ndfs.log", now)->NameAt(c.now), c.want) << c.zone;
  }
}

TEST(RotatingWriterTest, SwitchesFilesWhenTheUtcDayChanges) {
  for (const char* zoneName : {"UTC", "Asia/Shanghai"}) {
    ScopedZone zone(zoneName);
    TempDir dir;
    std::string logPath = dir / "ndfs.log";
    auto now = std::make_shared<system_clock::time_point>(kBeforeMidnightUtc);
    auto writer = makeWriter(logPath, now);

    ASSERT_FALSE(writer->Write("first\n"));
    *now = kAfterMidnightUtc;
    ASSERT_FALSE(writer->Write("second\n"));
    ASSERT_FALSE(writer->Write("third\n"));

    EXPECT_EQ(ReadFile(logPath + ".20261214"), "first\n") << zoneName;
    EXPECT_EQ(ReadFile(logPath + ".20261215"), "second\nthird\n") << zoneName;
    EXPECT_EQ(ReadLink(logPath), logPath + ".20261215") << zoneName;
    EXPECT_EQ(ReadFile(logPath), "second\nthird\n") << zoneName;
    EXPECT_FALSE(testing::Exists(logPath + ".20261215_lock"));
    EXPECT_FALSE(testing::Exists(logPath + ".20261215_symlink"));
  }
}

TEST(RotatingWriterTest, RestartOnTheSameDayAppendsAndRecreatesTheLink) {
  ScopedZone zone("UTC");
  TempDir dir;
  std::string logPath = dir / "ndfs.log";
  auto now = std::make_shared<system_clock::time_point>(kBeforeMidnightUtc);
  ASSERT_FALSE(makeWriter(logPath, now)->Write("before restart\n"));
  std::filesystem::remove(logPath);
  std::ofstream(logPath) << "a stray regular file\n";

  ASSERT_FALSE(makeWriter(logPath, now)->Write("after restart\n"));
  EXPECT_EQ(ReadFile(logPath + ".20261214"), "before restart\nafter restart\n");
  EXPECT_EQ(ReadLink(logPath), logPath + ".20261214");
}

TEST(RotatingWriterTest, LinkLeadsToTheFileForEveryFormOfLogPath) {
  ScopedZone zone("UTC");
  struct Case {
    std::string logPath;  // relative to the working directory
    std::string wantTarget;
  };
  std::vector<Case> cases = {
      {"ndfs.log", "ndfs.log.20261214"},
      // A relative path with a directory: the link lives in that directory, so its target
      // is the bare name (the name as formed would point one directory too deep).
      {"logs/ndfs.log", "ndfs.log.20261214"},
      {"logs/../logs//ndfs.log", "ndfs.log.20261214"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    std::filesystem::create_directories("logs");
    auto now = std::make_shared<system_clock::time_point>(kBeforeMidnightUtc);
    ASSERT_FALSE(makeWriter(c.logPath, now)->Write("line\n")) << c.logPath;
    EXPECT_EQ(ReadLink(c.logPath), c.wantTarget) << c.logPath;
    EXPECT_EQ(ReadFile(c.logPath), "line\n") << c.logPath;
  }

  TempDir dir;
  std::string absolute = dir / "ndfs.log";
  auto now = std::make_shared<system_clock::time_point>(kBeforeMidnightUtc);
  ASSERT_FALSE(makeWriter(absolute, now)->Write("line\n"));
  EXPECT_EQ(ReadLink(absolute), absolute + ".20261214");
}

TEST(RotatingWriterTest, FirstWritePurgesFilesOlderThanThirtyDays) {
  ScopedZone zone("UTC");
  TempDir dir;
  // Glob characters in the directory name must match only themselves.
  std::filesystem::create_directory(dir / "logs[1]");
  std::string logPath = dir / "logs[1]/ndfs.log";
  auto now = std::make_shared<system_clock::time_point>(kBeforeMidnightUtc);
  auto old = kBeforeMidnightUtc - std::chrono::hours(24 * 31);
  auto young = kBeforeMidnightUtc - std::chrono::hours(24 * 29);

  std::vector<std::string> purged = {logPath + ".20261101", logPath + ".anything"};
  for (const std::string& path : purged) setModified(path, old);
  std::vector<std::string> kept = {logPath + ".20261101_lock", logPath + ".20261101_symlink",
                                   dir / "other.log.20261101"};
  for (const std::string& path : kept) setModified(path, old);
  setModified(logPath + ".20261201", young);
  kept.push_back(logPath + ".20261201");
  // A dangling link cannot be inspected through to its target and stays.
  std::filesystem::create_symlink(dir / "missing", logPath + ".dangling");
  kept.push_back(logPath + ".dangling");

  ASSERT_FALSE(makeWriter(logPath, now)->Write("line\n"));
  for (const std::string& path : purged) EXPECT_TRUE(eventuallyGone(path)) << path;
  for (const std::string& path : kept) EXPECT_TRUE(testing::Exists(path)) << path;
  EXPECT_EQ(ReadFile(logPath + ".20261214"), "line\n");
}

TEST(RotatingWriterTest, FailedOpenLosesTheLineAndTheNextWriteRetries) {
  ScopedZone zone("UTC");
  TempDir dir;
  std::string logPath = dir / "ndfs.log";
  auto now = std::make_shared<system_clock::time_point>(kBeforeMidnightUtc);
  auto writer = makeWriter(logPath, now);
  ASSERT_FALSE(writer->Write("day one\n"));

  // The next day's name is taken by a directory, so the file cannot be opened.
  *now = kAfterMidnightUtc;
  std::filesystem::create_directory(logPath + ".20261215");
  ndfs::Error err = writer->Write("lost\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(logPath + ".20261215"), std::string::npos) << err.Text();
  EXPECT_EQ(ReadLink(logPath), logPath + ".20261214");

  std::filesystem::remove(logPath + ".20261215");
  ASSERT_FALSE(writer->Write("day two\n"));
  EXPECT_EQ(ReadFile(logPath + ".20261214"), "day one\n");
  EXPECT_EQ(ReadFile(logPath + ".20261215"), "day two\n");
  EXPECT_EQ(ReadLink(logPath), logPath + ".20261215");
}

TEST(RotatingWriterTest, RotationFailuresAreReportedAndLoggingContinues) {
  ScopedZone zone("UTC");
  struct Case {
    std::string name;
    std::function<void(const std::string& logPath)> prepare;
    std::string wantReason;
    bool lockRemains;
  };
  std::vector<Case> cases = {
      {"lock file already exists",
       [](const std::string& logPath) { std::ofstream(logPath + ".20261214_lock") << ""; },
       "failed to rotate: failed to create lock file", true},
      {"link path is a directory",
       [](const std::string& logPath) { std::filesystem::create_directories(logPath + "/x"); },
       "failed to rotate: failed to move link onto", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string logPath = dir / "ndfs.log";
    std::string stale = logPath + ".20261201";
    setModified(stale, kBeforeMidnightUtc - std::chrono::hours(24 * 40));
    c.prepare(logPath);
    auto now = std::make_shared<system_clock::time_point>(kBeforeMidnightUtc);

    ::testing::internal::CaptureStderr();
    ndfs::Error err = makeWriter(logPath, now)->Write("line\n");
    std::string stderrText = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(stderrText.rfind(c.wantReason, 0), 0u) << c.name << ": " << stderrText;
    EXPECT_EQ(stderrText.back(), '\n') << c.name;
    EXPECT_EQ(ReadFile(logPath + ".20261214"), "line\n") << c.name;
    EXPECT_TRUE(testing::Exists(stale)) << c.name << ": no purge after a failed rotation";
    EXPECT_EQ(testing::Exists(logPath + ".20261214_lock"), c.lockRemains) << c.name;
    EXPECT_FALSE(testing::Exists(logPath + ".20261214_symlink")) << c.name;
  }
}

// The id of a process that has ended (and been waited for), so nothing runs under it.
int goneProcessId() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(RotatingWriterTest, RemovesLeftoversOfAnEndedProcessSoTheLinkIsMade) {
  ScopedZone zone("UTC");
  const int gone = goneProcessId();
  struct Case {
    std::string name;
    std::string lockText;              // "" : no lock file
    system_clock::duration lockAge;    // before the writer's clock
    bool symlinkLeft;                  // a "_symlink" file is there too
    std::vector<std::string> removed;  // suffixes of the removed names, in order
  };
  const std::vector<Case> cases = {
      {"owner gone", std::to_string(gone) + "\n", {}, false, {"_lock"}},
      {"owner id is ours (an earlier process with the same id)",
       std::to_string(::getpid()) + "\n", {}, false, {"_lock"}},
      {"empty and old", "", std::chrono::hours(1), false, {"_lock"}},
      {"owner gone, link left too", std::to_string(gone), {}, true, {"_lock", "_symlink"}},
      {"link left alone", "-", {}, true, {"_symlink"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string logPath = dir / "ndfs.log";
    std::string base = logPath + ".20261214";
    auto now = std::make_shared<system_clock::time_point>(kBeforeMidnightUtc);
    if (c.lockText != "-") {
      std::ofstream(base + "_lock") << c.lockText;
      timeval times[2];
      times[0].tv_sec = times[1].tv_sec = system_clock::to_time_t(*now - c.lockAge);
      times[0].tv_usec = times[1].tv_usec = 0;
      ASSERT_EQ(utimes((base + "_lock").c_str(), times), 0);
    }
    if (c.symlinkLeft) std::filesystem::create_symlink("elsewhere", base + "_symlink");

    auto writer = makeWriter(logPath, now);
    std::vector<std::string> want;
    for (const std::string& suffix : c.removed) {
      want.push_back(suffix == "_lock" ? "removed leftover log lock file " + base + "_lock: "
                                       : "removed leftover log link " + base + "_symlink");
    }
    const std::vector<std::string> removed = writer->RemoveLeftovers();
    ASSERT_EQ(removed.size(), want.size()) << c.name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(removed[i].rfind(want[i], 0), 0u) << c.name << ": " << removed[i];
    }
    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(writer->Write("line\n")) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(ReadLink(logPath), base) << c.name;
    EXPECT_FALSE(testing::Exists(base + "_lock")) << c.name;
    EXPECT_FALSE(testing::Exists(base + "_symlink")) << c.name;
  }
}

TEST(RotatingWriterTest, KeepsALockThatMayStillBeHeld) {
  ScopedZone zone("UTC");
  struct Case {
    std::string name;
    std::string text;
    system_clock::duration age;
  } cases[] = {
      {"owner alive", "1\n", std::chrono::hours(48)},
      {"empty but fresh (its owner may be about to write its id)", "", std::chrono::seconds(1)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string logPath = dir / "ndfs.log";
    std::string lockName = logPath + ".20261214_lock";
    auto now = std::make_shared<system_clock::time_point>(kBeforeMidnightUtc);
    std::ofstream(lockName) << c.text;
    timeval times[2];
    times[0].tv_sec = times[1].tv_sec = system_clock::to_time_t(*now - c.age);
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(utimes(lockName.c_str(), times), 0);
    std::filesystem::create_symlink("x", logPath + ".20261214_symlink");
    EXPECT_EQ(makeWriter(logPath, now)->RemoveLeftovers(), std::vector<std::string>{}) << c.name;
    EXPECT_TRUE(testing::Exists(lockName)) << c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(logPath + ".20261214_symlink")) << c.name;
  }
}

}  // namespace
}  // namespace ndfs::log
