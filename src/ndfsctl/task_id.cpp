/*
 * Makes a random version 4 UUID as 36 characters of lowercase hex, with dashes before bytes 4, 6,
 * 8 and 10.
 */
#include "ndfsctl/task_id.h"

#include <array>
#include <cstdint>

#include "utils/os/random.h"

namespace ndfs::ctl {

ndfs::Error NewTaskId(std::string& out) {
  std::array<std::uint8_t, 16> b{};
  if (ndfs::Error err = ndfs::os::FillRandom(b.data(), b.size())) {
    return ndfs::WrapError(err, "cannot read random bytes for the task id");
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // The dashes give the 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0x0f];
  }
  out = std::move(id);
  return {};
}

}  // namespace ndfs::ctl
