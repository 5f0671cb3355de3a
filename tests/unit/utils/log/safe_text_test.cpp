#include "utils/log/safe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ndfs::log {
namespace {

TEST(Escaped, KeepsEveryValueOnOneLine) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "/api/v1/mount?x=1", "/api/v1/mount?x=1"},
      {"forged line", "ok\n2099-01-01 00:00:00 ERROR forged",
       "ok\\n2099-01-01 00:00:00 ERROR forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"other C0 controls", std::string("\x00\x01\x1b[31m", 7), "\\x00\\x01\\x1b[31m"},
      {"delete", "a\x7f", "a\\x7f"},
      {"backslashes and quotes kept", R"({"a":"b\n\"c"})", R"({"a":"b\n\"c"})"},
      {"valid UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"next line (C1)", "a\xc2\x85" "b", "a\\u0085b"},
      {"other C1 control", "\xc2\x9b", "\\u009b"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
      {"stray continuation byte", "a\x80" "b", "a\\x80b"},
      {"cut sequence", "a\xe2\x82", "a\\xe2\\x82"},
      {"overlong line feed", "\xc0\x8a", "\\xc0\\x8a"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Escaped(c.in), c.want);
  }
}

TEST(EscapedPrefix, CutsAtTheLimitWithoutSplittingACharacter) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"shorter than the limit", "abc", 4, "abc"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"longer", "abcdef", 4, "abcd..."},
      {"limit counts bytes before escaping", "\n\n\n", 2, "\\n\\n..."},
      {"multi-byte character not split", "ab\xe2\x82\xac", 4, "ab..."},
      {"invalid bytes count one each", "a\xff\xff", 2, "a\\xff..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapedPrefix(c.in, c.limit), c.want);
  }
}

TEST(MaskedUrl, HidesTheUserInformation) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"http://user:pass@host:8080/cb?x=1", "http://***@host:8080/cb?x=1"},
      {"https://token@host/cb", "https://***@host/cb"},
      {"http://a:p@ss@host/cb", "http://***@host/cb"},
      {"http://host/cb?mail=a@b", "http://host/cb?mail=a@b"},
      {"http://host/cb", "http://host/cb"},
      {"not a url @ all", "not a url @ all"},
      {"http://u:p@host/\n", "http://***@host/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskedUrl(c.in), c.want);
  }
}

}  // namespace
}  // namespace ndfs::log
