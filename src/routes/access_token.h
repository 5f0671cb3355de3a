// The bearer token that callers of the command API must present when the agent is
// configured with a token file. Immutable once loaded; Accepts is safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "utils/errors/error.h"

namespace ndfs::routes {

class AccessToken {
 public:
  // Reads the token from the file at `path` (surrounding white space, such as the final
  // line feed, is not part of it). Fails with "security.tokenFile <path>: <reason>" when
  // the file cannot be read, holds no token, or is not safe to take a secret from: a
  // symbolic link, not a regular file, owned by another user than the agent's, or open
  // to group or others in any way (see os::ReadSecretFile).
  static ndfs::Error Load(const std::string& path, AccessToken& out);

  AccessToken() = default;
  explicit AccessToken(std::string_view token);

  // Whether an Authorization header value is "Bearer <this token>" (the scheme in any
  // letter case). The comparison takes the same time whatever the presented text, so
  // it tells a caller nothing about how close a guess came.
  bool Accepts(std::string_view authorization) const;

 private:
  bool set_ = false;                        // a default-made token accepts nothing
  std::array<unsigned char, 32> digest_{};  // SHA-256 of the token; the text is not kept
};

}  // namespace ndfs::routes
