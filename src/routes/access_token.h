// The bearer token that callers of the command API must present when the agent is
// configured with a token file. Immutable once loaded; Accepts is safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "utils/errors/error.h"

namespace ndfs::routes {

namespace detail {
class TlsModule;
}  // namespace detail

class AccessToken {
 public:
  // Reads the token from the file at `path` (surrounding white space, such as the final
  // line feed, is not part of it). Fails, naming the file, when it cannot be read, is
  // not a regular file, holds no token, or is readable by group or others, and when the
  // TLS module, which makes the digest, cannot be loaded.
  static ndfs::Error Load(const std::string& path, AccessToken& out);

  AccessToken() = default;

  // Whether an Authorization header value is "Bearer <this token>" (the scheme in any
  // letter case). The comparison takes the same time whatever the presented text, so
  // it tells a caller nothing about how close a guess came.
  bool Accepts(std::string_view authorization) const;

 private:
  using Digest = std::array<unsigned char, 32>;

  AccessToken(const detail::TlsModule& crypto, const Digest& digest)
      : crypto_(&crypto), digest_(digest) {}

  const detail::TlsModule* crypto_ = nullptr;  // absent: no token, nothing is accepted
  Digest digest_{};  // SHA-256 of the token; the text is not kept
};

}  // namespace ndfs::routes
