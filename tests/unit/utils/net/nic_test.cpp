/*
 * Tests interface discovery in utils/net. GetAllNics and GetLocalIps read a directory laid out
 * like /sys/class/net, either a path given by the test, which FakeNetDir builds under /tmp, or the
 * default, which the RealInterfaces cases read inside a private network namespace set up by
 * RunInPrivateNamespaces. GetAllNics returns a result holding a map from interface name to Name,
 * Mac and Ip, or an error with a cause. IsLocalIp is checked as a plain text match.
 */
#include "utils/net/nic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "utils/net/private_namespace.h"

namespace ndfs::net {
namespace {

namespace fs = std::filesystem;

// A directory laid out like /sys/class/net: each interface is a symbolic link to a
// directory holding an "address" file.
class FakeNetDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nic_test_XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "devices");
    fs::create_directories(root_ / "net");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Mirrors sysfs: the real directory under devices holds the address file, and the entry under
  // net is a symlink to it.
  void addInterface(const std::string& name, const std::string& address) {
    fs::path device = root_ / "devices" / name;
    fs::create_directories(device);
    std::ofstream(device / "address") << address;
    fs::create_directory_symlink(device, root_ / "net" / name);
  }
  std::string netDir() const { return (root_ / "net").string(); }

  fs::path root_;
};

TEST_F(FakeNetDir, SkipsLoopbackIfbGreAndPimregByExactRules) {
  // Judging by the expected names, "lo", "gre0" and "pimreg" are skipped only as exact names while
  // any name containing "ifb" is skipped; "gre1" and "pimreg1" stay, and names come out in map
  // order.
  for (const char* name :
       {"lo", "ifb0", "ifb1", "myifbx", "gre0", "pimreg", "gre1", "pimreg1", "eth0"}) {
    addInterface(name, "aa:bb:cc:dd:ee:ff\n");
  }
  auto result = GetAllNics(netDir());
  ASSERT_TRUE(result.ok()) << result.error().Text();
  std::vector<std::string> names;
  for (const auto& [name, nic] : *result) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "gre1", "pimreg1"}));
}

TEST_F(FakeNetDir, TrimsTheMacAndKeepsItUninterpreted) {
  // Surrounding whitespace and the newline are trimmed; an empty address file gives an empty Mac,
  // not an error.
  addInterface("eth0", "  02:42:ac:11:00:02 \n");
  addInterface("wg0", "");
  auto result = GetAllNics(netDir());
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(result->at("eth0").Mac, "02:42:ac:11:00:02");
  EXPECT_EQ(result->at("eth0").Name, "eth0");
  EXPECT_EQ(result->at("wg0").Mac, "");
}

TEST_F(FakeNetDir, SkipsRealDirectoriesButFailsOnAPlainFileEntry) {
  // A real directory, as opposed to a symlink, is skipped, while a plain file fails the whole call
  // with its address path in the message; GetLocalIps then returns no addresses at all.
  addInterface("eth0", "aa\n");
  fs::create_directory(fs::path(netDir()) / "a_real_directory");
  EXPECT_TRUE(GetAllNics(netDir()).ok());

  // Like the bonding driver's control file: not a directory, not skipped, no address.
  std::ofstream(fs::path(netDir()) / "bonding_masters") << "";
  auto result = GetAllNics(netDir());
  ASSERT_FALSE(result.ok());
  std::string path = netDir() + "/bonding_masters/address";
  EXPECT_EQ(result.error().Text().rfind("unable to read the mac file[" + path + "]: ", 0), 0u)
      << result.error().Text();
  EXPECT_TRUE(result.error().Cause());
  EXPECT_TRUE(GetLocalIps(netDir()).empty());
}

TEST_F(FakeNetDir, MissingDirectoryFailsAndGivesNoAddresses) {
  auto result = GetAllNics(netDir() + "/absent");
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(GetLocalIps(netDir() + "/absent").empty());
}

TEST(IsLocalIp, ComparesWholeTextsWithoutParsing) {
  struct Case {
    std::string ip;
    std::vector<std::string> list;
    bool want;
  } cases[] = {
      {"10.0.0.1", {"10.0.0.1"}, true},   {"010.0.0.1", {"10.0.0.1"}, false},
      {"10.0.0.1", {"10.0.0.10"}, false}, {"10.0.0.1", {}, false},
      {"", {"10.0.0.1"}, false},          {"", {"10.0.0.1", ""}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalIp(c.ip, c.list), c.want) << "ip=" << c.ip;
  }
}

// The real kernel in a network namespace of the test's own: a veth pair where one end
// carries an address and the other none.
TEST(RealInterfaces, ReportsIpv4AddressesAndEmptyTextForInterfacesWithoutOne) {
  // The namespace shows only lo, which is skipped; nt0 gets two addresses but reports only the
  // first added, nt1 reports an empty Ip, and both have a MAC, so the sorted GetLocalIps holds ""
  // for nt1 ahead of 10.77.0.5.
  auto result = ndfs::testing::RunInPrivateNamespaces(CLONE_NEWNET, [] {
    ndfs::testing::MustRun("ip link add nt0 type veth peer name nt1");
    ndfs::testing::MustRun("ip addr add 10.77.0.5/24 dev nt0");
    ndfs::testing::MustRun("ip addr add 10.77.0.6/24 dev nt0");
    auto nics = GetAllNics();
    if (!nics) return "error: " + nics.error().Text();
    std::string out;
    for (const auto& [name, nic] : *nics) {
      out += name + "=" + nic.Ip + (nic.Mac.empty() ? "" : "+mac") + ";";
    }
    auto ips = GetLocalIps();
    std::sort(ips.begin(), ips.end());
    out += "|";
    for (const auto& ip : ips) out += "[" + ip + "]";
    return out;
  });
  ASSERT_TRUE(result.ok) << result.output;
  EXPECT_EQ(result.output, "nt0=10.77.0.5+mac;nt1=+mac;|[][10.77.0.5]");
}

TEST(RealInterfaces, OnlyLoopbackGivesNothing) {
  // A fresh network namespace has only lo, so both calls give nothing and GetAllNics does not
  // fail.
  auto result = ndfs::testing::RunInPrivateNamespaces(CLONE_NEWNET, [] {
    auto nics = GetAllNics();
    if (!nics) return "error: " + nics.error().Text();
    return std::to_string(nics->size()) + "/" + std::to_string(GetLocalIps().size());
  });
  ASSERT_TRUE(result.ok) << result.output;
  EXPECT_EQ(result.output, "0/0");
}

}  // namespace
}  // namespace ndfs::net
