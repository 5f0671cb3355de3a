/*
 * Tests GetCmdOutput and FormatCmdLine. GetCmdOutput runs a program with arguments and returns an
 * error together with the child's standard output and standard error as strings. FormatCmdLine
 * renders a command line for logs with secrets masked. Tests call the program directly or go
 * through Sh, which hands one script to /bin/sh -c. CmdOptions carries what the tests vary per
 * call: a host whose ProgramSearchPath gives the directories searched for bare names, a descriptor
 * for standard output, extra environment entries and secrets. Scratch files live in TempDir
 * directories, which are deleted when each test ends.
 */
#include "utils/cmd/cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "utils/env/env.h"
#include "utils/log/log.h"

namespace ndfs::cmd {
namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A scratch directory removed with everything in it.
class TempDir {
 public:
  // mkdtemp replaces the six X's in place and creates the directory, so the template must be a
  // writable array rather than a string literal.
  TempDir() {
    char tmpl[] = "/tmp/ndfs-cmd-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // remove_all deletes the directory together with everything a test left inside it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Running a one-line shell script lets a test produce exit codes, signals, redirections and
// background children without writing helper programs.
CmdOutput Sh(const std::string& script, const CmdOptions& options = {}) {
  return GetCmdOutput("/bin/sh", {"-c", script}, options);
}

TEST(GetCmdOutput, SucceedsOnExitZeroAndFindsBareNameInPath) {
  // echo is a bare name, so it only runs if the lookup through the program search path finds it.
  CmdOutput out = GetCmdOutput("echo", {"hello"});
  EXPECT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.stdout_, "hello\n");
  EXPECT_EQ(out.stderr_, "");
}

TEST(GetCmdOutput, CapturesBothStreamsSeparatelyOnNonZeroExit) {
  // Output written before a non-zero exit is still returned, and the two printfs to standard
  // output join with no separator between them.
  CmdOutput out = Sh("printf 'to out'; printf 'to err' >&2; printf ' more' ; exit 3");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Text(), "exit status 3");
  EXPECT_EQ(out.stdout_, "to out more");
  EXPECT_EQ(out.stderr_, "to err");
}

TEST(GetCmdOutput, PassesEachArgumentUnchangedIncludingBlanksQuotesAndEmpty) {
  // After the script, "sh" becomes $0 and the four remaining strings become $1 to $4, which the
  // leading "4:" counts. Each one is printed inside angle brackets, so blanks, quotes, the empty
  // string and the dollar sign are shown reaching the child unsplit and unexpanded.
  CmdOutput out = GetCmdOutput(
      "/bin/sh", {"-c", "printf '%d:' \"$#\"; for a in \"$@\"; do printf '<%s>' \"$a\"; done", "sh",
                  "systemctl daemon-reload", "", "'q' \"d\"", "$HOME"});
  EXPECT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.stdout_, "4:<systemctl daemon-reload><><'q' \"d\"><$HOME>");
}

// The directories come from the environment seam; the real $PATH stays as it is.
class SearchPathEnv : public ndfs::env::EnvWrapper {
 public:
  explicit SearchPathEnv(std::string dirs) : dirs_(std::move(dirs)) {}
  // Lets a test choose the colon-separated directories that bare names are looked up in, without
  // touching the process's real $PATH.
  std::string ProgramSearchPath() override { return dirs_; }

 private:
  std::string dirs_;
};

// The temporary ofstream is flushed and closed at the end of this statement, before chmod runs.
// Mode 0755 makes the script runnable; 0644 leaves it readable only.
void WriteScript(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\n" << text << "\n";
  ::chmod(path.c_str(), mode);
}

TEST(GetCmdOutput, FindsABareNameInTheFirstSearchedDirectoryThatHoldsIt) {
  TempDir first, second;
  std::filesystem::create_directory(first.Path() + "/ndfs-dir-not-program");
  WriteScript(second.Path() + "/ndfs-dir-not-program", "echo second", 0755);
  WriteScript(first.Path() + "/ndfs-both", "echo first", 0755);
  WriteScript(second.Path() + "/ndfs-both", "echo second", 0755);
  // The order is first, then second, as in $PATH, so ndfs-both must come from the first directory.
  // A directory cannot be executed, so the lookup goes on to the second directory for
  // ndfs-dir-not-program.
  SearchPathEnv env(first.Path() + ":" + second.Path());
  CmdOptions options;
  options.host = &env;
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"ndfs-both", "first\n"},
      {"ndfs-dir-not-program", "second\n"},  // a directory of that name is passed over
  };
  for (const auto& c : cases) {
    CmdOutput out = GetCmdOutput(c.name, {}, options);
    EXPECT_FALSE(out.err) << c.name << ": " << out.err.Text();
    EXPECT_EQ(out.stdout_, c.want) << c.name;
  }
}

TEST(GetCmdOutput, ReportsNotFoundForBareNameMissingFromPath) {
  TempDir dir;
  // A file that exists in the searched directory but cannot be executed is passed over.
  WriteScript(dir.Path() + "/ndfs-not-executable", "echo ran", 0644);
  // The scratch directory is searched first; /usr/bin:/bin come after it so the check for "true"
  // below must be satisfied by a later entry.
  SearchPathEnv env(dir.Path() + ":/usr/bin:/bin");
  CmdOptions options;
  options.host = &env;

  // One name has no file anywhere, the other has only a non-executable file; both fail the lookup
  // before anything runs, so both streams stay empty.
  for (const std::string name : {"ndfs-no-such-program", "ndfs-not-executable"}) {
    CmdOutput out = GetCmdOutput(name, {"arg"}, options);
    ASSERT_TRUE(out.err) << name;
    EXPECT_EQ(out.err.Text(), "exec: \"" + name + "\": executable file not found in $PATH");
    EXPECT_EQ(out.stdout_, "");
    EXPECT_EQ(out.stderr_, "");
  }
  // The later directories are searched too; and the agent's own $PATH, which has "true",
  // is not searched in place of the given directories.
  EXPECT_FALSE(GetCmdOutput("true", {}, options).err);
  // With only the scratch directory searched, "true" is not found, even though the process's own
  // $PATH holds it.
  SearchPathEnv only(dir.Path());
  options.host = &only;
  EXPECT_EQ(GetCmdOutput("true", {}, options).err.Text(),
            "exec: \"true\": executable file not found in $PATH");
}

// These are paths, not bare names, so no search takes place. The error text must carry both the
// path and the system's description of why the start failed; a directory fails like a file without
// execute permission.
TEST(GetCmdOutput, StartFailureNamesProgramPathAndReason) {
  TempDir dir;
  std::string noExec = dir.Path() + "/script";
  std::ofstream(noExec) << "#!/bin/sh\necho ran\n";
  ::chmod(noExec.c_str(), 0644);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir.Path() + "/missing", "No such file or directory"},
      {noExec, "Permission denied"},
      {dir.Path(), "Permission denied"},
  };
  for (const auto& c : cases) {
    CmdOutput out = GetCmdOutput(c.path, {});
    ASSERT_TRUE(out.err) << c.path;
    EXPECT_TRUE(Contains(out.err.Text(), c.path)) << out.err.Text();
    EXPECT_TRUE(Contains(out.err.Text(), c.reason)) << out.err.Text();
    EXPECT_EQ(out.stdout_, "");
    EXPECT_EQ(out.stderr_, "");
  }
}

// kill $$ makes the shell send the signal to itself, so the error names the signal instead of an
// exit status.
TEST(GetCmdOutput, ReportsSignalThatEndedTheProgram) {
  EXPECT_EQ(Sh("kill -KILL $$").err.Text(), "signal: killed");
  EXPECT_EQ(Sh("kill -TERM $$").err.Text(), "signal: terminated");
}

TEST(GetCmdOutput, ReportsCoreDumpedWhenACoreWasWritten) {
  std::ifstream patternFile("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(patternFile, pattern);
  // When core_pattern starts with '|', cores are piped to a handler program, so whether a core
  // gets written cannot be relied on and the test skips.
  if (pattern.empty() || pattern[0] == '|') {
    GTEST_SKIP() << "core dumps go to a handler here (" << pattern << "); none may be written";
  }
  TempDir dir;
  // ulimit lifts the limit on core size, and cd makes a plainly named core land in the scratch
  // directory, which is deleted afterwards. The default action for SIGQUIT dumps core.
  CmdOutput out = Sh("ulimit -c unlimited && cd '" + dir.Path() + "' && kill -QUIT $$");
  EXPECT_EQ(out.err.Text(), "signal: quit (core dumped)");
}

TEST(GetCmdOutput, ReadsBothStreamsAtOnceWhenOutputExceedsAPipe) {
  // Each block is far larger than a pipe holds; reading one stream to its end before the
  // other would leave the child blocked on the second block.
  CmdOutput out = Sh(
      "head -c 300000 /dev/zero | tr '\\0' o;"
      "head -c 300000 /dev/zero | tr '\\0' e >&2;"
      "head -c 300000 /dev/zero | tr '\\0' o");
  EXPECT_FALSE(out.err) << out.err.Text();
  // Standard output gets the two 300000-byte blocks around the standard error block: 600000 'o's.
  EXPECT_EQ(out.stdout_, std::string(600000, 'o'));
  EXPECT_EQ(out.stderr_, std::string(300000, 'e'));
}

TEST(GetCmdOutput, SendsStandardOutputToAGivenDescriptorInsteadOfMemory) {
  TempDir dir;
  const std::string file = dir.Path() + "/out";
  // O_EXCL guarantees the file is new, so its final size counts only the child's output. O_CLOEXEC
  // is set so the fcntl check below can show the flags unchanged.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  CmdOptions options;
  options.stdoutFd = fd;
  // More than a pipe holds, with standard error read at the same time.
  CmdOutput out = Sh("head -c 300000 /dev/zero | tr '\\0' o; echo err >&2; exit 4", options);
  // Standard output went to the file, so stdout_ stays empty while standard error is still
  // captured in memory.
  EXPECT_EQ(out.err.Text(), "exit status 4");
  EXPECT_EQ(out.stdout_, "");
  EXPECT_EQ(out.stderr_, "err\n");
  // The caller keeps the descriptor: still open and still its own.
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
  ::close(fd);
  EXPECT_EQ(std::filesystem::file_size(file), 300000u);
}

TEST(GetCmdOutput, WaitsForBackgroundChildHoldingTheStreams) {
  // The background subshell keeps copies of both streams after sh exits. "late" appears in the
  // result only if reading continues until every writer has closed them, not just until the direct
  // child ends.
  CmdOutput out = Sh("(sleep 1; echo late; echo late-err >&2) & echo early");
  EXPECT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.stdout_, "early\nlate\n");
  EXPECT_EQ(out.stderr_, "late-err\n");
}

TEST(GetCmdOutput, GivesTheChildAnEmptyStandardInput) {
  // cat copies standard input until end of file; reaching "done" with nothing before it shows that
  // the input was empty and at its end.
  CmdOutput out = Sh("cat; echo done");
  EXPECT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.stdout_, "done\n");
}

TEST(GetCmdOutput, AddsEnvironmentVariablesForTheChildOnly) {
  ::setenv("NDFS_CMD_TEST_REPLACED", "old", 1);
  CmdOptions options;
  // The third printed field counts the environment lines for the replaced name, so 1 means the
  // value was replaced rather than added as a second entry. The getenv checks afterwards show the
  // parent's own environment is unchanged.
  options.env = {{"NDFS_CMD_TEST_ADDED", "a value"}, {"NDFS_CMD_TEST_REPLACED", "new"}};
  CmdOutput out = Sh("printf '%s|%s|%s' \"$NDFS_CMD_TEST_ADDED\" \"$NDFS_CMD_TEST_REPLACED\" "
                     "\"$(env | grep -c '^NDFS_CMD_TEST_REPLACED=')\"",
                     options);
  EXPECT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.stdout_, "a value|new|1");
  EXPECT_EQ(std::getenv("NDFS_CMD_TEST_ADDED"), nullptr);
  EXPECT_STREQ(std::getenv("NDFS_CMD_TEST_REPLACED"), "old");
  ::unsetenv("NDFS_CMD_TEST_REPLACED");
}

TEST(GetCmdOutput, KeepsTheServiceManagersReadinessSocketFromChildren) {
  ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  // /usr/bin/env prints the child's whole environment. Putting a newline in front of the output
  // lets the search below match the first line as well.
  CmdOutput out = GetCmdOutput("/usr/bin/env", {}, CmdOptions{});
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_FALSE(Contains("\n" + out.stdout_, "\nNOTIFY_SOCKET=")) << out.stdout_;
}

// /usr/bin/env prints the environment block as it is, duplicates included; a shell would
// keep only one of two entries with the same name and hide a replacement that only added.
TEST(GetCmdOutput, ReplacesAnInheritedVariableInsteadOfAddingASecondEntry) {
  ::setenv("NDFS_CMD_TEST_INHERITED", "old", 1);
  CmdOptions options;
  options.env = {{"NDFS_CMD_TEST_INHERITED", "new"}};
  CmdOutput out = GetCmdOutput("/usr/bin/env", {}, options);
  ::unsetenv("NDFS_CMD_TEST_INHERITED");
  ASSERT_FALSE(out.err) << out.err.Text();
  const std::string lines = "\n" + out.stdout_;
  std::size_t entries = 0;
  // Counts matches only at line starts, so a value that merely contains the name is not counted.
  for (std::size_t at = lines.find("\nNDFS_CMD_TEST_INHERITED="); at != std::string::npos;
       at = lines.find("\nNDFS_CMD_TEST_INHERITED=", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << out.stdout_;
  EXPECT_TRUE(Contains(lines, "\nNDFS_CMD_TEST_INHERITED=new\n")) << out.stdout_;
}

TEST(GetCmdOutput, DoesNotLeakAgentDescriptorsIntoTheChild) {
  // Opened without close-on-exec on purpose, like a descriptor from a careless library.
  int fd = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are already taken, so a fresh one is at least 3. The shell looks for that
  // number under its own /proc/self/fd, where it is present only if the descriptor survived exec.
  ASSERT_GE(fd, 3);
  CmdOutput out = Sh("if [ -e /proc/self/fd/" + std::to_string(fd) +
                     " ]; then echo leaked; else echo closed; fi");
  ::close(fd);
  EXPECT_EQ(out.stdout_, "closed\n");
}

// The expected form is the program, then the arguments joined by single spaces inside brackets.
// Each occurrence of a non-empty secret becomes six asterisks, also inside longer words and inside
// the program path. Line feeds and other control bytes become visible escapes.
TEST(FormatCmdLine, JoinsArgumentsMasksSecretsAndEscapes) {
  struct Case {
    std::string name;
    std::vector<std::string> arg;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"/bin/bash", {"-c", "systemctl daemon-reload"}, {}, "/bin/bash[-c systemctl daemon-reload]"},
      {"prog", {}, {}, "prog[]"},
      {"prog", {"", "x"}, {}, "prog[ x]"},
      {"/usr/local/bin/juicefs",
       {"mount", "redis://:pa55@10.0.0.1:6379/1", "/mnt/jfs", "-d"},
       {"pa55"},
       "/usr/local/bin/juicefs[mount redis://:******@10.0.0.1:6379/1 /mnt/jfs -d]"},
      {"juicefs", {"--secret-key", "sk", "format", "x-sk-y-sk"}, {"sk"},
       "juicefs[--secret-key ****** format x-******-y-******]"},
      {"p", {"a", "b"}, {"", "zz"}, "p[a b]"},
      {"/opt/tok/run", {"tok"}, {"tok"}, "/opt/******/run[******]"},
      {"juicefs",
       {"quota", "--path", "/q\n2099-01-01 00:00:00 ERROR forged\x1b]0;t\x07"},
       {},
       "juicefs[quota --path /q\\n2099-01-01 00:00:00 ERROR forged\\x1b]0;t\\x07]"},
      // Masked before escaping: a secret holding a line feed is still found.
      {"p", {"a\nb"}, {"a\nb"}, "p[******]"},
  };
  for (const auto& c : cases) {
    // The expected text is printed on failure, so the failing case can be identified.
    EXPECT_EQ(FormatCmdLine(c.name, c.arg, c.secrets), c.want) << c.want;
  }
}

TEST(GetCmdOutput, DebugLogLineLeavesSecretsOut) {
  // At debug level, GetCmdOutput logs its command line on standard error, which gtest captures
  // here. The line must be the masked FormatCmdLine form, and the secret must not appear anywhere
  // in it.
  log::SetLevel(log::Level::Debug);
  CmdOptions options;
  options.secrets = {"hunter2"};
  ::testing::internal::CaptureStderr();
  CmdOutput out = GetCmdOutput("/bin/true", {"redis://:hunter2@127.0.0.1:6379/1"}, options);
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(out.err) << out.err.Text();
  EXPECT_TRUE(Contains(logged, "/bin/true[redis://:******@127.0.0.1:6379/1]")) << logged;
  EXPECT_FALSE(Contains(logged, "hunter2")) << logged;
}

}  // namespace
}  // namespace ndfs::cmd
