/*
 * Tests the single-node memory query: parseSystemMemory on reply texts, then
 * getRedisNodeSystemMemorySize against a real redis-server, ScriptedRedisPeer hosts that record
 * the commands they get and return crafted INFO bodies, and SilentListener hosts that never
 * answer. Every failing query returns 0 and writes one warning entry to the agent log. The tests
 * read that log through AgentLogFile's Mark and Since so only entries written by the call under
 * test are seen, and they check that the password never appears there.
 */
#include "utils/metriccollector/redis_memory.h"

#include <gtest/gtest.h>

#include "utils/metriccollector/agent_log_file.h"
#include "utils/metriccollector/redis_peers.h"

namespace ndfs::metriccollector {
namespace {

using ndfs::testing::RedisServerProcess;
using ndfs::testing::ScriptedRedisPeer;
using ndfs::testing::SilentListener;

TEST(ParseSystemMemory, ReadsTheFirstKeyLineOnly) {
  // Only a line starting exactly with "total_system_memory:" counts ("# " or "_human" do not), and
  // the first such line wins. A lone "\r" ends it, surrounding spaces are trimmed (" 7 " gives 7),
  // and the value stops at a further ':' ("12:34" gives 12). It must fit int64:
  // 9223372036854775807 parses, one more gives "value out of range".
  struct Case {
    std::string reply;
    int64_t want;
    std::string wantError;
  } cases[] = {
      {"# Memory\r\nused_memory:1\r\ntotal_system_memory:812\r\n", 812, ""},
      {"total_system_memory:812\r", 812, ""},
      {"total_system_memory: 7 \r\ntotal_system_memory:9\r\n", 7, ""},
      {"total_system_memory:-5\r\n", -5, ""},
      {"total_system_memory:12:34\r\n", 12, ""},
      {"total_system_memory:9223372036854775807\r\n", 9223372036854775807, ""},
      {"used_memory:1\r\n", 0, "cannot find total_system_memory value"},
      {"", 0, "cannot find total_system_memory value"},
      {"# total_system_memory:5\r\n", 0, "cannot find total_system_memory value"},
      {"total_system_memory_human:7.66G\r\n", 0, "cannot find total_system_memory value"},
      {"total_system_memory:7.66G\r\n", 0,
       "get memory size failed: parsing \"7.66G\": invalid syntax"},
      {"total_system_memory:\r\n", 0, "get memory size failed: parsing \"\": invalid syntax"},
      {"total_system_memory:9223372036854775808\r\n", 0,
       "get memory size failed: parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    int64_t got = 0;
    // err is falsy on success; got is only compared in that case.
    auto err = parseSystemMemory(c.reply, got);
    EXPECT_EQ(err.Text(), c.wantError) << c.reply;
    if (!err) {
      EXPECT_EQ(got, c.want) << c.reply;
    }
    // rfind(prefix, 0) == 0 is a starts-with test: only parse failures, not the "cannot find"
    // case, must carry a cause.
    if (c.wantError.rfind("get memory size failed", 0) == 0) {
      EXPECT_TRUE(err.Cause());
    }
  }
}

class RealRedis : public ::testing::Test {
 protected:
  // The password holds '@', ':' and '/', and a successful query shows it reaches the server's AUTH
  // unchanged.
  static constexpr const char* kPassword = "p@ss:w/rd";
  RedisServerProcess redis_{kPassword};
};

TEST_F(RealRedis, ReturnsTheHostsTotalSystemMemory) {
  std::string want = redis_.InfoMemoryField(kPassword, "total_system_memory");
  ASSERT_FALSE(want.empty());
  // Marking before the call and reading Since afterwards limits the log text to this one query.
  size_t mark = ndfs::testing::AgentLogFile::Get().Mark();
  int64_t got = getRedisNodeSystemMemorySize(redis_.address(), kPassword, 0);
  std::string log = ndfs::testing::AgentLogFile::Get().Since(mark);
  EXPECT_EQ(std::to_string(got), want);
  EXPECT_NE(log.find("INFO start get redis node system memory size " + redis_.address() + "  0\n"),
            std::string::npos)
      << log;
  // A successful query must neither log the password nor write the failure warning.
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  EXPECT_EQ(log.find("获取内存失败"), std::string::npos) << log;
}

TEST_F(RealRedis, SelectsANonZeroDatabase) {
  // A default redis-server has 16 databases, so SELECT 3 succeeds while SELECT 99 fails and the
  // query returns 0.
  EXPECT_GT(getRedisNodeSystemMemorySize(redis_.address(), kPassword, 3), 0);
  EXPECT_EQ(getRedisNodeSystemMemorySize(redis_.address(), kPassword, 99), 0);  // no such db
}

// Each failure gives 0 and the warning with the failure's text; the log never holds
// the password.
TEST_F(RealRedis, FailuresGiveZeroAndTheWarning) {
  // Replies a real server never sends: INFO without the key, and a value that is not a number.
  ScriptedRedisPeer noKey("# Memory\r\nused_memory:100\r\n");
  ScriptedRedisPeer notANumber("# Memory\r\ntotal_system_memory:lots\r\n");
  int downPort = ndfs::testing::FreeLoopbackPort();
  struct Case {
    std::string name, address, password, wantInWarning;
  } cases[] = {
      {"wrong password", redis_.address(), "wrong-secret", "execute INFO failed: WRONGPASS"},
      {"no password", redis_.address(), "", "execute INFO failed: NOAUTH"},
      {"host down", "127.0.0.1:" + std::to_string(downPort), kPassword, "execute INFO failed: "},
      {"reply without the key", "127.0.0.1:" + std::to_string(noKey.port()), "",
       "cannot find total_system_memory value"},
      {"value not a number", "127.0.0.1:" + std::to_string(notANumber.port()), "",
       "get memory size failed: parsing \"lots\": invalid syntax"},
  };
  for (const auto& c : cases) {
    size_t mark = ndfs::testing::AgentLogFile::Get().Mark();
    int64_t got = getRedisNodeSystemMemorySize(c.address, c.password, 0);
    std::string log = ndfs::testing::AgentLogFile::Get().Since(mark);
    EXPECT_EQ(got, 0) << c.name;
    // Only the warning's prefix is fixed; "host down" leaves the system's error text after
    // "execute INFO failed: " unchecked.
    EXPECT_NE(log.find("WARNING 获取内存失败: " + c.wantInWarning), std::string::npos)
        << c.name << log;
    // The warning's own text ends with a line feed; the entry is still one line.
    EXPECT_EQ(log.find("\n\n"), std::string::npos) << c.name << log;
    // An empty password is skipped, since find("") would match at position 0.
    if (!c.password.empty()) {
      EXPECT_EQ(log.find(c.password), std::string::npos) << c.name;
    }
  }
}

TEST(RedisExchange, AuthenticatesAndSelectsOnlyWhenAsked) {
  // AUTH is sent only for a non-empty password and SELECT only for a db above 0 (-1 sends
  // neither), in that order, and INFO memory always comes last; each case uses a fresh peer so its
  // command list starts empty.
  struct Case {
    std::string password;
    int db;
    std::vector<std::string> want;
  } cases[] = {
      {"", 0, {"INFO memory"}},
      {"secret word", 0, {"AUTH secret word", "INFO memory"}},
      {"", 2, {"SELECT 2", "INFO memory"}},
      {"pw", 7, {"AUTH pw", "SELECT 7", "INFO memory"}},
      {"", -1, {"INFO memory"}},
  };
  for (const auto& c : cases) {
    ScriptedRedisPeer peer("total_system_memory:812\r\n");
    EXPECT_EQ(
        getRedisNodeSystemMemorySize("127.0.0.1:" + std::to_string(peer.port()), c.password, c.db),
        812);
    EXPECT_EQ(peer.Commands(), c.want) << c.password << " " << c.db;
  }
}

TEST(RedisExchange, GivesUpOnASilentHostAfterItsLimits) {
  // Both kinds of silent host, one stalling the connect and one stalling the read, must end in 0
  // and the INFO warning once their 200 ms limit runs out.
  QueryLimits limits{std::chrono::milliseconds(200), std::chrono::milliseconds(200)};
  for (bool hangConnect : {true, false}) {
    SilentListener silent(hangConnect);
    size_t mark = ndfs::testing::AgentLogFile::Get().Mark();
    EXPECT_EQ(
        getRedisNodeSystemMemorySize("127.0.0.1:" + std::to_string(silent.port()), "", 0, limits),
        0);
    std::string log = ndfs::testing::AgentLogFile::Get().Since(mark);
    EXPECT_NE(log.find("获取内存失败: execute INFO failed: "), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace ndfs::metriccollector
