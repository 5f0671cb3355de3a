/*
 * Parses the -agent text in stages on a string_view. An optional scheme, matched without regard to
 * case, sets tls. One trailing '/' is dropped and any other '/' is refused. Host and port are then
 * split either around a bracketed IPv6 literal or at a single ':'. Host and port are checked last,
 * and the port keeps its default of 8866 when none is written. UrlHost and BaseUrl rebuild URL
 * text from the parsed parts.
 */
#include "ndfsctl/endpoint.h"

#include <fmt/format.h>

#include <string_view>

#include "utils/strings/ascii.h"

namespace ndfs::ctl {
namespace {

bool parsePort(std::string_view text, int& port) {
  // More than five digits is refused before any summing, so value cannot overflow; "65536" passes
  // this length check and is caught by the range test.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

// Host names and address literals only: no blanks, controls or URL delimiters that could
// change what the URL means.
bool validHost(std::string_view host) {
  if (host.empty()) return false;
  constexpr std::string_view kDelimiters = "/?#@[]\\\"'<>`{}|^";
  for (unsigned char c : host) {
    // Bytes 0x7f and above are refused as well, so a non-ASCII name is not accepted.
    if (c <= 0x20 || c >= 0x7f || kDelimiters.find(static_cast<char>(c)) != kDelimiters.npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Endpoint::BaseUrl() const {
  return fmt::format("{}://{}:{}", tls ? "https" : "http", UrlHost(host), port);
}

std::string UrlHost(const std::string& address) {
  if (address.find(':') == std::string::npos) return address;
  std::string out = "[";
  for (char c : address) out += c == '%' ? std::string("%25") : std::string(1, c);
  return out + "]";
}

ndfs::Error ParseEndpoint(const std::string& text, Endpoint& out) {
  Endpoint result;
  std::string_view rest = text;
  if (ndfs::strings::StartsWithIgnoreCase(rest, "https://")) {
    result.tls = true;
    rest.remove_prefix(8);
  } else if (ndfs::strings::StartsWithIgnoreCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    return ndfs::NewError(fmt::format("-agent {:?}: the scheme must be http or https", text));
  }
  // Only one trailing '/' is dropped: "host:1/" is accepted, while "host:1//" still holds a '/'
  // and is refused as a path.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos) {
    return ndfs::NewError(
        fmt::format("-agent {:?}: give host:port only (the command path is added)", text));
  }

  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      return ndfs::NewError(fmt::format("-agent {:?}: missing ']'", text));
    }
    // The brackets are stripped, so "[::1]:9000" gives host "::1" and port "9000".
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    // Nothing after ']' leaves the port empty, so "[::1]" keeps the default 8866.
    if (!after.empty()) {
      if (after.front() != ':') {
        return ndfs::NewError(fmt::format("-agent {:?}: unexpected text after ']'", text));
      }
      port = after.substr(1);
      if (port.empty()) return ndfs::NewError(fmt::format("-agent {:?}: empty port", text));
    }
  } else {
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      // A second ':' without brackets would be an unbracketed IPv6 address, so it is refused
      // rather than split in the wrong place.
      if (rest.find(':', colon + 1) != std::string_view::npos) {
        return ndfs::NewError(
            fmt::format("-agent {:?}: write an IPv6 address in brackets, as [::1]:8866", text));
      }
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return ndfs::NewError(fmt::format("-agent {:?}: empty port", text));
    }
  }
  // Brackets are only for IPv6 literals; a host inside them is checked like any other,
  // with ':' and a zone's '%' allowed.
  if (!validHost(host)) {
    return ndfs::NewError(fmt::format("-agent {:?}: missing or invalid host", text));
  }
  // An empty port here means none was written, since empty ones were refused above, so result.port
  // keeps kDefaultAgentPort.
  if (!port.empty() && !parsePort(port, result.port)) {
    return ndfs::NewError(fmt::format("-agent {:?}: the port must be 1..65535", text));
  }
  result.host = std::string(host);
  out = std::move(result);
  return {};
}

}  // namespace ndfs::ctl
