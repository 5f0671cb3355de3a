#include "routes/access_token.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "routes/tls_module.h"
#include "utils/os/fd.h"
#include "utils/strings/ascii.h"

namespace ndfs::routes {
namespace {

// A token file is a line of text; anything longer is not one.
constexpr off_t kMaxTokenFileBytes = 64 * 1024;

// Looks at every byte whatever the others hold, so the time taken says nothing of where
// two digests differ.
bool sameDigest(const std::array<unsigned char, 32>& a, const std::array<unsigned char, 32>& b) {
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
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
  ndfs::os::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.Valid()) return fail(ndfs::ErrnoText(errno));
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return fail(ndfs::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return fail(fmt::format(
        "readable by group or others (mode {:04o}); make it readable by its owner only "
        "(chmod 600)",
        st.st_mode & 07777));
  }
  if (st.st_size > kMaxTokenFileBytes) {
    return fail(fmt::format("larger than {} bytes", kMaxTokenFileBytes));
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.Get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ndfs::ErrnoText(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  const std::string_view token = trimmed(text);
  if (token.empty()) return fail("holds no token");
  auto crypto = detail::LoadTlsModule();
  if (!crypto) return fail(crypto.error().Text());
  const auto digest = (*crypto)->Sha256(token);
  ::explicit_bzero(text.data(), text.size());
  if (!digest) return fail("no SHA-256 digest could be made of it");
  out = AccessToken(**crypto, *digest);
  return {};
}

bool AccessToken::Accepts(std::string_view authorization) const {
  constexpr std::string_view kScheme = "bearer ";
  std::string_view presented;
  if (ndfs::strings::StartsWithIgnoreCase(authorization, kScheme)) {
    presented = trimmed(authorization.substr(kScheme.size()));
  }
  // Digests of equal length, compared in constant time: neither the length nor the
  // content of the token shows in how long a refusal takes.
  if (crypto_ == nullptr || presented.empty()) return false;
  const auto digest = crypto_->Sha256(presented);
  return digest && sameDigest(*digest, digest_);
}

}  // namespace ndfs::routes
