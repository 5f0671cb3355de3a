#include "routes/access_token.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "utils/os/secret_file.h"
#include "utils/strings/ascii.h"

namespace ndfs::routes {
namespace {

// A token file is a line of text; anything longer is not one.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

ndfs::Error AccessToken::Load(const std::string& path, AccessToken& out) {
  auto fail = [&](std::string_view reason) {
    return ndfs::NewError(fmt::format("security.tokenFile {}: {}", path, reason));
  };
  ndfs::Result<std::string> text = ndfs::os::ReadSecretFile(path, kMaxTokenFileBytes);
  if (!text) return fail(text.error().Text());
  const std::string_view token = trimmed(*text);
  const bool empty = token.empty();
  if (!empty) out = AccessToken(token);
  OPENSSL_cleanse(text->data(), text->size());
  if (empty) return fail("holds no token");
  return {};
}

AccessToken::AccessToken(std::string_view token) : set_(true), digest_(sha256(token)) {}

bool AccessToken::Accepts(std::string_view authorization) const {
  constexpr std::string_view kScheme = "bearer ";
  std::string_view presented;
  if (ndfs::strings::StartsWithIgnoreCase(authorization, kScheme)) {
    presented = trimmed(authorization.substr(kScheme.size()));
  }
  // Digests of equal length, compared in constant time: neither the length nor the
  // content of the token shows in how long a refusal takes.
  const auto digest = sha256(presented);
  return set_ && !presented.empty() &&
         CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

}  // namespace ndfs::routes
