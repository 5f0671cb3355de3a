/*
 * Exercises the process-wide logger end to end. Before InitLog, entries at info and above go to
 * standard error in the key=value text form. After InitLog they go in the agent form to a dated
 * file that the configured path links to. Tests that need a never-initialised logger run as death
 * tests in a child process. The rest initialise the logger in a temporary directory and read the
 * dated file back.
 */
#include "utils/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "utils/log/log_test_support.h"
#include "utils/log/rotating_writer.h"

namespace ndfs::log {
namespace {

using testing::ReadFile;
using testing::ReadLink;
using testing::ScopedCwd;
using testing::TempDir;

// The dated file that InitLog's writer uses now for `logPath`.
std::string todaysFile(const std::string& logPath) {
  RotationOptions options;
  // This suffix has to match the one InitLog uses, or every test that reads todaysFile opens a
  // file that does not exist.
  options.pattern = logPath + ".%Y%m%d";
  return RotatingWriter::Create(options).value()->NameAt(std::chrono::system_clock::now());
}

// The logger is process-wide: what happens before InitLog is checked in a fresh process
// (gtest re-runs this test binary for each death test in the "threadsafe" style).
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Matches the agent form's date and time without pinning the current moment; it carries no anchors
// so it can sit inside larger patterns.
const char kAgentTime[] = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

TEST_F(LoggerTest, BeforeInitLogInfoAndAboveGoToStandardErrorInTextForm) {
  // Debug and trace entries are dropped before InitLog, while error and info entries come out in
  // call order. _Exit ends the child without running exit handlers, so nothing else can follow the
  // two lines.
  EXPECT_EXIT(
      {
        Errorf("starting nimbra-dfs...");
        Debugf("dropped before InitLog");
        Write(Level::Trace, "dropped as well");
        Infof("port {}", 8866);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^time=\"[^\"]+\" level=error msg=\"starting nimbra-dfs\\.\\.\\.\"\n"
      "time=\"[^\"]+\" level=info msg=\"port 8866\"\n$");
}

TEST_F(LoggerTest, FatalEntryIsWrittenThenTheProcessExitsWithOne) {
  EXPECT_EXIT(Fatalf("Error unmarshaling YAML: {}", "bad"), ::testing::ExitedWithCode(1),
              "^time=\"[^\"]+\" level=fatal msg=\"Error unmarshaling YAML: bad\"\n$");
}

TEST_F(LoggerTest, PanicEntryIsWrittenThenThrowsAbortWithTheMessage) {
  ::testing::internal::CaptureStderr();
  try {
    Write(Level::Panic, "impossible state");
    ADD_FAILURE() << "no exception";
  } catch (const ndfs::Abort& abort) {
    EXPECT_STREQ(abort.what(), "impossible state");
  }
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("impossible state"), std::string::npos);
}

TEST_F(LoggerTest, InitLogWritesDebugButNotTraceToTheLinkedDatedFile) {
  TempDir dir;
  std::string logPath = dir / "var/log/ndfs/ndfs.log";
  // A 022 mask removes no bit of 0640 or 0750, so the modes checked below are the ones the logger
  // itself asks for.
  const mode_t oldMask = umask(022);
  ASSERT_FALSE(InitLog(logPath));
  umask(oldMask);

  Debugf("a command path[{}] is registered", "/ping");
  Write(Level::Trace, "never written");
  Write(Level::Info, "received",
        {{"taskuuid", std::string("t1")}, {"callbackurl", std::string("http://m/cb?a=1&b=2")}});

  std::string file = todaysFile(logPath);
  EXPECT_EQ(ReadLink(logPath), file);
  std::string content = ReadFile(file);
  std::regex want(std::string("^") + kAgentTime +
                  " DEBUG a command path\\[/ping\\] is registered\n" + kAgentTime +
                  " INFO received \\{\"callbackurl\":\"http://m/cb\\?a=1\\\\u0026b=2\","
                  "\"taskuuid\":\"t1\"\\}\n$");
  EXPECT_TRUE(std::regex_match(content, want)) << content;
  // Lines carry task ids and callback URLs: the owner and its group only.
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  for (const char* made : {"var/log/ndfs", "var/log", "var"}) {
    ASSERT_EQ(stat((dir / made).c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
    EXPECT_EQ(info.st_mode & 07777, 0750u) << made;
  }
}

TEST_F(LoggerTest, PlainFileNamePutsTheFilesAndLinkInTheWorkingDirectory) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ASSERT_FALSE(InitLog("ndfs.log"));
  Infof("hello");

  std::string file = todaysFile("ndfs.log");
  EXPECT_EQ(ReadLink("ndfs.log"), file);
  // With a bare file name the link target has no slash, no directory is made, and the working
  // directory ends up holding exactly the link and the dated file.
  EXPECT_EQ(file.find('/'), std::string::npos);
  EXPECT_NE(ReadFile("ndfs.log").find(" INFO hello\n"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
    EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
  EXPECT_EQ(names.size(), 2u);
}

TEST_F(LoggerTest, InvalidPatternFailsInitLogAndLeavesOutputOnStandardError) {
  // A pattern the writer rejects makes InitLog return an error that names the full dated pattern.
  // Output then stays on standard error but switches to the agent form with debug enabled.
  EXPECT_EXIT(
      {
        bool named = [] {
          TempDir dir;
          ndfs::Error err = InitLog(dir / "100%q/ndfs.log");
          return err && err.Text().find(dir / "100%q/ndfs.log.%Y%m%d") != std::string::npos;
        }();
        Debugf("after a failed InitLog");
        std::_Exit(named ? 0 : 3);
      },
      ::testing::ExitedWithCode(0),
      std::string("^") + kAgentTime + " DEBUG after a failed InitLog\n$");
}

TEST_F(LoggerTest, InitLogFailsWhenTheDirectoryCannotBeMadeAndChangesNothing) {
  // When the directory cannot be made, the logger stays as it was before InitLog: debug is still
  // dropped and info still uses the text form.
  EXPECT_EXIT(
      {
        bool failed = [] {
          TempDir dir;
          std::ofstream(dir / "file") << "";
          ndfs::Error err = InitLog(dir / "file/logs/ndfs.log");
          return err && err.Text().find("Not a directory") != std::string::npos;
        }();
        Debugf("still dropped");
        Infof("still text form");
        std::_Exit(failed ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "^time=\"[^\"]+\" level=info msg=\"still text form\"\n$");
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStandardErrorAndTheEntryIsLost) {
  TempDir dir;
  std::string logPath = dir / "ndfs.log";
  ASSERT_FALSE(InitLog(logPath));
  // A directory at the dated name makes the open fail, so the entry is lost and a single report
  // line goes to standard error. Once the directory is removed, the next entry opens the file
  // again, so the open is retried on a later write.
  std::filesystem::create_directory(todaysFile(logPath));

  ::testing::internal::CaptureStderr();
  Infof("lost entry");
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stderrText, "Failed to write to log, failed to open log file " + todaysFile(logPath) +
                            ": Is a directory\n");

  std::filesystem::remove(todaysFile(logPath));
  Infof("next entry");
  EXPECT_NE(ReadFile(todaysFile(logPath)).find(" INFO next entry\n"), std::string::npos);
  EXPECT_EQ(ReadFile(todaysFile(logPath)).find("lost entry"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentEntriesNeverInterleave) {
  TempDir dir;
  std::string logPath = dir / "ndfs.log";
  ASSERT_FALSE(InitLog(logPath));
  constexpr int kThreads = 8;
  constexpr int kEntries = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        Infof("thread {} entry {} {}", t, i, std::string(100, 'x'));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::istringstream lines(ReadFile(todaysFile(logPath)));
  // A whole-line match proves no entry was split or merged with another, and the count proves none
  // was lost; one digit is enough for thread indexes 0 to 7.
  std::regex whole(std::string("^") + kAgentTime + " INFO thread [0-9] entry [0-9]+ x{100}$");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(count, kThreads * kEntries);
}

// A thread that defers (an event loop) keeps its lines until its flush runs, writes them
// in order before an entry that cannot wait, and loses none when it ends.
TEST_F(LoggerTest, DeferredLinesWaitForTheFlushAndKeepTheirOrder) {
  TempDir dir;
  std::string logPath = dir / "ndfs.log";
  ASSERT_FALSE(InitLog(logPath));
  const std::string file = todaysFile(logPath);
  std::thread loop([&] {
    int scheduled = 0;
    // The callback schedules a flush. It runs when the first line of a batch is queued and not
    // again until FlushDeferred has emptied the batch, hence 1 after two lines and 2 after the
    // third.
    DeferWrites([&scheduled] { ++scheduled; });
    Infof("first");
    Warnf("second");
    EXPECT_EQ(scheduled, 1) << "one flush per batch";
    EXPECT_EQ(ReadFile(file).find("first"), std::string::npos) << "written before the flush";
    FlushDeferred();
    EXPECT_NE(ReadFile(file).find("second"), std::string::npos);

    Infof("third");
    EXPECT_EQ(scheduled, 2);
    // The panic entry writes the queued "third" before itself and then throws.
    try {
      Write(Level::Panic, "fourth");
    } catch (const ndfs::Abort&) {
    }
    Infof("fifth, written when the thread ends");
  });
  loop.join();

  std::istringstream lines(ReadFile(file));
  std::vector<std::string> order;
  // Only the text from the last space on is kept, which for the fifth entry is " ends".
  for (std::string line; std::getline(lines, line);) order.push_back(line.substr(line.rfind(' ')));
  EXPECT_EQ(order, (std::vector<std::string>{" first", " second", " third", " fourth", " ends"}));
}

// A task's lines carry its id, so that one search finds all of them; other threads' lines
// and lines after the scope do not, and an entry that names a task itself keeps its own.
TEST_F(LoggerTest, EntriesWrittenInATaskScopeCarryTheTaskId) {
  TempDir dir;
  std::string logPath = dir / "ndfs.log";
  ASSERT_FALSE(InitLog(logPath));
  {
    // The inner scope's id replaces the outer one until the inner scope ends. The id is per
    // thread, so the other thread's line has none. An entry's own taskuuid wins over the scope,
    // and an empty id clears it for the rest of the block.
    TaskScope task("t-1");
    Infof("arrived");
    {
      TaskScope inner("t-2");
      Infof("inner");
    }
    std::thread([] { Infof("other thread"); }).join();
    Write(Level::Info, "own", {{"taskuuid", std::string("t-9")}, {"k", std::string("v")}});
    TaskScope none("");
    Infof("no task");
  }
  Infof("after");

  std::istringstream lines(ReadFile(todaysFile(logPath)));
  std::vector<std::string> tails;
  // Skipping 20 characters drops the 19-character timestamp and the space after it.
  for (std::string line; std::getline(lines, line);) tails.push_back(line.substr(20));
  EXPECT_EQ(tails, (std::vector<std::string>{
                       "INFO arrived {\"taskuuid\":\"t-1\"}",
                       "INFO inner {\"taskuuid\":\"t-2\"}",
                       "INFO other thread",
                       "INFO own {\"k\":\"v\",\"taskuuid\":\"t-9\"}",
                       "INFO no task",
                       "INFO after",
                   }));
}

TEST_F(LoggerTest, ALevelSetAfterInitLogDropsTheLessSevereLines) {
  TempDir dir;
  std::string logPath = dir / "ndfs.log";
  ASSERT_FALSE(InitLog(logPath));
  SetLevel(Level::Info);
  Debugf("dropped");
  Infof("kept");
  // Debug is restored because the logger is shared with the tests that run after this one in the
  // same process.
  SetLevel(Level::Debug);
  const std::string content = ReadFile(todaysFile(logPath));
  EXPECT_EQ(content.find("dropped"), std::string::npos) << content;
  EXPECT_NE(content.find(" INFO kept\n"), std::string::npos) << content;
}

TEST(ParseLevelTest, AcceptsTheLevelsAnOperatorMayWant) {
  // Matching ignores case and empty text means debug; the rejected inputs show that surrounding
  // whitespace is not trimmed.
  const std::pair<std::string, Level> accepted[] = {
      {"", Level::Debug},         {"debug", Level::Debug},     {"info", Level::Info},
      {"INFO", Level::Info},      {"warning", Level::Warning}, {"Error", Level::Error},
  };
  for (const auto& [text, want] : accepted) {
    ndfs::Result<Level> got = ParseLevel(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << text;
  }
  // Fatal or panic would hide every error line; trace adds nothing; "warn" is not a word
  // the log itself prints.
  for (const std::string text : {"warn", "trace", "fatal", "panic", " info", "loud\n"}) {
    ndfs::Result<Level> got = ParseLevel(text);
    ASSERT_FALSE(got) << text;
    // Even for input ending in a line feed, the error text must stay on one line.
    EXPECT_EQ(got.error().Text().find('\n'), std::string::npos);
    EXPECT_NE(got.error().Text().find("want error, warning, info or debug"), std::string::npos);
  }
  EXPECT_EQ(ParseLevel("loud").error().Text(),
            "invalid level \"loud\": want error, warning, info or debug");
}

TEST(MkdirForFileTest, CreatesTheCleanedDirectoryPartWithItsParents) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  mode_t oldMask = umask(022);
  struct Case {
    std::string filepath;
    std::string wantDir;  // empty: nothing is created
  };
  // The directory part is cleaned before it is made: doubled slashes and "." are dropped, and ".."
  // is resolved in the text, so g/h is never created. A bare name makes nothing, and repeating a
  // path succeeds. 0777 under umask 022 gives 0755.
  std::vector<Case> cases = {
      {"ndfs.log", ""},
      {"a/b/c/ndfs.log", "a/b/c"},
      {"d//e/./f/ndfs.log", "d/e/f"},
      {"g/h/../i/ndfs.log", "g/i"},
      {"a/b/c/again.log", "a/b/c"},
      {dir / "abs/olute/ndfs.log", dir / "abs/olute"},
  };
  for (const Case& c : cases) {
    ndfs::Error err = MkdirForFile(c.filepath, 0777);
    EXPECT_FALSE(err) << c.filepath << ": " << err.Text();
    if (c.wantDir.empty()) continue;
    struct stat info {};
    ASSERT_EQ(stat(c.wantDir.c_str(), &info), 0) << c.filepath;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.filepath;
    EXPECT_EQ(info.st_mode & 0777, 0755u) << c.filepath;
  }
  EXPECT_FALSE(testing::Exists("g/h/i"));
  std::vector<std::string> top;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    top.push_back(entry.path().filename().string());
  }
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"a", "abs", "d", "g"}));
  umask(oldMask);
}

TEST(MkdirForFileTest, FailsWhenAParentIsARegularFile) {
  TempDir dir;
  std::ofstream(dir / "file") << "";
  // Whether the regular file is the direct parent or a grandparent, the error names that file as
  // the mkdir target.
  for (const std::string& path : {dir / "file/ndfs.log", dir / "file/logs/ndfs.log"}) {
    ndfs::Error err = MkdirForFile(path, 0777);
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err.Text(), "mkdir " + dir / "file" + ": Not a directory") << path;
  }
}

}  // namespace
}  // namespace ndfs::log
