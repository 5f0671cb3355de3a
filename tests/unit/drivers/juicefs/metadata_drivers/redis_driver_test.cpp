#include "drivers/juicefs/metadata_drivers/redis_driver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "drivers/juicefs/host_sandbox.h"
#include "drivers/juicefs/metadata_drivers/exporter_units.h"
#include "drivers/juicefs/metadata_drivers/redis_server_files.h"
#include "utils/net/private_namespace.h"

namespace ndfs::drivers::juicefs::metadata {
namespace {

using ndfs::testing::HostSandbox;
using ndfs::testing::MustRun;
using ndfs::testing::ReadFileText;
using ndfs::testing::RunInPrivateNamespaces;

// Flattens a layout into "url | endpoints | host:port/db@password ..." so each case compares as
// one string.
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

// In a single-host layout, an explicit port and db reach the URL, but the node record keeps
// 6379/0. With several comma-separated hosts, the layout becomes a sentinel URL led by the master
// name, and a host without a port gets 5000. A db suffix then applies to the URL and the node
// records alike. Extra ':' or '/' fields are dropped, an empty entry stays as ":5000", and the
// port text "x" gives 0.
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

// The password is kept only in the node record, so '@', ':' and '/' cannot change the URL's
// meaning.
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

// An unset or empty variable falls back to the built-in value; any non-empty value overrides it.
TEST(DefaultMetaPassword, IsASettingWithABuiltInDefault) {
  unsetenv(kDefaultMetaPasswordEnv);
  EXPECT_EQ(DefaultMetaPassword(), "orchid.lantern.vaults");
  setenv(kDefaultMetaPasswordEnv, "", 1);
  EXPECT_EQ(DefaultMetaPassword(), "orchid.lantern.vaults");
  setenv(kDefaultMetaPasswordEnv, "from-the-environment", 1);
  EXPECT_EQ(DefaultMetaPassword(), "from-the-environment");
  // Unset again so later tests in this process start from the built-in default.
  unsetenv(kDefaultMetaPasswordEnv);
}

// The set-up of a node in a network namespace of the test's own, with the stock Redis
// configuration copied to /etc/redis.conf under an overlay and an empty tmpfs over the
// packages' unit directory (a test adds the unit files it needs). Stand-ins: systemctl
// (systemd is not PID 1 here), yum (not on Debian) and sysctl (vm.overcommit_memory is
// shared by the whole machine, not namespaced).
// The node section's settings, and the Redis configuration file a set-up result shows.
struct NodeFiles {
  // configFile and exporter are passed to the driver as its node settings, where empty means the
  // default. confToShow is the file the result bundle prints.
  std::string configFile, exporter;
  std::string confToShow = "/etc/redis.conf";
};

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
                                      const std::function<void(HostSandbox&)>& prepare = {},
                                      const NodeFiles& node = {}) {
    std::string logPath = root_ + "/agent.log";
    // CLONE_NEWNET keeps the veth pair and its address inside this child, so the host's interfaces
    // decide nothing.
    return RunInPrivateNamespaces(CLONE_NEWNET, [&] {
      // stderr is redirected to the log file so the driver's messages appear under "log:".
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      HostSandbox sandbox(root_);
      for (const char* name : {"systemctl", "yum", "sysctl"}) sandbox.AddRecorder(name);
      // Only nt0 gets an IPv4 address; nt1 stays without one, which puts an empty entry in the
      // node's address list.
      MustRun("ip link add nt0 type veth peer name nt1 && ip addr add 10.77.1.5/24 dev nt0");
      std::filesystem::copy_file("/etc/redis/redis.conf", "/etc/redis.conf",
                                 std::filesystem::copy_options::overwrite_existing);
      // An empty tmpfs over the packages' unit directory means only units a test creates are found
      // there.
      MustRun("mount -t tmpfs units /usr/lib/systemd/system");
      MustRun("echo 'kernel.test = 0' > /etc/sysctl.conf");
      // prepare runs after the stock set-up, so it can remove files, hide programs or set recorder
      // exit codes.
      if (prepare) prepare(sandbox);
      MetadataEndpoint endpoint;
      auto driver =
          NewRedisDriver({storageIp, masterName, password, "", node.configFile, node.exporter});
      auto err = driver.Setup(endpoint);
      std::string urls;
      // The urls section shows each host:port endpoint followed by a space.
      for (const auto& u : redisDriver.urls) urls += u + " ";
      return "err=" + err.Text() + "\nurl=" + endpoint.url + "\npassword=" + endpoint.password +
             "\nurls=" + urls + "\ncalls:\n" + sandbox.Calls() + "conf:\n" +
             ReadFileText(node.confToShow) + "sysctl:\n" + ReadFileText("/etc/sysctl.conf") +
             "env:\n" + ReadFileText("/etc/ndfs/redis_exporter.env") + "unit:\n" +
             ReadFileText("/etc/systemd/system/ndfs_redis_exporter.service") + "log:\n" +
             ReadFileText(logPath);
    });
  }

  std::string root_;
};

// The call sequence of a start whose unit files are new, and so needs a reload.
const char* kExporterCalls =
    "systemctl daemon-reload\n"
    "systemctl is-enabled --quiet ndfs_redis_exporter.service\n"
    "systemctl is-enabled --quiet ndfs_redis_sentinel_exporter.service\n"
    "systemctl restart ndfs_redis_exporter.service\n"
    "systemctl restart ndfs_redis_sentinel_exporter.service\n";

TEST_F(SetupSandbox, LocalRedisHostIsConfiguredRestartedAndGetsTheExporters) {
  // The address is local, so sysctl -p, the Redis enable check and the restart come before the
  // exporters. The configuration gains bind, stop-writes-on-bgsave-error and a quoted requirepass,
  // and sysctl.conf gains vm.overcommit_memory = 1.
  auto result = runSetup("10.77.1.5:6380/2", "m1", "p@ss:w/rd word");
  ASSERT_TRUE(result.ok) << result.output;
  const std::string& out = result.output;
  EXPECT_NE(out.find("err=\nurl=redis://10.77.1.5:6380/2\npassword=p@ss:w/rd word\n"
                     "urls=10.77.1.5:6380 \n"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find(std::string("calls:\nsysctl -p\nsystemctl is-enabled --quiet redis\n"
                           "systemctl restart redis\n") +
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
  // An empty password takes the site default from the environment. Neither host is local, so only
  // the exporters are started.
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
  // Hiding redis-cli makes Redis look absent, so yum installs it. The empty master name then fails
  // the set-up and leaves the URL empty.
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
  // systemctl fails every call here, is-enabled too: the unit is enabled first.
  EXPECT_NE(out.find("calls:\nsysctl -p\nsystemctl is-enabled --quiet redis\n"
                     "systemctl enable redis\nsystemctl restart redis\nconf:\n"),
            std::string::npos)
      << out;
}

// A stock Debian node: no /etc/redis.conf, the server reads /etc/redis/redis.conf and
// runs as redis-server (redis is only its alias), and Debian's own exporter unit would
// hold :9121 without the password.
TEST_F(SetupSandbox, DebianNodeGetsItsOwnRedisFileAndUnitAndTheExporterPortIsTheAgents) {
  // The Debian layout is built here: /etc/redis.conf is removed, and redis-server and
  // prometheus-redis-exporter units are created. The driver must then restart redis-server and
  // disable Debian's exporter before starting its own.
  auto debian = [](HostSandbox&) {
    std::filesystem::remove("/etc/redis.conf");
    MustRun("touch /usr/lib/systemd/system/redis-server.service "
            "/usr/lib/systemd/system/prometheus-redis-exporter.service");
  };
  // This run sets node.redisExporter and shows /etc/redis/redis.conf, the file FindRedisConfig
  // falls back to once /etc/redis.conf is gone.
  auto result = runSetup("10.77.1.5", "m1", "pw", debian,
                         {"", "/usr/bin/prometheus-redis-exporter", "/etc/redis/redis.conf"});
  ASSERT_TRUE(result.ok) << result.output;
  const std::string& out = result.output;
  EXPECT_NE(out.find(std::string("calls:\nsysctl -p\nsystemctl is-enabled --quiet redis-server\n"
                                 "systemctl restart redis-server\n"
                                 "systemctl is-enabled --quiet prometheus-redis-exporter.service\n"
                                 "systemctl disable --now prometheus-redis-exporter.service\n") +
                     kExporterCalls + "conf:\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nbind 0.0.0.0 -::1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("requirepass \"pw\"\nsysctl:"), std::string::npos) << out;
  EXPECT_NE(out.find("ExecStart=/usr/bin/prometheus-redis-exporter  -web.listen-address :9121\n"),
            std::string::npos)
      << out;
  // The log names the configuration file that was chosen.
  EXPECT_NE(out.find("configuring the local Redis server in /etc/redis/redis.conf"),
            std::string::npos)
      << out;
}

// node.redisConfig wins over every file that exists; the others stay untouched. An
// exporter program that cannot run is named once; start-up goes on.
TEST_F(SetupSandbox, ConfiguredRedisFileIsTheOneEdited) {
  auto custom = [](HostSandbox&) {
    std::filesystem::copy_file("/etc/redis/redis.conf", "/etc/redis/custom.conf",
                               std::filesystem::copy_options::overwrite_existing);
  };
  // The first run shows the configured file gained requirepass. The second run, with the same
  // setting, shows that /etc/redis.conf did not.
  auto result = runSetup("10.77.1.5", "m1", "pw", custom,
                         {"/etc/redis/custom.conf", "", "/etc/redis/custom.conf"});
  ASSERT_TRUE(result.ok) << result.output;
  EXPECT_NE(result.output.find("requirepass \"pw\"\nsysctl:"), std::string::npos)
      << result.output;
  auto untouched = runSetup("10.77.1.5", "m1", "pw", custom,
                            {"/etc/redis/custom.conf", "", "/etc/redis.conf"});
  ASSERT_TRUE(untouched.ok) << untouched.output;
  const std::string& out = untouched.output;
  EXPECT_EQ(out.find("\nrequirepass "), std::string::npos) << out;
  // With no exporter setting, the unit uses kRedisExporterProgram. That program is absent here, so
  // a warning is logged and the set-up still succeeds.
  EXPECT_NE(out.find("ExecStart=" + std::string(kRedisExporterProgram) +
                     "  -web.listen-address :9121\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("the Redis exporter program " + std::string(kRedisExporterProgram) +
                     " cannot be run (No such file or directory); set node.redisExporter"),
            std::string::npos)
      << out;
}

TEST(FindRedisConfig, PrefersTheSettingThenTheRhelFileThenTheDistributionsFile) {
  namespace fs = std::filesystem;
  char dir[] = "/tmp/find_redis_conf_XXXXXX";
  // root prefixes every lookup, so the cases never touch the real /etc.
  const std::string root = mkdtemp(dir);
  fs::create_directories(root + "/etc/redis");
  const struct {
    std::vector<std::string> files;
    std::string configured, found;
  } cases[] = {
      {{}, "", "/etc/redis.conf"},  // neither: the set-up creates the RHEL file
      {{"/etc/redis/redis.conf"}, "", "/etc/redis/redis.conf"},
      {{"/etc/redis.conf", "/etc/redis/redis.conf"}, "", "/etc/redis.conf"},
      {{"/etc/redis.conf"}, "/srv/redis/6379.conf", "/srv/redis/6379.conf"},
  };
  for (const auto& c : cases) {
    // Both candidates are removed before each case, so only that case's files exist.
    for (const char* f : {"/etc/redis.conf", "/etc/redis/redis.conf"}) fs::remove(root + f);
    for (const auto& f : c.files) std::ofstream(root + f) << "port 6379\n";
    EXPECT_EQ(FindRedisConfig(c.configured, root), c.found) << c.configured;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace ndfs::drivers::juicefs::metadata
