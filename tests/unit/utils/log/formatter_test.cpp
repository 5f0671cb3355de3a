/*
 * Checks both line formatters against entries fixed at one instant. The agent form prints local
 * time, an upper-case level, a one-line escaped message and a JSON object of fields sorted by key.
 * The text form prints key=value pairs, with a T-separated time that carries the zone offset. The
 * fixture pins TZ so the expected clock times hold. agentLine wraps the agent formatter for the
 * table cases.
 */
#include "utils/log/formatter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace ndfs::log {
namespace {

using std::chrono::system_clock;

// 2026-12-14 06:00:00 UTC.
const system_clock::time_point kMorning = system_clock::from_time_t(1797228000);

// Runs each test in a known time zone and puts the process's zone back afterwards.
class FormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // An unset TZ is kept as nullopt so TearDown can unset it again instead of setting it to an
    // empty zone.
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    useZone("UTC");
  }
  void TearDown() override {
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library reread TZ; without it a later test could still format in the zone
    // this one chose.
    tzset();
  }
  void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> savedTz_;
};

// Builds an entry at kMorning, formats it with the agent formatter and returns the line with its
// trailing line feed; a true result from Format fails the test.
std::string agentLine(Level level, const std::string& message, const Fields& fields = {}) {
  std::string line;
  EXPECT_FALSE(logFormatter{}.Format(Entry{kMorning, level, message, fields}, &line));
  return line;
}

TEST_F(FormatterTest, AgentLineHasTimeLevelMessageAndSortedJsonFields) {
  struct Case {
    std::string name;
    Level level;
    std::string message;
    Fields fields;
    std::string want;
  };
  // Line feeds in the message become " | " and a trailing one is dropped. Control characters
  // become backslash escapes, but a backslash already in the text is left as typed. A repeated key
  // keeps its last value, keys sort by byte so "B" comes before "a", and an empty Error prints as
  // null.
  std::vector<Case> cases = {
      {"plain info", Level::Info, "M", {}, "2026-12-14 06:00:00 INFO M\n"},
      {"warning is spelled out", Level::Warning, "w", {}, "2026-12-14 06:00:00 WARNING w\n"},
      {"level outside the table", static_cast<Level>(9), "x", {},
       "2026-12-14 06:00:00 UNKNOWN x\n"},
      {"every known level", Level::Panic, "p", {}, "2026-12-14 06:00:00 PANIC p\n"},
      {"trace", Level::Trace, "t", {}, "2026-12-14 06:00:00 TRACE t\n"},
      {"trailing line feed leaves no empty line", Level::Error, "failed\n", {},
       "2026-12-14 06:00:00 ERROR failed\n"},
      {"multi-line message joined on one line", Level::Warning,
       "boom\ncommand[path:/mount] failed\n\t[ a.cpp:1 f:boom]\n", {},
       "2026-12-14 06:00:00 WARNING boom | command[path:/mount] failed | [ a.cpp:1 f:boom]\n"},
      {"control characters escaped", Level::Info, "Directory /a\rb\x1b[2J\xc2\x85 created.", {},
       "2026-12-14 06:00:00 INFO Directory /a\\rb\\x1b[2J\\u0085 created.\n"},
      {"escaped text stays as it is", Level::Info, "x\\n2099-01-01 00:00:00 ERROR y", {},
       "2026-12-14 06:00:00 INFO x\\n2099-01-01 00:00:00 ERROR y\n"},
      {"field values on the same line", Level::Error, "e",
       {{"taskuuid", std::string("a\nb\x1b")}},
       "2026-12-14 06:00:00 ERROR e {\"taskuuid\":\"a\\nb\\u001b\"}\n"},
      {"fields sorted and html-safe",
       Level::Info,
       "received",
       {{"taskuuid", std::string("t1")},
        {"callbackurl", std::string("http://m:8080/cb?a=1&b=<2>")}},
       "2026-12-14 06:00:00 INFO received "
       "{\"callbackurl\":\"http://m:8080/cb?a=1\\u0026b=\\u003c2\\u003e\",\"taskuuid\":\"t1\"}\n"},
      {"error field as its text",
       Level::Error,
       "e",
       {{"err", NewError("read \"x\" failed")}},
       "2026-12-14 06:00:00 ERROR e {\"err\":\"read \\\"x\\\" failed\"}\n"},
      {"absent error field as null", Level::Error, "e", {{"err", ndfs::Error()}},
       "2026-12-14 06:00:00 ERROR e {\"err\":null}\n"},
      {"repeated key keeps the last value", Level::Info, "r",
       {{"k", std::string("1")}, {"k", std::string("2")}},
       "2026-12-14 06:00:00 INFO r {\"k\":\"2\"}\n"},
      {"keys in byte order", Level::Info, "o",
       {{"b", std::string("")}, {"B", std::string("")}, {"a", std::string("")}},
       "2026-12-14 06:00:00 INFO o {\"B\":\"\",\"a\":\"\",\"b\":\"\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(agentLine(c.level, c.message, c.fields), c.want) << c.name;
}

// The +8 hour zone turns the 06 hour into 14, and the -5 hour zone gives 01, so the agent time is
// local, not UTC.
TEST_F(FormatterTest, AgentLineUsesTheLocalTimeZone) {
  useZone("Asia/Shanghai");
  EXPECT_EQ(agentLine(Level::Info, "M"), "2026-12-14 14:00:00 INFO M\n");
  useZone("America/New_York");
  EXPECT_EQ(agentLine(Level::Info, "M"), "2026-12-14 01:00:00 INFO M\n");
}

TEST_F(FormatterTest, TextFormBeforeInitLogIsKeyValue) {
  struct Case {
    std::string zone;
    Level level;
    std::string message;
    Fields fields;
    std::string want;
  };
  // The message is quoted even when empty, with \n and \" escapes. UTC is written as Z and other
  // zones as a signed offset. Fields follow sorted by key, and a value with no space or quote,
  // such as t1, stays unquoted.
  std::vector<Case> cases = {
      {"UTC", Level::Error, "starting nimbra-dfs...", {},
       "time=\"2026-12-14T06:00:00Z\" level=error msg=\"starting nimbra-dfs...\"\n"},
      {"Asia/Shanghai", Level::Warning, "line1\nline2 \"q\"", {},
       "time=\"2026-12-14T14:00:00+08:00\" level=warning msg=\"line1\\nline2 \\\"q\\\"\"\n"},
      {"America/New_York", static_cast<Level>(9), "", {},
       "time=\"2026-12-14T01:00:00-05:00\" level=unknown msg=\"\"\n"},
      {"UTC", Level::Error, "bad \x1b]0;t\x07 \xc2\x85", {{"path", std::string("/a b")}},
       "time=\"2026-12-14T06:00:00Z\" level=error msg=\"bad \\x1b]0;t\\x07 \\u0085\" "
       "path=\"/a b\"\n"},
      {"UTC", Level::Info, "received",
       {{"taskuuid", std::string("t1")}, {"callbackurl", std::string("http://m/cb?a=1&b=2")},
        {"err", NewError("no such file")}},
       "time=\"2026-12-14T06:00:00Z\" level=info msg=\"received\" "
       "callbackurl=\"http://m/cb?a=1&b=2\" "
       "err=\"no such file\" taskuuid=t1\n"},
  };
  for (const Case& c : cases) {
    // The zone changes per case; TearDown puts back the saved one once, after the loop.
    useZone(c.zone.c_str());
    std::string line;
    EXPECT_FALSE(textFormatter{}.Format(Entry{kMorning, c.level, c.message, c.fields}, &line));
    EXPECT_EQ(line, c.want) << c.zone << " " << c.message;
  }
}

}  // namespace
}  // namespace ndfs::log
