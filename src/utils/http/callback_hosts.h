// The allow list of callback hosts (security.callbackHosts): host names, IPv4 and IPv6
// addresses and CIDR blocks. A callback URL's host is compared as written in the URL:
// names are not resolved, so a name is allowed only when the list names it and an
// address only when an address or block covers it. Immutable after parsing; safe to read
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/error.h"

namespace ndfs::http {

class CallbackHosts {
 public:
  // Parses a comma-separated list; blanks around entries and empty entries are ignored.
  // Returns "invalid entry \"<entry>\" in security.callbackHosts: <reason>" for an entry
  // that is neither a host name, an address nor a CIDR block (`out` is left unchanged).
  static ndfs::Error Parse(std::string_view list, CallbackHosts& out);

  // True when the list is empty: every host is allowed.
  bool AllowsAny() const { return names_.empty() && blocks_.empty(); }

  // Whether `host` (a URL's host part: a name, an IPv4 address or a bracketed IPv6
  // address) is allowed. IPv4-mapped IPv6 addresses count as their IPv4 address.
  bool Allows(std::string_view host) const;

  // The host part of `url`, as Allows expects it; empty when the URL has none.
  static std::string HostOf(const std::string& url);

 private:
  struct Block {
    std::array<std::uint8_t, 16> addr{};  // IPv4 as an IPv4-mapped IPv6 address
    int prefix = 0;                       // in bits of the 128
  };
  std::vector<std::string> names_;  // lower case, without a trailing dot
  std::vector<Block> blocks_;
};

}  // namespace ndfs::http
