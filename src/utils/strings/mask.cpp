#include "utils/strings/mask.h"

#include <algorithm>

namespace ndfs::strings {

std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  const std::size_t maskLength = std::char_traits<char>::length(kMaskedSecret);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + maskLength)) {
      text.replace(at, secret.size(), kMaskedSecret);
    }
  }
  return text;
}

namespace {

bool isSchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority of `url` begins: after "scheme:" when slashes follow the colon
// (one or more: clients take "http:/host" too), else after any leading slashes. Without
// slashes "user:pass@host" is not a scheme "user" but a URL whose scheme was left out.
std::size_t authorityStart(std::string_view url) {
  std::size_t at = 0;
  while (at < url.size() && isSchemeChar(url[at], at == 0)) ++at;
  const bool scheme = at > 0 && at + 1 < url.size() && url[at] == ':' && url[at + 1] == '/';
  at = scheme ? at + 1 : 0;
  while (at < url.size() && url[at] == '/') ++at;
  return at;
}

}  // namespace

std::string MaskUrl(std::string_view url) {
  const std::size_t start = authorityStart(url);
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, start));
  masked += "***";
  masked += url.substr(start + at);
  return masked;
}

}  // namespace ndfs::strings
