#include "utils/http/log_text.h"

#include "utils/log/safe_text.h"

namespace ndfs::http {

// One escaping for every log line: the logger's own, so URLs and answers read like the
// request values logged elsewhere.
std::string EscapeControl(std::string_view text) { return ndfs::log::Escaped(text); }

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
