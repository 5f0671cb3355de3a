#include "utils/strings/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace ndfs::strings {
namespace {

using std::string_literals::operator""s;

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
      {"other C0 controls", "\x00\x01\x1b[31m"s, "\\x00\\x01\\x1b[31m"},
      {"terminal title (OSC)", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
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
    // Escaping what is escaped changes nothing: the logger's own pass over a message
    // leaves values that their caller escaped as they are.
    EXPECT_EQ(Escaped(c.want), c.want);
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

TEST(Quoted, EscapesQuotesAndBackslashesToo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a\"b\\c\n\r\t\x01\x7f\0z"s, R"("a\"b\\c\n\r\t\x01\x7f\x00z")"},
      {"", R"("")"},
      {"/data/jfs", R"("/data/jfs")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85\xff", R"("\u0085\xff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.want;
}

TEST(OneLine, JoinsLinesEscapesAndKeepsTheEnd) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t limit;
    std::string want;
  };
  constexpr std::size_t kAll = std::string_view::npos;
  const std::string fatal =
      "2026/12/15 03:39:45.089185 juicefs[17845] <INFO>: Meta address: redis://h:6379/1\n"
      "2026/12/15 03:39:45.089185 juicefs[17845] <FATAL>: Invalid value \"abc\"\n";
  const Case cases[] = {
      {"one line is only escaped", "a\tb\x1b[0m", kAll, "a\\tb\\x1b[0m"},
      {"one line keeps its blanks", "  a  ", kAll, "  a  "},
      {"lines joined", "first\nsecond\n", kAll, "first | second"},
      {"CRLF, indentation and blank lines", "a\r\n\r\n\t  b  \r\n\n", kAll, "a | b"},
      {"program output", fatal, kAll,
       "2026/12/15 03:39:45.089185 juicefs[17845] <INFO>: Meta address: redis://h:6379/1 | "
       "2026/12/15 03:39:45.089185 juicefs[17845] <FATAL>: Invalid value \"abc\""},
      {"only blank lines", "\n \n\t\n", kAll, ""},
      {"a lone carriage return is escaped", "10%\r20%\ndone", kAll, "10%\\r20% | done"},
      {"escaped inside a line", "x\ny\x1b]0;t\x07", kAll, "x | y\\x1b]0;t\\x07"},
      {"fits exactly", "abc\ndef", 9, "abc | def"},
      {"the end is kept", "first line\nFATAL: why", 13, "...FATAL: why"},
      {"an escape is not split", "abcdef\x1b", 8, "...f\\x1b"},
      {"a shorter cut rather than half an escape", "abcdef\x1b", 6, "..."},
      {"a character is not split", "abc\xe2\x82\xac", 5, "..."},
      {"a character is kept whole", "abcd\xe2\x82\xac", 6, "...\xe2\x82\xac"},
      {"no room for more than the mark", "abcdef", 2, ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = OneLine(c.in, c.limit);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), c.limit);
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace ndfs::strings
