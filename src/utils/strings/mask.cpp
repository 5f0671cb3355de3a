#include "utils/strings/mask.h"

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

}  // namespace ndfs::strings
