#include "ndfsctl/callback_route.h"

#include <array>
#include <cstdint>

#include "utils/os/random.h"

namespace ndfs::ctl {
namespace {

constexpr std::string_view kPathPrefix = "/callback/";

// Looks at every byte whatever the others hold, so that the time a refusal takes says
// nothing of how much of a guessed path was right.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
  }
  return difference == 0;
}

}  // namespace

ndfs::Result<CallbackRoute> CallbackRoute::New(std::string taskuuid) {
  std::array<std::uint8_t, 16> token{};
  if (ndfs::Error err = ndfs::os::FillRandom(token.data(), token.size())) {
    return ndfs::WrapError(err, "cannot read random bytes for the callback path");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string path(kPathPrefix);
  for (const std::uint8_t b : token) {
    path += kHex[b >> 4];
    path += kHex[b & 0x0f];
  }
  return CallbackRoute(std::move(path), std::move(taskuuid));
}

int CallbackRoute::Judge(std::string_view method, std::string_view target,
                         std::optional<std::string_view> taskuuid) const {
  if (!sameText(target, path_)) return 404;
  if (!taskuuid || *taskuuid != taskuuid_) return 404;
  if (method != "POST") return 405;
  return 0;
}

}  // namespace ndfs::ctl
