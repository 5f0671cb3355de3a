#include "drivers/juicefs/metadata_drivers/redis_driver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>

#include "drivers/juicefs/host_sandbox.h"
#include "utils/net/private_namespace.h"

namespace ndfs::drivers::juicefs::metadata {
namespace {

using ndfs::testing::HostSandbox;
using ndfs::testing::MustRun;
using ndfs::testing::ReadFileText;
using ndfs::testing::RunInPrivateNamespaces;

std::string describe(const RedisLayout& layout) {
  std::string out = layout.url + " |";
  for (const auto& e : layout.endpoints) out += " " + e;
  out += " |";
  for (const auto& n : layout.nodes) {
    out +=
        " " + n.Host + ":" + std::to_string(n.Port) + "/" + std::to_string(n.DB) + "@" + n.Password;
  }
  return out;
}

TEST(RedisLayout, BuildsUrlsWithoutPasswordAndNodeRecords) {
  struct Case {
    std::string storageIp, port, want;
  } cases[] = {
      {"10.0.0.5", "", "redis://10.0.0.5:6379/0 | 10.0.0.5:6379 | 10.0.0.5:6379/0@pw"},
      {"10.0.0.5:6380/2", "", "redis://10.0.0.5:6380/2 | 10.0.0.5:6380 | 10.0.0.5:6379/0@pw"},
      {"10.0.0.1,10.0.0.2:26379/1", "",
       "redis://m1,10.0.0.1:5000,10.0.0.2:26379/1 | 10.0.0.1:5000 10.0.0.2:26379 |"
       " 10.0.0.1:6379/1@pw 10.0.0.2:6379/1@pw"},
      {"10.0.0.1,10.0.0.2/1", "7000",
       "redis://m1,10.0.0.1:5000,10.0.0.2:5000/1 | 10.0.0.1:5000 10.0.0.2:5000 |"
       " 10.0.0.1:7000/1@pw 10.0.0.2:7000/1@pw"},
      {"a,b/x1", "", "redis://m1,a:5000,b:5000/x1 | a:5000 b:5000 | a:6379/0@pw b:6379/0@pw"},
      {"a:b:c", "", "redis://a:b/0 | a:b | a:6379/0@pw"},
      {"h:1/3/ignored/more", "", "redis://h:1/3 | h:1 | h:6379/0@pw"},
      {"h/", "", "redis://h:6379/ | h:6379 | h:6379/0@pw"},
      {"a,,b", "",
       "redis://m1,a:5000,:5000,b:5000/0 | a:5000 :5000 b:5000 |"
       " a:6379/0@pw :6379/0@pw b:6379/0@pw"},
      {"h", "x", "redis://h:6379/0 | h:6379 | h:0/0@pw"},
  };
  for (const auto& c : cases) {
    auto layout = BuildRedisLayout(ParseStorageIp(c.storageIp), "m1", "pw", ParseNodePort(c.port));
    EXPECT_EQ(describe(layout), c.want) << c.storageIp;
  }
}

TEST(RedisLayout, PasswordWithUrlCharactersNeverEntersTheUrl) {
  auto layout = BuildRedisLayout(ParseStorageIp("10.0.0.5"), "m1", "a@b:c/d", 6379);
  EXPECT_EQ(layout.url, "redis://10.0.0.5:6379/0");
  EXPECT_EQ(layout.nodes[0].Password, "a@b:c/d");
}

TEST(IsRedisHost, MatchesAnInterfaceAddressButNeverAnEmptyEntry) {
  // The empty text stands for an interface without an IPv4 address.
  std::vector<std::string> localIps = {"10.0.0.1", ""};
  struct Case {
    std::string address;
    bool want;
  } cases[] = {{"10.0.0.1", true}, {"", false}, {"010.0.0.1", false}, {"10.0.0.2", false}};
  for (const auto& c : cases) EXPECT_EQ(IsRedisHost(c.address, localIps), c.want) << c.address;
}

TEST(DefaultMetaPassword, IsASettingWithABuiltInDefault) {
  unsetenv(kDefaultMetaPasswordEnv);
  EXPECT_EQ(DefaultMetaPassword(), "orchid.lantern.vaults");
  setenv(kDefaultMetaPasswordEnv, "", 1);
  EXPECT_EQ(DefaultMetaPassword(), "orchid.lantern.vaults");
  setenv(kDefaultMetaPasswordEnv, "from-the-environment", 1);
  EXPECT_EQ(DefaultMetaPassword(), "from-the-environment");
  unsetenv(kDefaultMetaPasswordEnv);
}

// The set-up of a node in a network namespace of the test's own, with the stock Redis
// configuration copied to /etc/redis.conf under an overlay. Stand-ins: systemctl
// (systemd is not PID 1 here), yum (not on Debian) and sysctl (vm.overcommit_memory is
// shared by the whole machine, not namespaced).
class SetupSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/redis_setup_XXXXXX";
    root_ = mkdtemp(dir);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Runs Setup with the given metadata settings; `prepare` runs first in the sandbox.
  ndfs::testing::ChildResult runSetup(const std::string& storageIp, const std::string& masterName,
                                      const std::string& password,
                                      const std::function<void(HostSandbox&)>& prepare = {}) {
    std::string logPath = root_ + "/agent.log";
    return RunInPrivateNamespaces(CLONE_NEWNET, [&] {
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      HostSandbox sandbox(root_);
      for (const char* name : {"systemctl", "yum", "sysctl"}) sandbox.AddRecorder(name);
      MustRun("ip link add nt0 type veth peer name nt1 && ip addr add 10.77.1.5/24 dev nt0");
      std::filesystem::copy_file("/etc/redis/redis.conf", "/etc/redis.conf",
                                 std::filesystem::copy_options::overwrite_existing);
      MustRun("echo 'kernel.test = 0' > /etc/sysctl.conf");
      if (prepare) prepare(sandbox);
      MetadataEndpoint endpoint;
      auto driver = NewRedisDriver({storageIp, masterName, password, ""});
      auto err = driver.Setup(endpoint);
      std::string urls;
      for (const auto& u : redisDriver.urls) urls += u + " ";
      return "err=" + err.Text() + "\nurl=" + endpoint.url + "\npassword=" + endpoint.password +
             "\nurls=" + urls + "\ncalls:\n" + sandbox.Calls() + "conf:\n" +
             ReadFileText("/etc/redis.conf") + "sysctl:\n" + ReadFileText("/etc/sysctl.conf") +
             "env:\n" + ReadFileText("/etc/ndfs/redis_exporter.env") + "log:\n" +
             ReadFileText(logPath);
    });
  }

  std::string root_;
};

const char* kExporterCalls =
    "systemctl daemon-reload\n"
    "systemctl enable ndfs_redis_exporter.service\n"
    "systemctl enable ndfs_redis_sentinel_exporter.service\n"
    "systemctl restart ndfs_redis_exporter.service\n"
    "systemctl restart ndfs_redis_sentinel_exporter.service\n";

TEST_F(SetupSandbox, LocalRedisHostIsConfiguredRestartedAndGetsTheExporters) {
  auto result = runSetup("10.77.1.5:6380/2", "m1", "p@ss:w/rd word");
  ASSERT_TRUE(result.ok) << result.output;
  const std::string& out = result.output;
  EXPECT_NE(out.find("err=\nurl=redis://10.77.1.5:6380/2\npassword=p@ss:w/rd word\n"
                     "urls=10.77.1.5:6380 \n"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find(std::string("calls:\nsysctl -p\nsystemctl enable redis\nsystemctl restart redis\n") +
               kExporterCalls + "conf:\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("\nbind 0.0.0.0 -::1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nstop-writes-on-bgsave-error no\n"), std::string::npos) << out;
  EXPECT_NE(
      out.find("requirepass \"p@ss:w/rd word\"\n"
               "sysctl:\nkernel.test = 0\nvm.overcommit_memory = 1\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("env:\nREDIS_PASSWORD=\"p@ss:w/rd word\"\n"), std::string::npos) << out;
}

TEST_F(SetupSandbox, RemoteSentinelHostsAreNotConfiguredAndDefaultPasswordApplies) {
  auto result = runSetup("10.0.0.1,10.0.0.2:26379/1", "m1", "",
                         [](HostSandbox&) { setenv(kDefaultMetaPasswordEnv, "site-default", 1); });
  ASSERT_TRUE(result.ok) << result.output;
  const std::string& out = result.output;
  EXPECT_NE(out.find("err=\nurl=redis://m1,10.0.0.1:5000,10.0.0.2:26379/1\npassword=site-default\n"
                     "urls=10.0.0.1:5000 10.0.0.2:26379 \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(std::string("calls:\n") + kExporterCalls + "conf:\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("\nrequirepass "), std::string::npos) << out;
  EXPECT_NE(out.find("env:\nREDIS_PASSWORD=\"site-default\"\n"), std::string::npos) << out;
}

// nt1 has no IPv4 address, so the node's address list holds an empty text; the empty
// entry after the trailing comma must not match it.
TEST_F(SetupSandbox, EmptyHostEntryNeverMakesThisNodeARedisHost) {
  auto result = runSetup("10.0.0.9:6379,/1", "m1", "pw");
  ASSERT_TRUE(result.ok) << result.output;
  const std::string& out = result.output;
  EXPECT_NE(out.find("url=redis://m1,10.0.0.9:6379,:5000/1\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("calls:\n") + kExporterCalls + "conf:\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("\nrequirepass "), std::string::npos) << out;
}

TEST_F(SetupSandbox, MissingRedisIsInstalledWithYumAndAnEmptyMasterNameFailsAfterIt) {
  auto result = runSetup("10.77.1.5", "", "pw",
                         [](HostSandbox& sandbox) { sandbox.Hide("/usr/bin/redis-cli"); });
  ASSERT_TRUE(result.ok) << result.output;
  EXPECT_NE(result.output.find("err=redis master name is empty\nurl=\n"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("calls:\nyum install redis -y\nconf:\n"), std::string::npos)
      << result.output;
}

TEST_F(SetupSandbox, FailedYumInstallIsReturned) {
  auto result = runSetup("10.77.1.5", "m1", "pw", [](HostSandbox& sandbox) {
    sandbox.Hide("/usr/bin/redis-cli");
    setenv("YUM_EXIT", "1", 1);
  });
  ASSERT_TRUE(result.ok) << result.output;
  EXPECT_NE(result.output.find("err=exit status 1\nurl=\n"), std::string::npos) << result.output;
}

TEST_F(SetupSandbox, FailedRedisRestartStopsBeforeTheExporters) {
  auto result =
      runSetup("10.77.1.5", "m1", "pw", [](HostSandbox&) { setenv("SYSTEMCTL_EXIT", "5", 1); });
  ASSERT_TRUE(result.ok) << result.output;
  const std::string& out = result.output;
  EXPECT_NE(out.find("err=exit status 5\nurl=\n"), std::string::npos) << out;
  EXPECT_NE(out.find("calls:\nsysctl -p\nsystemctl enable redis\nsystemctl restart redis\nconf:\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace ndfs::drivers::juicefs::metadata
