/*
 * Parses the security.callbackHosts list into exact host names and address blocks, then answers
 * whether a URL's host is on it. Parse splits the list on commas and trims each entry. An entry
 * with a slash becomes a CIDR block, a bare address becomes a single-address block, and any other
 * valid name is stored lower-cased. Every address is held as 16 bytes with IPv4 mapped into IPv6,
 * so one prefix check serves both families. HostOf takes the host from a URL with libcurl's
 * parser, and Allows compares it as written, without resolving.
 */
#include "utils/http/callback_hosts.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "utils/http/log_text.h"
#include "utils/strings/ascii.h"

namespace ndfs::http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Lower-casing and dropping one trailing dot make "Example.COM." equal to "example.com".
std::string normalName(std::string_view name) {
  std::string out = ndfs::strings::ToLowerAscii(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Only the length and the character set are checked, not the labels, so "a..b" passes.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
  });
}

// An address as 16 bytes, IPv4 mapped into IPv6; false when `text` is no address.
bool parseAddress(std::string_view text, std::array<std::uint8_t, 16>& out, bool& v4) {
  // Brackets are stripped so a URL host such as "[::1]" parses; unbracketed IPv6 parses too.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  const std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out.fill(0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    v4 = false;
    return true;
  }
  return false;
}

bool inBlock(const std::array<std::uint8_t, 16>& addr, const std::array<std::uint8_t, 16>& net,
             int prefix) {
  // Whole bytes are compared first, then the top bits of a partial byte. For an IPv4 /12 the
  // prefix is 108: bytes 0 to 12 match fully and byte 13 under mask 0xf0. A prefix of 0 matches
  // every address.
  for (int i = 0; i < 16 && prefix > 0; ++i, prefix -= 8) {
    const int bits = std::min(prefix, 8);
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((addr[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

}  // namespace

ndfs::Error CallbackHosts::Parse(std::string_view list, CallbackHosts& out) {
  // Filled locally so an invalid entry returns before `out` is touched.
  CallbackHosts parsed;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = trim(list.substr(0, comma));
    // Without a comma the whole rest is this entry and the loop ends after it.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    auto invalid = [&](const char* reason) {
      return ndfs::NewError(fmt::format("invalid entry \"{}\" in security.callbackHosts: {}",
                                        EscapeControl(entry), reason));
    };
    Block block;
    bool v4 = false;
    const std::size_t slash = entry.find('/');
    if (slash != std::string_view::npos) {
      if (!parseAddress(entry.substr(0, slash), block.addr, v4)) {
        return invalid("not an address before the prefix length");
      }
      const std::string_view bits = entry.substr(slash + 1);
      int prefix = -1;
      // from_chars rejects a leading '+' or a space, and the end check rejects "8x".
      const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      const int max = v4 ? 32 : 128;
      if (ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 || prefix > max) {
        return invalid("bad prefix length");
      }
      // IPv4 prefixes count past the 96 mapped bits, so /8 becomes 104.
      block.prefix = v4 ? prefix + 96 : prefix;
      parsed.blocks_.push_back(block);
    } else if (parseAddress(entry, block.addr, v4)) {
      block.prefix = 128;
      parsed.blocks_.push_back(block);
    } else if (validName(entry)) {
      parsed.names_.push_back(normalName(entry));
    } else {
      return invalid("not a host name, an address or a CIDR block");
    }
  }
  out = std::move(parsed);
  return {};
}

bool CallbackHosts::Allows(std::string_view host) const {
  if (AllowsAny()) return true;
  std::array<std::uint8_t, 16> addr{};
  bool v4 = false;
  // A host that parses as an address is matched against the blocks only, never against the names.
  if (parseAddress(host, addr, v4)) {
    return std::any_of(blocks_.begin(), blocks_.end(),
                       [&](const Block& b) { return inBlock(addr, b.addr, b.prefix); });
  }
  const std::string name = normalName(host);
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::string CallbackHosts::HostOf(const std::string& url) {
  // An unparseable URL gives an empty host, which Allows rejects unless the list is empty.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
    return {};
  }
  std::string out(host);
  curl_free(host);
  return out;
}

}  // namespace ndfs::http
