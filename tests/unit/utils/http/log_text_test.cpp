#include "utils/http/log_text.h"

#include <gtest/gtest.h>

namespace ndfs::http {
namespace {

// The rules themselves are tested with the escaping and the masker; here only that a
// logged URL is masked first (a control character cannot hide the user-info) and then
// escaped (the masked URL cannot end the line).
TEST(LogText, LoggedUrlIsMaskedThenEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pass@host:1/p", "http://***@host:1/p"},
      {"user:pw@host/x", "***@host/x"},
      {"http://u\n:p@h/\x1b[2J", "http://***@h/\\x1b[2J"},
      {"http://host/a\nb", "http://host/a\\nb"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LoggedUrl(in), want) << in;
  EXPECT_EQ(EscapeControl("x\n2099-01-01 00:00:00 ERROR forged"),
            "x\\n2099-01-01 00:00:00 ERROR forged");
}

}  // namespace
}  // namespace ndfs::http
