#include "utils/http/log_text.h"

#include <fmt/format.h>

namespace ndfs::http {

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string LoggedUrl(std::string_view url) {
  // The authority runs from after "//" to the first '/', '?' or '#'; its last '@' ends
  // the user-info. Without a "//" the text is not a URL with an authority, but an '@'
  // before any path still marks a password that must not reach the log.
  std::size_t start = url.find("//");
  start = start == std::string_view::npos ? 0 : start + 2;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return EscapeControl(url);
  std::string masked(url.substr(0, start));
  masked += "***";
  masked += url.substr(start + at);
  return EscapeControl(masked);
}

}  // namespace ndfs::http
