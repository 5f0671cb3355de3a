#include "utils/http/log_text.h"

#include <gtest/gtest.h>

namespace ndfs::http {
namespace {

TEST(LogText, EscapesControlCharactersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
      {"caf\xc3\xa9 \\ \"", "caf\xc3\xa9 \\ \""},
      {"x\n2099-01-01 00:00:00 ERROR forged", "x\\n2099-01-01 00:00:00 ERROR forged"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControl(in), want);
}

TEST(LogText, MasksTheUserInfoOfUrls) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pass@host:1/p", "http://***@host:1/p"},
      {"https://tok@h/p?q=a@b", "https://***@h/p?q=a@b"},
      {"http://a:b@c@host/", "http://***@host/"},
      {"http://host/p@x", "http://host/p@x"},
      {"http://host", "http://host"},
      {"user:pw@host/x", "***@host/x"},
      {"http://u:p@h/\n", "http://***@h/\\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LoggedUrl(in), want) << in;
}

}  // namespace
}  // namespace ndfs::http
