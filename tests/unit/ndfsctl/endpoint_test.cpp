/*
 * Tests ParseEndpoint, which reads the agent address given to ndfsctl into a TLS flag, a host and
 * a port, from which BaseUrl rebuilds the URL. It checks accepted forms and the reason given for
 * each refused one.
 */
#include "ndfsctl/endpoint.h"

#include <gtest/gtest.h>

namespace ndfs::ctl {
namespace {

// The port defaults to 8866, the scheme is read in any letter case, a trailing "/" is dropped, an
// IPv6 host is stored without brackets and bracketed in the URL, and a zone's '%' is written as
// "%25" there.
TEST(ParseEndpoint, ReadsSchemeHostAndPort) {
  struct Case {
    const char* text;
    bool tls;
    const char* host;
    int port;
    const char* baseUrl;
  } cases[] = {
      {"127.0.0.1:8866", false, "127.0.0.1", 8866, "http://127.0.0.1:8866"},
      {"node1", false, "node1", 8866, "http://node1:8866"},
      {"http://node1:80/", false, "node1", 80, "http://node1:80"},
      {"HTTPS://node1:8443", true, "node1", 8443, "https://node1:8443"},
      {"https://node1", true, "node1", 8866, "https://node1:8866"},
      {"[::1]:9000", false, "::1", 9000, "http://[::1]:9000"},
      {"[fe80::1%eth0]", false, "fe80::1%eth0", 8866, "http://[fe80::1%25eth0]:8866"},
      {"h:65535", false, "h", 65535, "http://h:65535"},
  };
  for (const auto& c : cases) {
    Endpoint got;
    const ndfs::Error err = ParseEndpoint(c.text, got);
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(got.tls, c.tls) << c.text;
    EXPECT_EQ(got.host, c.host) << c.text;
    EXPECT_EQ(got.port, c.port) << c.text;
    EXPECT_EQ(got.BaseUrl(), c.baseUrl) << c.text;
  }
}

// The port must be digits in 1..65535, a bare IPv6 address needs brackets, a path after the port
// is refused, and user info, blanks or CR/LF make the host invalid.
TEST(ParseEndpoint, RefusesWhatIsNotHostAndPort) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "missing or invalid host"},
      {":8866", "missing or invalid host"},
      {"h:", "empty port"},
      {"h:0", "the port must be 1..65535"},
      {"h:65536", "the port must be 1..65535"},
      {"h:80x", "the port must be 1..65535"},
      {"h:-1", "the port must be 1..65535"},
      {"::1", "write an IPv6 address in brackets, as [::1]:8866"},
      {"[::1", "missing ']'"},
      {"[::1]x", "unexpected text after ']'"},
      {"[::1]:", "empty port"},
      {"h:1/api/v1", "give host:port only (the command path is added)"},
      {"ftp://h", "the scheme must be http or https"},
      {"user@h:1", "missing or invalid host"},
      {"h h:1", "missing or invalid host"},
      {"h\r\nX: y", "missing or invalid host"},
  };
  for (const auto& c : cases) {
    Endpoint got;
    const std::string text = ParseEndpoint(c.text, got).Text();
    // Only a part of the error text is matched, so the full message may add more around the
    // reason.
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.text << " -> " << text;
  }
}

}  // namespace
}  // namespace ndfs::ctl
