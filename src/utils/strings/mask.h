// Masking of secrets in text that is about to be logged or returned: the one masker of
// known secrets and the one masker of credentials in URLs. Pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ndfs::strings {

// What stands in place of a secret.
inline constexpr const char* kMaskedSecret = "******";

// `text` with every occurrence of each non-empty secret replaced by "******", secret by
// secret in the given order. The search goes on after each mask placed, so a secret that
// contains the mask itself does not loop.
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);

// `url` with the user information of its authority ("user:password@") replaced by "***@",
// so that no credential in a URL reaches a log. The authority starts after "scheme:" and
// the slashes that follow it, or, as a client that is given a URL without a scheme reads
// it, at the start of the text ("user:pass@host/cb"); it ends at the first "/", "?" or
// "#", and its last "@" ends the user information (a password may hold an "@" of its
// own). Text without an "@" in that place is returned unchanged. Not escaped: a log
// message needs Escaped(MaskUrl(url)); a log field (JSON-encoded) needs only this.
std::string MaskUrl(std::string_view url);

}  // namespace ndfs::strings
