// ASCII-only case folding and comparison, for protocol tokens (header names, directives)
// whose case does not matter. Bytes outside A-Z are left as they are, whatever the locale.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ndfs::strings {

// The byte with A-Z folded to a-z.
constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// `text` with A-Z folded to a-z.
std::string ToLowerAscii(std::string_view text);

// Whether `a` and `b` are equal when A-Z and a-z are taken as the same.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Whether `text` begins with `prefix`, A-Z and a-z taken as the same.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);

}  // namespace ndfs::strings
