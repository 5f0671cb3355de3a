/*
 * Tests for ParseOptions, which fills an Options from the arguments after the program name and
 * writes any message to the given stream. It returns std::nullopt when start-up should go on, or
 * an exit status when it should stop: 0 after help and 2 after a mistake. Each table case starts
 * from a fresh Options, so its defaults show through. Every stopping case checks the whole stream,
 * a message line followed by the exact usage text.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ndfs::app {
namespace {

// The exact usage text that ends every help request and every mistake; the program name in its
// first line is the one passed to ParseOptions.
constexpr const char* kUsage =
    "Usage of ./ndfs:\n"
    "  -conf string\n"
    "    \tndfs configure file (default \"ndfs.yaml\")\n"
    "  -logfile string\n"
    "    \tlog file for nimbra distribute filesystem (default \"ndfs.log\")\n"
    "  -version\n"
    "    \tprint the version and exit\n";

// Names take one or two dashes, and values come after "=" or as the next argument, even one that
// looks like an option. A later setting overwrites an earlier one. Parsing stops at the first
// non-option, which is a plain word, "--", a lone "-" or an empty argument. Whatever follows it is
// left unread, so "-nonsense" after "extra" raises no error.
TEST(ParseOptions, AcceptsEveryWrittenFormOfAnOption) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* conf;
    const char* log;
  } cases[] = {
      {"no arguments", {}, "ndfs.yaml", "ndfs.log"},
      {"equals", {"-conf=/etc/x.yaml"}, "/etc/x.yaml", "ndfs.log"},
      {"next argument", {"-conf", "/etc/x.yaml"}, "/etc/x.yaml", "ndfs.log"},
      {"two dashes", {"--conf", "/etc/x.yaml"}, "/etc/x.yaml", "ndfs.log"},
      {"two dashes equals", {"--logfile=/var/log/n.log"}, "ndfs.yaml", "/var/log/n.log"},
      {"both", {"-logfile", "a.log", "-conf", "a.yaml"}, "a.yaml", "a.log"},
      {"later wins", {"-conf=a", "--conf", "b"}, "b", "ndfs.log"},
      {"empty value", {"-conf="}, "", "ndfs.log"},
      {"value with equals", {"-conf=a=b"}, "a=b", "ndfs.log"},
      {"value that looks like an option", {"-conf", "-logfile"}, "-logfile", "ndfs.log"},
      {"stops at a non-option", {"extra", "-conf", "/etc/x.yaml"}, "ndfs.yaml", "ndfs.log"},
      {"stops after a non-option", {"-conf=a", "extra", "-conf=b", "-nonsense"}, "a", "ndfs.log"},
      {"stops after double dash", {"--", "-conf", "x"}, "ndfs.yaml", "ndfs.log"},
      {"single dash is a non-option", {"-", "-conf", "x"}, "ndfs.yaml", "ndfs.log"},
      {"empty argument is a non-option", {"", "-conf", "x"}, "ndfs.yaml", "ndfs.log"},
  };
  // A fresh Options per case keeps one case's values out of the next, and an empty stream shows
  // that nothing was printed.
  for (const auto& c : cases) {
    Options out;
    std::ostringstream err;
    EXPECT_EQ(ParseOptions("./ndfs", c.args, out, err), std::nullopt) << c.name;
    EXPECT_EQ(out.confPath, c.conf) << c.name;
    EXPECT_EQ(out.logPath, c.log) << c.name;
    EXPECT_EQ(err.str(), "") << c.name;
  }
}

// Help in any spelling, anywhere in the arguments, returns 0 with the usage alone. Mistakes return
// 2 and name the flag with one dash whatever was typed, so "--log=x" is reported as "-log". Names
// match only exactly: no abbreviation and no case folding.
TEST(ParseOptions, EndsWithUsageOnHelpAndMistakes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;  // the line before the usage text
  } cases[] = {
      {"-h", {"-h"}, 0, ""},
      {"-help", {"-help"}, 0, ""},
      {"--help", {"--help"}, 0, ""},
      {"--h", {"--h"}, 0, ""},
      {"help after an option", {"-conf=x", "-h"}, 0, ""},
      {"undefined", {"-x"}, 2, "flag provided but not defined: -x\n"},
      {"abbreviation", {"-c", "x"}, 2, "flag provided but not defined: -c\n"},
      {"abbreviation with two dashes", {"--log=x"}, 2, "flag provided but not defined: -log\n"},
      {"wrong case", {"-Conf", "x"}, 2, "flag provided but not defined: -Conf\n"},
      {"missing value", {"-conf"}, 2, "flag needs an argument: -conf\n"},
      {"missing value after another",
       {"-conf=a", "--logfile"},
       2,
       "flag needs an argument: -logfile\n"},
      {"three dashes", {"---conf=x"}, 2, "bad flag syntax: ---conf=x\n"},
      {"no name", {"-=x"}, 2, "bad flag syntax: -=x\n"},
  };
  // The stream must hold the message line and the usage text and nothing else, in that order.
  for (const auto& c : cases) {
    Options out;
    std::ostringstream err;
    EXPECT_EQ(ParseOptions("./ndfs", c.args, out, err), c.status) << c.name;
    EXPECT_EQ(err.str(), c.message + kUsage) << c.name;
  }
}

// A switch given alone is true and never takes the next argument. In the "x" case, "x" is a
// non-option that stops parsing, so the later "-conf=a" is never read and the path keeps its
// default. An attached value such as "F" is read as a boolean.
TEST(ParseOptions, ReadsSwitchesWithOrWithoutAValue) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool version;
    const char* conf;
  } cases[] = {
      {"alone", {"-version"}, true, "ndfs.yaml"},
      {"two dashes", {"--version"}, true, "ndfs.yaml"},
      {"explicit true", {"-version=true"}, true, "ndfs.yaml"},
      {"explicit 1", {"-version=1"}, true, "ndfs.yaml"},
      {"explicit false", {"-version=false"}, false, "ndfs.yaml"},
      {"later wins", {"-version", "-version=F"}, false, "ndfs.yaml"},
      {"does not take the next argument", {"-version", "x", "-conf=a"}, true, "ndfs.yaml"},
      {"with other options", {"-conf", "a", "-version"}, true, "a"},
  };
  for (const auto& c : cases) {
    Options out;
    std::ostringstream err;
    EXPECT_EQ(ParseOptions("./ndfs", c.args, out, err), std::nullopt) << c.name;
    EXPECT_EQ(out.version, c.version) << c.name;
    EXPECT_EQ(out.confPath, c.conf) << c.name;
    EXPECT_EQ(err.str(), "") << c.name;
  }
}

// Only an attached value can be a bad boolean, since a bare switch never reads one. The result is
// status 2, with the value and the switch named before the usage text.
TEST(ParseOptions, RefusesASwitchValueThatIsNotABoolean) {
  Options out;
  std::ostringstream err;
  EXPECT_EQ(ParseOptions("./ndfs", {"-version=yes"}, out, err), 2);
  EXPECT_EQ(err.str(),
            std::string("invalid boolean value \"yes\" for -version: parse error\n") + kUsage);
}

// The program path is used as given, not cut down to its base name.
TEST(Usage, NamesTheProgramAsInvoked) {
  EXPECT_EQ(Usage("/usr/bin/ndfs").rfind("Usage of /usr/bin/ndfs:\n", 0), 0u);
}

}  // namespace
}  // namespace ndfs::app
