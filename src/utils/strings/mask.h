// Masking of secrets in text that is about to be logged or returned. Pure functions,
// safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace ndfs::strings {

// What stands in place of a secret.
inline constexpr const char* kMaskedSecret = "******";

// `text` with every occurrence of each non-empty secret replaced by "******", secret by
// secret in the given order. The search goes on after each mask placed, so a secret that
// contains the mask itself does not loop.
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace ndfs::strings
