#include "ndfsctl/result.h"

#include <gtest/gtest.h>

#include "ndfsctl/terminal.h"

namespace ndfs::ctl {
namespace {

TEST(InterpretResult, DecidesExitStatusOutputAndMessage) {
  struct Case {
    const char* body;
    bool pretty;
    int exitCode;
    const char* output;
    const char* message;
  } cases[] = {
      {R"({"success":true,"error":""})", false, 0, "{\"success\":true,\"error\":\"\"}\n", ""},
      // The agent's key order is kept, and indentation is for terminals only.
      {R"({"usedCapacity":5,"success":true,"error":""})", true, 0,
       "{\n  \"usedCapacity\": 5,\n  \"success\": true,\n  \"error\": \"\"\n}\n", ""},
      {R"({"success":false,"error":"bind request body failed: EOF"})", false, 1,
       "{\"success\":false,\"error\":\"bind request body failed: EOF\"}\n",
       "ndfsctl: setQuota failed: bind request body failed: EOF\n"},
      {R"({"success":false,"error":"Key: 'A' Error:x\nKey: 'B' Error:y"})", false, 1,
       "{\"success\":false,\"error\":\"Key: 'A' Error:x\\nKey: 'B' Error:y\"}\n",
       "ndfsctl: setQuota failed: Key: 'A' Error:x\nKey: 'B' Error:y\n"},
      {R"({"success":false})", false, 1, "{\"success\":false}\n",
       "ndfsctl: setQuota failed: (no error text)\n"},
      // Escapes the agent wrote come out as characters again, except controls.
      {R"({"success":false,"error":"\u003cx\u003e \u001b[31m"})", false, 1,
       "{\"success\":false,\"error\":\"<x> \\u001b[31m\"}\n",
       "ndfsctl: setQuota failed: <x> \\u001b[31m\n"},
      {R"({"error":""})", false, 2, "{\"error\":\"\"}\n",
       "ndfsctl: setQuota: the agent's result has no boolean \"success\"\n"},
      {R"({"success":"true"})", false, 2, "{\"success\":\"true\"}\n",
       "ndfsctl: setQuota: the agent's result has no boolean \"success\"\n"},
      {"[true]", false, 2, "",
       "ndfsctl: setQuota: the agent's result is not a JSON object: [true]\n"},
      {"oops\x1b", false, 2, "",
       "ndfsctl: setQuota: the agent's result is not a JSON object: oops\\u001b\n"},
  };
  for (const auto& c : cases) {
    const Outcome got = InterpretResult("setQuota", c.body, c.pretty);
    EXPECT_EQ(got.exitCode, c.exitCode) << c.body;
    EXPECT_EQ(got.output, c.output) << c.body;
    EXPECT_EQ(got.message, c.message) << c.body;
  }
}

TEST(TerminalSafe, EscapesControlsThatCouldDriveATerminal) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"plain text, caf\u00e9 \u4e2d", "plain text, caf\u00e9 \u4e2d"},
      {"lines\nand\ttabs", "lines\nand\ttabs"},
      {"\x1b[2J\r\a", "\\u001b[2J\\u000d\\u0007"},
      {"del\x7f", "del\\u007f"},
      {"csi\xc2\x9b" "31m nel\xc2\x85", "csi\\u009b31m nel\\u0085"},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSafe(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace ndfs::ctl
