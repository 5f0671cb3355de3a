#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "utils/strings/ascii.h"
#include "utils/strings/mask.h"
#include "utils/strings/percent.h"

namespace ndfs::strings {
namespace {

TEST(Ascii, FoldsOnlyAsciiLettersWhateverTheLocale) {
  EXPECT_EQ(ToLowerAscii("Content-TYPE: X-1_z"), "content-type: x-1_z");
  EXPECT_EQ(ToLowerAscii("\xC3\x84@[`{"), "\xC3\x84@[`{");  // bytes beside A-Z stay
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"RequirePass", "requirepass", true},
      {"", "", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xC4", "\xE4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << "|" << c.b;
  EXPECT_TRUE(StartsWithIgnoreCase("REQUIREPASS x", "requirepass"));
  EXPECT_FALSE(StartsWithIgnoreCase("require", "requirepass"));
  EXPECT_TRUE(StartsWithIgnoreCase("anything", ""));
}

TEST(PercentDecode, DecodesFormComponentsAndRefusesBrokenEscapes) {
  struct Case {
    const char* in;
    bool plusIsBlank;
    std::optional<std::string> want;
  } cases[] = {
      {"a%2Fb%2fc", true, "a/b/c"}, {"a+b", true, "a b"},
      {"a+b", false, "a+b"},        {"%00", true, std::string(1, '\0')},
      {"%FF", false, "\xFF"},       {"", true, ""},
      {"%", true, std::nullopt},    {"%4", true, std::nullopt},
      {"ab%", true, std::nullopt},  {"%G0", true, std::nullopt},
      {"%0g", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plusIsBlank), c.want) << c.in;
}

TEST(PercentDecode, LenientFormKeepsBrokenEscapesAndPlus) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/swagger/index%2Ehtml", "/swagger/index.html"},
      {"/a+b", "/a+b"},
      {"/x%", "/x%"},
      {"/x%4", "/x%4"},
      {"/x%zz%41", "/x%zzA"},
      {"%%41", "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecodeLenient(c.in), c.want) << c.in;
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
}

TEST(MaskSecrets, ReplacesEveryOccurrenceOfEachSecret) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"redis://:pa55@host pa55", {"pa55"}, "redis://:******@host ******"},
      {"x-sk-y-sksk", {"sk"}, "x-******-y-************"},
      {"nothing here", {"", "zz"}, "nothing here"},
      {"a*b", {"*"}, "a******b"},  // a secret inside the mask itself does not loop
      {"key=K pass=P", {"K", "P"}, "key=****** pass=******"},
      {"", {"s"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.text, c.secrets), c.want) << c.text;
}

TEST(MaskUrl, HidesTheUserInformationWithOrWithoutAScheme) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"http://user:pass@host:8080/cb?x=1", "http://***@host:8080/cb?x=1"},
      {"https://token@host/cb", "https://***@host/cb"},
      {"http://a:p@ss@host/cb", "http://***@host/cb"},  // the last "@" ends the user-info
      {"HTTP://u:p@h", "HTTP://***@h"},
      {"http:/u:p@host/cb", "http:/***@host/cb"},  // clients accept one slash too
      {"svc+tcp://u:p@h/", "svc+tcp://***@h/"},
      // Without a scheme a client still reads "user:pass@host" as a host with a user.
      {"user:pass@host/cb", "***@host/cb"},
      {"user:pass@host:9000", "***@host:9000"},
      {"//u:p@host/cb", "//***@host/cb"},
      {"u:p@[::1]:80/cb", "***@[::1]:80/cb"},
      // An "@" after the authority belongs to the path, query or fragment.
      {"http://host/cb?mail=a@b", "http://host/cb?mail=a@b"},
      {"http://host/p@x", "http://host/p@x"},
      {"host/cb#a@b", "host/cb#a@b"},
      {"host:80?u=a@b", "host:80?u=a@b"},
      {"http://host/cb", "http://host/cb"},
      {"host:8080/cb", "host:8080/cb"},
      {"", ""},
      // Not escaped: the caller escapes for a message, a JSON field needs no more.
      {"http://u:p@host/\n", "http://***@host/\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrl(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ndfs::strings
