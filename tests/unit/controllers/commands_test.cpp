/*
 * Tests the command handlers, which bind a request, check its paths and pass them to the storage
 * driver, answering with a Reply that is compared in its JSON form. CommandsTest installs a
 * FakeDriver as the global fsDriver before each test and clears it afterwards, reading the calls
 * the driver recorded. PingTest runs the real health check instead, against a temporary directory
 * and a mount table the test writes itself, with dfsConfig pointing at them. Binding and path
 * failures never reach the driver and come back as success false with an error text.
 */
#include "controllers/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "config/config.h"
#include "controllers/fake_driver.h"
#include "objects/record.h"
#include "utils/file/health_check.h"

namespace ndfs::controllers {
namespace {

namespace fs = std::filesystem;
using ndfs::objects::AgentRequest;
using ndfs::testing::FakeDriver;

AgentRequest jsonPost(std::string body) {
  AgentRequest r;
  r.method = "POST";
  r.url = "/api/v1/x";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// A null reply is recorded as a test failure and yields a null json value, so the caller never
// dereferences a null Reply.
nlohmann::json replyOf(const Reply& reply) {
  EXPECT_NE(reply, nullptr);
  return reply ? nlohmann::json::parse(ndfs::objects::ToJson(*reply)) : nlohmann::json();
}

class CommandsTest : public ::testing::Test {
 protected:
  // The global fsDriver takes ownership of the driver. driver_ keeps a raw pointer that stays
  // valid until TearDown resets that global.
  void SetUp() override {
    auto driver = std::make_unique<FakeDriver>();
    driver_ = driver.get();
    ndfs::drivers::fsDriver = std::move(driver);
  }
  void TearDown() override { ndfs::drivers::fsDriver.reset(); }
  FakeDriver* driver_ = nullptr;
};

// Each handler gets a valid body, and the driver's last recorded call shows the exact arguments:
// an absent sub_dir is passed as empty, Mount adds a trailing 0, and Mount's reply also carries an
// empty version.
TEST_F(CommandsTest, PassesValidatedValuesToTheDriver) {
  struct Case {
    Reply (*handler)(const AgentRequest&);
    const char* body;
    const char* call;
    const char* reply;
  };
  const Case cases[] = {
      {Mount, R"({"mount_path":"/mnt/a","sub_dir":"s"})", "Mount(/mnt/a,s,0)",
       R"({"version":"","success":true,"error":""})"},
      {Mount, R"({"mount_path":"/mnt/a"})", "Mount(/mnt/a,,0)",
       R"({"version":"","success":true,"error":""})"},
      {SetQuota, R"({"mount_path":"/mnt/a","capacity":"10G"})", "SetQuota(/mnt/a,10G)",
       R"({"success":true,"error":""})"},
      {Clone, R"({"src_path":"/a","dst_path":"/b"})", "Clone(/a,/b)",
       R"({"success":true,"error":""})"},
      {SetupStorageMetadataBackup, R"({"path":"/backup"})", "BackupMetadata(/backup)",
       R"({"success":true,"error":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    Reply reply = c.handler(jsonPost(c.body));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(ndfs::objects::ToJson(*reply), c.reply);
    // Checked first so that back() is never called on an empty list.
    ASSERT_FALSE(driver_->Calls().empty());
    EXPECT_EQ(driver_->Calls().back(), c.call);
  }
}

TEST_F(CommandsTest, ReportsTheDriverErrorText) {
  driver_->FailWith(ndfs::NewError("juicefs failed: <exit 1> & more"));
  EXPECT_EQ(
      ndfs::objects::ToJson(*Mount(jsonPost(R"({"mount_path":"/m"})"))),
      R"({"version":"","success":false,"error":"juicefs failed: \u003cexit 1\u003e \u0026 more"})");
}

// Every handler gets an empty object, an empty body, a truncated body and numbers for the path
// fields. Each of the sixteen attempts must fail binding, and the driver must record no call.
TEST_F(CommandsTest, BindingFailuresNeverReachTheDriver) {
  for (auto handler : {Mount, SetQuota, Clone, SetupStorageMetadataBackup}) {
    for (const char* body : {"{}", "", "{", R"({"mount_path":1,"src_path":1,"path":1})"}) {
      nlohmann::json reply = replyOf(handler(jsonPost(body)));
      EXPECT_FALSE(reply["success"].get<bool>());
      EXPECT_TRUE(reply["error"].get<std::string>().starts_with("bind request body failed: "))
          << reply;
    }
  }
  EXPECT_TRUE(driver_->Calls().empty());
}

// A path starting with a dash is refused before the driver runs, and the message quotes it with
// escapes such as \n.
TEST_F(CommandsTest, RefusesPathsThatWouldBeReadAsOptions) {
  struct Case {
    Reply (*handler)(const AgentRequest&);
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {Mount, R"({"mount_path":"-o"})", R"(invalid mount_path "-o": must not begin with "-")"},
      {Mount, R"({"mount_path":"--foo=bar","sub_dir":"s"})",
       R"(invalid mount_path "--foo=bar": must not begin with "-")"},
      {SetQuota, R"({"mount_path":"-x","capacity":"1"})",
       R"(invalid mount_path "-x": must not begin with "-")"},
      {Clone, R"({"src_path":"-r","dst_path":"/b"})",
       R"(invalid src_path "-r": must not begin with "-")"},
      {Clone, R"({"src_path":"/a","dst_path":"-b"})",
       R"(invalid dst_path "-b": must not begin with "-")"},
      {SetupStorageMetadataBackup, R"({"path":"-\n"})",
       R"(invalid path "-\n": must not begin with "-")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    nlohmann::json reply = replyOf(c.handler(jsonPost(c.body)));
    EXPECT_FALSE(reply["success"].get<bool>());
    EXPECT_EQ(reply["error"], c.error);
  }
  EXPECT_TRUE(driver_->Calls().empty());

  // A dash inside or at the end of a value is an ordinary path.
  EXPECT_TRUE(
      replyOf(Clone(jsonPost(R"({"src_path":"/a-","dst_path":"/b-c"})")))["success"].get<bool>());
}

TEST_F(CommandsTest, RefusedPathsNeverReachTheDriver) {
  struct Case {
    Reply (*handler)(const AgentRequest&);
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {Mount, R"({"mount_path":"/usr/local/bin"})",
       R"(invalid mount_path "/usr/local/bin": lies below the system directory /usr)"},
      {Mount, R"({"mount_path":"rel/dir"})",
       R"(invalid mount_path "rel/dir": must be an absolute path)"},
      {Mount, R"({"mount_path":"/ok\u0000/../../../etc"})",
       R"(invalid mount_path "/ok\x00/../../../etc": contains a NUL byte)"},
      {Mount, R"({"mount_path":"/mnt/a","sub_dir":"../other"})",
       R"(invalid sub_dir "../other": must not contain a ".." element)"},
      {SetQuota, R"({"mount_path":"/a/../../b","capacity":"1"})",
       R"(invalid mount_path "/a/../../b": must not contain a ".." element)"},
      {Clone, R"({"src_path":"/etc/shadow","dst_path":"/b"})",
       R"(invalid src_path "/etc/shadow": lies below the system directory /etc)"},
      {Clone, R"({"src_path":"/a","dst_path":"/root/x"})",
       R"(invalid dst_path "/root/x": lies below the system directory /root)"},
      {SetupStorageMetadataBackup, R"({"path":"/etc/passwd"})",
       R"(invalid path "/etc/passwd": lies below the system directory /etc)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    nlohmann::json reply = replyOf(c.handler(jsonPost(c.body)));
    EXPECT_FALSE(reply["success"].get<bool>());
    EXPECT_EQ(reply["error"], c.error);
  }
  EXPECT_TRUE(driver_->Calls().empty());
}

TEST_F(CommandsTest, DriverReceivesWherePathsReallyLead) {
  // Builds dir/real and a directory symlink dir/link that points to it. dir is made canonical
  // first so the expected strings match the fully resolved paths the driver receives.
  fs::path dir = fs::temp_directory_path() / ("ndfs-commands-test-" + std::to_string(::getpid()));
  fs::create_directories(dir / "real");
  dir = fs::canonical(dir);
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string link = (dir / "link").string(), real = (dir / "real").string();

  // The driver gets link/./m/ as real/m, link/../c as dir/c because .. is applied after the link
  // is followed, and link/b.json as real/b.json, even though m, c and b.json do not exist.
  replyOf(Mount(jsonPost(R"({"mount_path":")" + link + R"(/./m/"})")));
  replyOf(Clone(jsonPost(R"({"src_path":")" + link + R"(","dst_path":")" + link + "/../c\"}")));
  replyOf(SetupStorageMetadataBackup(jsonPost(R"({"path":")" + link + "/b.json\"}")));
  EXPECT_EQ(driver_->Calls(),
            (std::vector<std::string>{"Mount(" + real + "/m,,0)",
                                      "Clone(" + real + "," + dir.string() + "/c)",
                                      "BackupMetadata(" + real + "/b.json)"}));
  fs::remove_all(dir);
}

// With fsDriver cleared, Mount must still return a failed reply that carries some error text.
TEST_F(CommandsTest, WithoutADriverTheCommandFailsInsteadOfCrashing) {
  ndfs::drivers::fsDriver.reset();
  nlohmann::json reply = replyOf(Mount(jsonPost(R"({"mount_path":"/m"})")));
  EXPECT_FALSE(reply["success"].get<bool>());
  EXPECT_FALSE(reply["error"].get<std::string>().empty());
}

// These handlers return a null Reply without reading the body, so even broken JSON causes no error
// and no driver call.
TEST_F(CommandsTest, AcknowledgingCommandsReadNothing) {
  for (auto handler : {Connect, ConnectStorage, UMount, RestoreStorageMetadata}) {
    EXPECT_EQ(handler(jsonPost("{not json")), nullptr);
  }
  EXPECT_TRUE(driver_->Calls().empty());
}

// Ping runs the real health check on a temporary directory, listed in a mount table
// of the test's own, as the configured storage directory and mount point.
class PingTest : public ::testing::Test {
 protected:
  // Writes 64 KiB into root/mnt and points dfsConfig at root with mount point /mnt. The secrets
  // are set so the tests can see them blanked in the echo.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ndfs-ping-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "mnt");
    // Some used space, so that the used capacity cannot be 0 by chance.
    std::ofstream(root_ / "mnt" / "data") << std::string(64 * 1024, 'x');
    mtab_ = root_ / "mtab";

    auto& config = ndfs::config::dfsConfig;
    config = {};
    config.Version = "1";
    config.Storage.Directory = root_.string();
    config.Storage.Driver.MountPoint = "/mnt";  // placed under the directory all the same
    config.Storage.Driver.Type = "juicefs";
    config.Storage.Driver.Metadata.Password = "meta-secret";
    config.Storage.Backend.AccessKey = "ak";
    config.Storage.Backend.SecretKey = "s3-secret";
  }
  // Resets dfsConfig so that no later test sees these values.
  void TearDown() override {
    ndfs::config::dfsConfig = {};
    fs::remove_all(root_);
  }
  // Lists root/mnt in the test's mount table in the device, mount point, type and options form,
  // which makes the mount point count as mounted.
  void listMountPoint() {
    std::ofstream(mtab_) << "tmpfs " << (root_ / "mnt").string() << " tmpfs rw 0 0\n";
  }

  // The check of the agent, but on the test's own mount table.
  Reply ping(const std::string& body) {
    return Ping(jsonPost(body), {mtab_.string(), std::chrono::seconds(10)});
  }

  fs::path root_;
  fs::path mtab_;
};

// With the mount point listed, ping succeeds and reports a nonzero used capacity as an unsigned
// number. It echoes the configuration with password and secretKey blanked while accessKey stays.
TEST_F(PingTest, HealthyMountPointReportsUsageAndEchoesConfigurationWithoutSecrets) {
  listMountPoint();
  nlohmann::json reply = replyOf(ping("{}"));
  EXPECT_TRUE(reply["success"].get<bool>()) << reply;
  EXPECT_EQ(reply["error"], "");
  ASSERT_TRUE(reply["usedCapacity"].is_number_unsigned()) << reply;
  EXPECT_GT(reply["usedCapacity"].get<std::uint64_t>(), 0u);
  const nlohmann::json& config = reply["config"];
  EXPECT_EQ(config["storage"]["driver"]["Metadata"]["password"], "");
  EXPECT_EQ(config["storage"]["backend"]["secretKey"], "");
  EXPECT_EQ(config["storage"]["backend"]["accessKey"], "ak");
  EXPECT_EQ(config["storage"]["directory"], root_.string());
  // The configuration itself keeps its secrets.
  EXPECT_EQ(ndfs::config::dfsConfig.Storage.Backend.SecretKey, "s3-secret");
}

// Binding and the health check are separate: the empty body fails binding with EOF, yet the used
// capacity is still measured.
TEST_F(PingTest, EmptyBodyFailsBindingButKeepsTheUsage) {
  listMountPoint();
  nlohmann::json reply = replyOf(ping(""));
  EXPECT_FALSE(reply["success"].get<bool>());
  EXPECT_EQ(reply["error"], "bind request body failed: EOF");
  EXPECT_GT(reply["usedCapacity"].get<std::uint64_t>(), 0u);
}

// With an empty mount table the check fails at the mtab stage, whose name leads the error. The
// body is never parsed, the used capacity stays 0, and the configuration is still echoed.
TEST_F(PingTest, UnhealthyMountPointReportsTheStageAndSkipsTheBody) {
  std::ofstream(mtab_) << "";  // the mount point is not mounted
  nlohmann::json reply = replyOf(ping("not even json"));
  EXPECT_FALSE(reply["success"].get<bool>());
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("MTAB_CHECK_ERROR,")) << reply;
  EXPECT_EQ(reply["usedCapacity"], 0);
  EXPECT_EQ(reply["config"]["storage"]["driver"]["mountPoint"], "/mnt");
}

}  // namespace
}  // namespace ndfs::controllers
