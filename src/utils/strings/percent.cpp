#include "utils/strings/percent.h"

namespace ndfs::strings {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// The byte escaped at `text[at]` ('%' there), or -1 when the escape is broken.
int escapedByte(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size()) return -1;
  const int hi = HexDigitValue(text[at + 1]);
  const int lo = HexDigitValue(text[at + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Decodes `text`; a broken escape ends it with nullopt when `strict`, else stays as it is.
std::optional<std::string> decode(std::string_view text, bool plusIsBlank, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int byte = text[i] == '%' ? escapedByte(text, i) : -1;
    if (byte >= 0) {
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else if (text[i] == '%' && strict) {
      return std::nullopt;
    } else {
      out.push_back(text[i] == '+' && plusIsBlank ? ' ' : text[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank) {
  return decode(text, plusIsBlank, true);
}

std::string PercentDecodeLenient(std::string_view text) { return *decode(text, false, false); }

}  // namespace ndfs::strings
