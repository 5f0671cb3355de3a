#include "utils/log/safe_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace ndfs::log {
namespace {

// The length of the valid UTF-8 sequence at the start of `s` (2 to 4), or 0 when there is
// none: overlong forms, surrogates and code points past U+10FFFF are not valid.
std::size_t utf8Sequence(std::string_view s, char32_t& code) {
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t min = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2, code = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3, code = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xc0) != 0x80) return 0;
    code = (code << 6) | (c & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return len;
}

// Appends the escaped form of the character at the start of `s`; returns how many bytes
// of `s` it took.
std::size_t appendEscaped(std::string& out, std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    return 1;
  }
  char32_t code = 0;
  const std::size_t len = utf8Sequence(s, code);
  if (len == 0) {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    return 1;
  }
  // C1 controls (NEL among them) and the Unicode separators end a line in some viewers.
  if ((code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029) {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(code));
  } else {
    out.append(s.substr(0, len));
  }
  return len;
}

}  // namespace

std::string Escaped(std::string_view text) {
  // Most values are printable ASCII throughout: copied whole, without the walk.
  const auto plain = [](char c) { return c >= 0x20 && c < 0x7f; };
  std::size_t run = 0;
  while (run < text.size() && plain(text[run])) ++run;
  std::string out(text.substr(0, run));
  text.remove_prefix(run);
  while (!text.empty()) text.remove_prefix(appendEscaped(out, text));
  return out;
}

std::string EscapedPrefix(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  std::size_t taken = 0;
  while (taken < text.size()) {
    // A character is taken whole or not at all, so the cut never splits one.
    char32_t code = 0;
    const std::size_t len = std::max<std::size_t>(1, utf8Sequence(text.substr(taken), code));
    if (taken + len > limit) break;
    taken += appendEscaped(out, text.substr(taken));
  }
  if (taken < text.size()) out += "...";
  return out;
}

std::string MaskedUrl(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  // The last "@" of the authority: a password may itself hold one, unencoded.
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, start));
  masked += "***";
  masked += url.substr(start + at);
  return masked;
}

}  // namespace ndfs::log
