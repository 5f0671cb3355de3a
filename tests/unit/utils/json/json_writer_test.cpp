/*
 * Table-driven checks of the JSON helpers. Quote must escape quotes, backslashes, control
 * characters, HTML-significant characters and the two separator code points, keep well-formed
 * multibyte text as it is, and turn malformed input into replacement escapes. Writer must emit
 * keys in call order with no whitespace and put commas between nested containers. It must also
 * produce a single bare value with no container around it.
 */
#include "utils/json/json_writer.h"

#include <gtest/gtest.h>

namespace ndfs::json {
namespace {

struct QuoteCase {
  const char* name;
  std::string input;
  std::string want;
};

TEST(JsonQuote, EscapesLikeTheAgentConvention) {
  // The malformed cases expect one replacement escape per input byte: a two-byte truncated
  // sequence gives two escapes, and a four-byte sequence past the top code point gives four.
  const QuoteCase cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control chars", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete is not escaped", "\x7f", "\"\x7f\""},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"valid multibyte kept", "\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence, one per byte", "\xE4\xB8", R"("\ufffd\ufffd")"},
      {"overlong encoding", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate half", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid lead byte", "\xFF", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.input), c.want) << c.name;
  }
}

TEST(JsonWriter, WritesKeysInOrderWithoutWhiteSpace) {
  Writer w;
  // Uint gets the largest 64-bit value so the expected text shows it printed in full rather than
  // wrapped to a signed number.
  w.BeginObject()
      .Key("success").Bool(false)
      .Key("error").String("x<y")
      .Key("n").Uint(18446744073709551615ULL)
      .Key("i").Int(-3)
      .Key("list").BeginArray().String("a").Null().BeginObject().EndObject().EndArray()
      .Key("raw").Raw("{\"k\":1}")
      .Key("empty").BeginArray().EndArray()
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"success":false,"error":"x\u003cy","n":18446744073709551615,"i":-3,)"
            R"("list":["a",null,{}],"raw":{"k":1},"empty":[]})");
}

TEST(JsonWriter, WritesBareValues) {
  EXPECT_EQ(Writer().String("").str(), R"("")");
  EXPECT_EQ(Writer().Null().str(), "null");
}

}  // namespace
}  // namespace ndfs::json
