/*
 * Tests ParseArgs, which turns ndfsctl's command-line words into Options: the agent endpoint, the
 * timeout, a token file, TLS files, the chosen command and the request body built from the words
 * after it. The cases cover the defaults, both option spellings, the early stop for help and
 * version, and the exact message for each usage error; a last test checks that Usage lists every
 * command.
 */
#include "ndfsctl/args.h"

#include <gtest/gtest.h>

namespace ndfs::ctl {
namespace {

using std::chrono::seconds;

TEST(ParseArgs, ReadsOptionsCommandAndBody) {
  struct Case {
    std::vector<std::string> args;
    std::string baseUrl;
    std::chrono::nanoseconds timeout;
    std::string tokenFile;
    std::string path;
    std::string body;
  } cases[] = {
      {{"ping"}, "http://127.0.0.1:8866", seconds(60), "", "/ping", "{}"},
      {{"-agent", "10.0.0.5:9000", "ping"}, "http://10.0.0.5:9000", seconds(60), "", "/ping", "{}"},
      {{"-agent=node1", "ping"}, "http://node1:8866", seconds(60), "", "/ping", "{}"},
      {{"--agent", "[::1]:1", "-timeout", "1m30s", "ping"}, "http://[::1]:1", seconds(90), "",
       "/ping", "{}"},
      {{"-timeout=2s", "-token-file", "/t", "mount", "mount_path=/a"}, "http://127.0.0.1:8866",
       seconds(2), "/t", "/mount", R"({"mount_path":"/a"})"},
      // "--" ends the options, so a command could even begin with '-'.
      {{"--", "storage-connect"}, "http://127.0.0.1:8866", seconds(60), "", "/storage/connect",
       "{}"},
  };
  for (const auto& c : cases) {
    Options got;
    const ndfs::Error err = ParseArgs(c.args, got);
    ASSERT_FALSE(err) << c.args.front() << ": " << err.Text();
    EXPECT_FALSE(got.help);
    EXPECT_EQ(got.agent.BaseUrl(), c.baseUrl);
    EXPECT_EQ(got.timeout, c.timeout);
    EXPECT_EQ(got.tokenFile, c.tokenFile);
    // ASSERT rather than EXPECT, because the next line dereferences the command.
    ASSERT_NE(got.command, nullptr);
    EXPECT_EQ(got.command->path, c.path);
    EXPECT_EQ(got.body, c.body);
  }
}

// TLS files are accepted only when the agent uses the https scheme, which also sets agent.tls.
TEST(ParseArgs, TakesTlsFilesForAnHttpsAgent) {
  Options got;
  ASSERT_FALSE(ParseArgs({"-agent", "https://node1:8443", "-ca", "ca.pem", "-cert", "c.pem",
                          "-key", "k.pem", "ping"},
                         got));
  EXPECT_TRUE(got.agent.tls);
  EXPECT_EQ(got.agent.BaseUrl(), "https://node1:8443");
  EXPECT_EQ(got.tls.caFile, "ca.pem");
  EXPECT_EQ(got.tls.certFile, "c.pem");
  EXPECT_EQ(got.tls.keyFile, "k.pem");
}

// Once a help flag is seen, the words after it, even the unknown command "nonsense", are not
// checked and no error is returned; -version likewise stops before the unknown option "-nonsense".
TEST(ParseArgs, HelpAndVersionWinOverEverythingAfterThem) {
  for (const char* flag : {"-h", "--help", "-help"}) {
    Options got;
    ASSERT_FALSE(ParseArgs({"-agent", "x:1", flag, "nonsense"}, got)) << flag;
    EXPECT_TRUE(got.help) << flag;
    EXPECT_FALSE(got.version) << flag;
  }
  Options got;
  ASSERT_FALSE(ParseArgs({"-version", "-nonsense"}, got));
  EXPECT_TRUE(got.version);
  EXPECT_FALSE(got.help);
}

// A duration without a unit is refused, zero and negative timeouts share one message, TLS files
// with the default http agent are refused, and -key alone needs -cert.
TEST(ParseArgs, RefusesUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "missing COMMAND"},
      {{"-agent", "h:1"}, "missing COMMAND"},
      {{"pong"}, R"(unknown command "pong" (see ndfsctl -h))"},
      {{"-x", "ping"}, R"(unknown option "-x")"},
      {{"-agent"}, "option -agent needs a value"},
      {{"-timeout", "5", "ping"}, R"(-timeout: time: missing unit in duration "5")"},
      {{"-timeout", "0s", "ping"}, R"(-timeout "0s": must be more than 0)"},
      {{"-timeout", "-1s", "ping"}, R"(-timeout "-1s": must be more than 0)"},
      {{"-ca", "ca.pem", "ping"},
       "-ca, -cert and -key need an https agent (-agent https://host:port)"},
      {{"-agent", "https://h", "-key", "k.pem", "ping"}, "-key needs -cert"},
      {{"-agent", "ftp://h", "ping"}, R"(-agent "ftp://h": the scheme must be http or https)"},
      {{"mount", "bad"}, R"(invalid BODY argument "bad": want key=value or one JSON object)"},
  };
  for (const auto& c : cases) {
    Options got;
    EXPECT_EQ(ParseArgs(c.args, got).Text(), c.message);
  }
}

// Every registered command name must appear in Usage; the setQuota line also pins the padded
// column layout, where "*" marks a required field.
TEST(Usage, ListsEveryCommandWithItsFields) {
  const std::string usage = Usage();
  for (const Command& command : Commands()) {
    EXPECT_NE(usage.find(command.name), std::string::npos) << command.name;
  }
  EXPECT_NE(usage.find("setQuota                  mount_path*, capacity*\n"), std::string::npos);
  EXPECT_NE(usage.find("-token-file FILE"), std::string::npos);
}

}  // namespace
}  // namespace ndfs::ctl
