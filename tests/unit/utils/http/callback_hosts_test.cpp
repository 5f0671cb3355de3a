/*
 * Tests CallbackHosts, which is parsed from a comma-separated string of host names, single
 * addresses and CIDR blocks, and how Allows matches a host from a URL against it. Parse returns an
 * error that is false on success, and when it fails it leaves the list as it was. An empty list
 * allows any host. HostOf takes a URL's host as it will be connected to.
 */
#include "utils/http/callback_hosts.h"

#include <gtest/gtest.h>

namespace ndfs::http {
namespace {

TEST(CallbackHosts, AllowsOnlyListedNamesAddressesAndBlocks) {
  CallbackHosts hosts;
  // Blanks and empty entries are skipped, names match regardless of case or a trailing dot, and a
  // bracketed IPv6 address counts as a single address.
  ASSERT_FALSE(CallbackHosts::Parse(
      " mgmt.Example.com. , 192.168.10.0/24,10.1.2.3,, 2001:db8::/32, [fe80::1] ", hosts));
  const std::pair<const char*, bool> cases[] = {
      {"mgmt.example.com", true},      {"MGMT.EXAMPLE.COM.", true},
      {"other.example.com", false},    {"example.com", false},
      {"192.168.10.77", true},         {"192.168.11.1", false},
      {"10.1.2.3", true},              {"10.1.2.4", false},
      {"[2001:db8:1::5]", true},       {"[2001:db9::1]", false},
      {"[fe80::1]", true},             {"[::ffff:192.168.10.5]", true},
      {"[::ffff:127.0.0.1]", false},   {"127.0.0.1", false},
      {"localhost", false},            {"", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(hosts.Allows(host), allowed) << host;
}

TEST(CallbackHosts, AnEmptyListAllowsAnyHost) {
  CallbackHosts hosts;
  ASSERT_FALSE(CallbackHosts::Parse(" , ", hosts));
  EXPECT_TRUE(hosts.AllowsAny());
  EXPECT_TRUE(hosts.Allows("anything.example"));
}

TEST(CallbackHosts, RefusesEntriesThatAreNoHost) {
  const char* cases[] = {"a b",     "10.0.0.0/33", "::/129",   "10.0.0.0/x",
                         "host/24", "x@y",         "10.0.0.0/"};
  for (const char* entry : cases) {
    CallbackHosts hosts;
    // The valid first entry comes before each bad one, so the expected error must name the bad
    // one.
    const ndfs::Error err = CallbackHosts::Parse(std::string("ok.example, ") + entry, hosts);
    ASSERT_TRUE(err) << entry;
    EXPECT_TRUE(err.Text().starts_with(std::string("invalid entry \"") + entry +
                                       "\" in security.callbackHosts: "))
        << err.Text();
    // The valid first entry is not kept when a later one fails.
    EXPECT_TRUE(hosts.AllowsAny());  // unchanged
  }
}

TEST(CallbackHosts, HostOfReadsTheUrlsHostAsTheClientWillConnectToIt) {
  // Text that is not a URL yields an empty host.
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pw@Example.com:8080/x?y", "Example.com"},
      {"https://[::1]:9/cb", "[::1]"},
      {"http://127.1/cb", "127.0.0.1"},  // the short form is the address it stands for
      {"not a url", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(CallbackHosts::HostOf(url), host) << url;
}

}  // namespace
}  // namespace ndfs::http
