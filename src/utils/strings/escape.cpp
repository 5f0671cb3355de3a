#include "utils/strings/escape.h"

#include <algorithm>
#include <cstdint>

namespace ndfs::strings {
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

// Appends `prefix` and the lower-case hex digits of `value`, `digits` of them.
void appendHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xf]);
  }
}

// Appends the escaped form of the character at the start of `s`; returns how many bytes
// of `s` it took. With `quoted`, '"' and '\' are escaped as well.
std::size_t appendEscaped(std::string& out, std::string_view s, bool quoted) {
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
      case '"':
      case '\\':
        if (quoted) out.push_back('\\');
        out.push_back(static_cast<char>(c));
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          appendHex(out, "\\x", c, 2);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    return 1;
  }
  char32_t code = 0;
  const std::size_t len = utf8Sequence(s, code);
  if (len == 0) {
    appendHex(out, "\\x", c, 2);
    return 1;
  }
  // C1 controls (NEL among them) and the Unicode separators end a line in some viewers.
  if ((code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029) {
    appendHex(out, "\\u", static_cast<std::uint32_t>(code), 4);
  } else {
    out.append(s.substr(0, len));
  }
  return len;
}

void appendAllEscaped(std::string& out, std::string_view text, bool quoted) {
  // Most values are printable ASCII throughout: copied whole, without the walk.
  const auto plain = [quoted](char c) {
    return c >= 0x20 && c < 0x7f && !(quoted && (c == '"' || c == '\\'));
  };
  std::size_t run = 0;
  while (run < text.size() && plain(text[run])) ++run;
  out.append(text.substr(0, run));
  text.remove_prefix(run);
  while (!text.empty()) text.remove_prefix(appendEscaped(out, text, quoted));
}

// The length of the escape that starts with the backslash at out[at] (1 for a backslash
// kept as it is).
std::size_t escapeLength(std::string_view out, std::size_t at) {
  if (at + 1 >= out.size()) return 1;
  switch (out[at + 1]) {
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'x':
      return 4;
    case 'u':
      return 6;
    default:
      return 1;
  }
}

// Where to cut `out` so that its end from there on fits in `room` bytes without splitting
// an escape or a UTF-8 sequence (the cut may keep a little less).
std::size_t tailStart(std::string_view out, std::size_t room) {
  std::size_t at = out.size() - room;
  // An escape is at most six bytes long: a backslash up to five bytes back may open one
  // that the cut would split.
  for (std::size_t back = std::min<std::size_t>(at, 5); back > 0; --back) {
    const std::size_t open = at - back;
    if (out[open] == '\\' && open + escapeLength(out, open) > at) {
      at = open + escapeLength(out, open);
      break;
    }
  }
  while (at < out.size() && (static_cast<unsigned char>(out[at]) & 0xc0) == 0x80) ++at;
  return at;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::string Escaped(std::string_view text) {
  std::string out;
  appendAllEscaped(out, text, false);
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
    taken += appendEscaped(out, text.substr(taken), false);
  }
  if (taken < text.size()) out += "...";
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  appendAllEscaped(out, text, true);
  out.push_back('"');
  return out;
}

std::string OneLine(std::string_view text, std::size_t limit) {
  std::string out;
  if (text.find('\n') == std::string_view::npos) {
    appendAllEscaped(out, text, false);
  } else {
    while (!text.empty()) {
      const std::size_t end = std::min(text.find('\n'), text.size());
      std::string_view line = text.substr(0, end);
      text.remove_prefix(std::min(end + 1, text.size()));
      while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
      while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
      if (line.empty()) continue;
      if (!out.empty()) out += " | ";
      appendAllEscaped(out, line, false);
    }
  }
  if (out.size() <= limit) return out;
  constexpr std::string_view kCut = "...";
  if (limit <= kCut.size()) return std::string(kCut.substr(0, limit));
  return std::string(kCut) + out.substr(tailStart(out, limit - kCut.size()));
}

}  // namespace ndfs::strings
