// Percent-decoding (%XX escapes) of URL parts. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ndfs::strings {

// The value of one hexadecimal digit, or -1 when `c` is none.
int HexDigitValue(char c);

// Decodes every %XX escape; with `plusIsBlank` (form components) '+' becomes a blank.
// Returns nullopt when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank);

// Decodes the well-formed %XX escapes and keeps a broken one as it stands; '+' stays.
// For matching request paths, where a broken escape simply names no route.
std::string PercentDecodeLenient(std::string_view text);

}  // namespace ndfs::strings
