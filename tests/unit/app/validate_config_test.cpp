/*
 * Tests for the configuration check. ValidateConfig turns a decoded Configuration and its
 * DecodeReport into a list of findings, each a warning or a problem, marked "line N:" when the
 * setting has a place in the file. CheckConfig prints those findings for a file and returns a
 * status. ValidateAtStart logs the warnings and returns the problems as one error. Each case
 * writes YAML into a scratch directory, decodes it and then checks it, so checks of file modes and
 * of paths that the settings name see real files.
 */
#include "app/validate_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/check_config.h"
#include "config/config.h"

namespace ndfs::app {

// Lets gtest print findings readably when two vectors differ; it sits in ndfs::app so that
// argument-dependent lookup finds it.
void PrintTo(const ConfigFinding& finding, std::ostream* os) {
  *os << (finding.warning ? "warning: " : "problem: ") << finding.text;
}

namespace {

constexpr const char* kNfs =
    "storage:\n"
    "  directory: /data\n"
    "  driver:\n"
    "    type: nfs\n"
    "  backend:\n"
    "    endpoint: nfs.example:/export\n";

constexpr const char* kJuicefs =
    "storage:\n"
    "  directory: /data\n"
    "  driver:\n"
    "    mountPoint: jfs\n"
    "    type: juicefs\n"
    "    metadata:\n"
    "      storageIp: 10.0.0.1:6380,10.0.0.2/1\n"
    "      masterName: m1\n"
    "      password: pw\n"
    "  backend:\n"
    "    type: s3\n"
    "    endpoint: https://bucket.example\n"
    "    accessKey: AK\n"
    "    secretKey: SK\n";

// The first field is the warning flag: false marks a problem and true a warning.
ConfigFinding problem(std::string text) { return {false, std::move(text)}; }
ConfigFinding warning(std::string text) { return {true, std::move(text)}; }

// The search resumes after the inserted text, so a replacement that contains `from` cannot loop.
// For example, "aa" with "a" replaced by "aa" finds 0, then 2, and ends as "aaaa".
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A scratch directory with the configuration file and the files its settings name;
// "@DIR@" in a configuration text stands for the directory.
class ValidateConfigTest : public ::testing::Test {
 protected:
  // The variable is cleared because whether the built-in password warning appears depends on it,
  // and the caller's environment must not change the results.
  void SetUp() override {
    char tmpl[] = "/tmp/ndfs-validate-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::unsetenv("NDFS_DEFAULT_META_PASSWORD");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The file is chmodded after it is written because the mode of a newly created file depends on
  // the umask, while the checks read the exact mode.
  std::string file(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // The same chmod after mkdir, for the same umask reason: the spool check reads the exact mode.
  std::string directory(const std::string& name, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), mode), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // The findings for `text` written to ndfs.yaml with `mode`.
  std::vector<ConfigFinding> validate(const std::string& text, mode_t mode = 0600) {
    // The path is kept in path_ so cases can fill in "@PATH@" afterwards and CheckConfig can
    // reread the same file. Decoding reads the file back, so "@DIR@" is already replaced by then.
    path_ = file("ndfs.yaml", replaceAll(text, "@DIR@", dir_), mode);
    std::ifstream in(path_);
    std::stringstream read;
    read << in.rdbuf();
    config::Configuration config;
    // The report carries what decoding found, such as errors and unknown keys with their lines,
    // and ValidateConfig turns it into findings.
    const config::DecodeReport report = config::DecodeConfigText(read.str(), config);
    return ValidateConfig(path_, config, report);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ValidateConfigTest, FindsEveryProblemStartUpWouldStopAt) {
  // A token readable by group and others must be refused, while the TLS files hold no PEM data, so
  // loading the certificate fails.
  file("token", "t0ken\n", 0644);
  file("tls.key", "not a key\n");
  file("tls.crt", "not a certificate\n");
  // A spool directory open to others, and a symbolic link in place of one, must each be refused.
  directory("open-spool", 0755);
  ::symlink("/tmp", (dir_ + "/linked-spool").c_str());
  struct Case {
    const char* name;
    std::string text;
    std::vector<ConfigFinding> want;
  } cases[] = {
      {"complete nfs", kNfs, {}},
      {"complete juicefs", kJuicefs, {}},
      {"relative storage directory", replaceAll(kNfs, "/data", "data"),
       {problem("line 2: storage.directory \"data\": not an absolute directory")}},
      {"nfs export without a path", replaceAll(kNfs, "nfs.example:/export", "nfs.example"),
       {problem("line 6: storage.backend.endpoint \"nfs.example\": not an NFS export "
                "\"host:/path\"")}},
      {"empty juicefs mount point", replaceAll(kJuicefs, "mountPoint: jfs", "mountPoint: \"\""),
       {problem("line 4: storage.driver.mountPoint is not set (the juicefs driver needs it)")}},
      {"missing master name", replaceAll(kJuicefs, "      masterName: m1\n", ""),
       {problem("storage.driver.metadata.masterName is not set (the juicefs driver needs it)")}},
      {"redis ports and database",
       replaceAll(replaceAll(kJuicefs, "6380,10.0.0.2/1", "0,10.0.0.2:70000/one"),
                  "password: pw\n", "password: pw\n      port: \"65536\"\n"),
       {problem("line 10: storage.driver.metadata.port \"65536\": not a port (1-65535)"),
        problem("line 7: storage.driver.metadata.storageIp \"10.0.0.1:0,10.0.0.2:70000/one\": "
                "port \"0\" of host \"10.0.0.1\" is not a port (1-65535)"),
        problem("line 7: storage.driver.metadata.storageIp \"10.0.0.1:0,10.0.0.2:70000/one\": "
                "port \"70000\" of host \"10.0.0.2\" is not a port (1-65535)"),
        problem("line 7: storage.driver.metadata.storageIp \"10.0.0.1:0,10.0.0.2:70000/one\": "
                "database \"one\" is not a number")}},
      {"node files",
       std::string(kJuicefs) + "node:\n  redisConfig: redis.conf\n"
                               "  redisExporter: /usr/bin/redis exporter\n",
       {problem("line 16: node.redisConfig \"redis.conf\": not an absolute path"),
        problem("line 17: node.redisExporter \"/usr/bin/redis exporter\": not an absolute path "
                "without blanks or control characters")}},
      {"unsupported type", replaceAll(kNfs, "type: nfs", "type: NFS"),
       {problem("line 4: storage.driver.type \"NFS\": unsupported file system type (\"juicefs\" "
                "or \"nfs\")")}},
      {"log level", std::string(kNfs) + "log:\n  level: loud\n",
       {problem("line 8: log.level: invalid level \"loud\": want error, warning, info or debug")}},
      {"listen addresses",
       std::string(kNfs) +
           "http:\n  addr: localhost:99999\n  maxConnsPerClient: 0\n"
           "metrics:\n  addr: 9567\n  listen: nonsense\n  public: yes\n",
       {problem("line 8: invalid http.addr: listen tcp: address localhost:99999: invalid port"),
        problem("line 9: invalid http.maxConnsPerClient \"0\": not a positive integer"),
        problem("line 11: invalid metrics.addr: listen tcp: address 9567: missing port in "
                "address"),
        problem("line 12: invalid metrics.listen: listen tcp: address nonsense: missing port in "
                "address"),
        problem("line 13: metrics.public \"yes\": want true or false")}},
      {"security files",
       std::string(kNfs) +
           "security:\n  tokenFile: @DIR@/token\n  tlsCertFile: @DIR@/tls.crt\n"
           "  tlsKeyFile: @DIR@/tls.key\n",
       {problem("line 8: security.tokenFile " + dir_ +
                "/token: open to group or others (mode 0644): allow its owner only (chmod 600)"),
        // Put on the setting whose file failed.
        problem("line 9: security.tlsCertFile: tls certificate " + dir_ +
                "/tls.crt: no start line")}},
      {"client CA without TLS", std::string(kNfs) + "security:\n  clientCAFile: /ca.pem\n",
       {problem("security.clientCAFile needs security.tlsCertFile and security.tlsKeyFile")}},
      {"allowed paths and callback hosts",
       std::string(kNfs) + "security:\n  allowedPaths: /srv, data\n  callbackHosts: 10.0.0.0/33\n",
       {problem("line 8: security.allowedPaths entry \"data\" is not an absolute directory: it "
                "allows nothing"),
        problem("line 9: invalid entry \"10.0.0.0/33\" in security.callbackHosts: bad prefix "
                "length")}},
      {"delivery durations and counts",
       std::string(kNfs) + "delivery:\n  retryFor: 1 hour\n  spoolMax: -1\n",
       {problem("line 8: invalid delivery.retryFor: time: unknown unit \" hour\" in duration "
                "\"1 hour\""),
        problem("line 9: invalid delivery.spoolMax \"-1\": not a positive integer")}},
      {"spool directory open to others",
       std::string(kNfs) + "delivery:\n  spoolDir: @DIR@/open-spool\n",
       {problem("line 8: invalid delivery.spoolDir \"" + dir_ +
                "/open-spool\": its mode 0755 grants group or other permission (chmod 700)")}},
      {"spool directory through a link",
       std::string(kNfs) + "delivery:\n  spoolDir: @DIR@/linked-spool\n",
       {problem("line 8: invalid delivery.spoolDir \"" + dir_ +
                "/linked-spool\": it is a symbolic link")}},
      {"spool directory in a missing parent",
       std::string(kNfs) + "delivery:\n  spoolDir: @DIR@/none/spool\n",
       {problem("line 8: invalid delivery.spoolDir \"" + dir_ +
                "/none/spool\": unable to create it: No such file or directory")}},
      {"spool directory still to be made", std::string(kNfs) + "delivery:\n  spoolDir: @DIR@/new\n",
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate(c.text), c.want) << c.name;
  }
  // A missing spool directory whose parent exists passes the check, but checking alone must not
  // create it.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/new")) << "the check made the spool directory";
}

// An unknown key is only warned about and then ignored, so the misspelled "mountpoint" leaves
// mountPoint unset and brings a problem with no line. After a decoding error the problem comes
// first, unknown keys are still reported, and no other setting is checked.
TEST_F(ValidateConfigTest, ReportsUnknownKeysAndStopsAtWhatDoesNotDecode) {
  EXPECT_EQ(validate(replaceAll(kJuicefs, "mountPoint", "mountpoint")),
            (std::vector<ConfigFinding>{
                warning("line 4: unknown key \"storage.driver.mountpoint\", ignored"),
                problem("storage.driver.mountPoint is not set (the juicefs driver needs it)")}));
  EXPECT_EQ(validate(std::string(kNfs) + "extra:\n  a: 1\n"),
            (std::vector<ConfigFinding>{warning("line 7: unknown key \"extra\", ignored")}));
  // Settings after a decoding error may be missing only because of it: not checked.
  EXPECT_EQ(validate("typo: 1\nstorage: [a]\n"),
            (std::vector<ConfigFinding>{
                problem("Error unmarshaling YAML: line 2: cannot decode a list into storage (a "
                        "mapping expected)"),
                warning("line 1: unknown key \"typo\", ignored")}));
}

TEST_F(ValidateConfigTest, WarnsAboutPlaceholdersTheBuiltInPasswordAndReadableSecrets) {
  // The same warning gets a "line N:" prefix when the file itself spells out the built-in
  // password.
  const std::string builtIn =
      "the metadata service uses the built-in default password; set "
      "NDFS_DEFAULT_META_PASSWORD or storage.driver.metadata.password";
  // Removing the password line moves later settings up one line, but none of the findings in these
  // cases depends on their line numbers.
  const std::string noPassword = replaceAll(kJuicefs, "      password: pw\n", "");
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    const char* env;  // NDFS_DEFAULT_META_PASSWORD, nullptr: unset
    std::vector<ConfigFinding> want;
  } cases[] = {
      {"example placeholders",
       replaceAll(replaceAll(kJuicefs, "AK", "CHANGE-ME"), "SK", "CHANGE-ME"), 0644, nullptr,
       {warning("line 13: storage.backend.accessKey holds the placeholder CHANGE-ME of the "
                "example configuration: set the real value"),
        warning("line 14: storage.backend.secretKey holds the placeholder CHANGE-ME of the "
                "example configuration: set the real value"),
        // A placeholder is no secret; the password is.
        warning("the file holds storage.driver.metadata.password and group or others may read "
                "it (mode 0644): chmod 600 @PATH@")}},
      {"no password and none in the environment", noPassword, 0600, nullptr,
       {warning(builtIn)}},
      {"no password but one in the environment", noPassword, 0600, "site-default", {}},
      {"an empty environment value", noPassword, 0600, "", {warning(builtIn)}},
      {"the built-in password written out",
       replaceAll(kJuicefs, "password: pw", "password: orchid.lantern.vaults"), 0600, nullptr,
       {warning("line 9: " + builtIn)}},
      {"nfs needs no metadata password", kNfs, 0600, nullptr, {}},
      {"secrets readable by the group", noPassword, 0640, "site-default",
       {warning("the file holds storage.backend.secretKey and group or others may read it "
                "(mode 0640): chmod 600 @PATH@")}},
      {"secrets closed to others", kJuicefs, 0600, nullptr, {}},
      {"no secrets, readable by all", kNfs, 0644, nullptr, {}},
  };
  // The case is not const because its "@PATH@" can be filled in only after validate has set path_.
  for (auto& c : cases) {
    // The variable is set or cleared in every case, so a value from an earlier case cannot carry
    // over.
    if (c.env == nullptr) {
      ::unsetenv("NDFS_DEFAULT_META_PASSWORD");
    } else {
      ::setenv("NDFS_DEFAULT_META_PASSWORD", c.env, 1);
    }
    const std::vector<ConfigFinding> found = validate(c.text, c.mode);
    for (auto& w : c.want) w.text = replaceAll(w.text, "@PATH@", path_);
    EXPECT_EQ(found, c.want) << c.name;
  }
}

// CheckConfig prints each finding after the file path, with "warning:" for warnings and nothing
// for problems. It returns 1 on any finding, even a lone warning. Only a clean file prints "ok"
// with its driver to the output stream.
TEST_F(ValidateConfigTest, CheckConfigPrintsEveryFindingAndFailsOnAny) {
  struct Case {
    const char* name;
    std::string text;
    int status;
    std::string err;  // "@PATH@" stands for the file
  } cases[] = {
      {"clean", kNfs, 0, ""},
      {"a warning alone fails the check", std::string(kNfs) + "extra: 1\n", 1,
       "@PATH@: warning: line 7: unknown key \"extra\", ignored\n"},
      {"a problem", replaceAll(kNfs, "/data", "data"), 1,
       "@PATH@: line 2: storage.directory \"data\": not an absolute directory\n"},
  };
  for (const auto& c : cases) {
    // Called for its side effect, writing ndfs.yaml and setting path_; the findings themselves are
    // checked elsewhere.
    validate(c.text);
    std::ostringstream out, err;
    EXPECT_EQ(CheckConfig(path_, out, err), c.status) << c.name;
    EXPECT_EQ(err.str(), replaceAll(c.err, "@PATH@", path_)) << c.name;
    EXPECT_EQ(out.str(), c.status == 0 ? path_ + ": ok (nfs driver)\n" : "") << c.name;
  }
  // A file that cannot be opened also gives status 1, with the open error as the only line.
  std::ostringstream out, err;
  EXPECT_EQ(CheckConfig(dir_ + "/missing.yaml", out, err), 1);
  EXPECT_EQ(err.str(), "open " + dir_ + "/missing.yaml: No such file or directory\n");
}

TEST_F(ValidateConfigTest, StartUpLogsTheWarningsAndRefusesTheProblems) {
  const std::string text = replaceAll(kJuicefs, "mountPoint", "mountpoint") + "http:\n  addr: x\n";
  const std::string path = file("start.yaml", text);
  config::Configuration config;
  const config::DecodeReport report = config::DecodeConfigText(text, config);
  ::testing::internal::CaptureStderr();  // the log, before it is set up
  const ndfs::Error err = ValidateAtStart(path, config, report);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            path + ": storage.driver.mountPoint is not set (the juicefs driver needs it)\n" + path +
                ": line 16: invalid http.addr: listen tcp: address x: missing port in address");
  // The log writes the message as a quoted value, so its own quotes appear escaped as \".
  EXPECT_NE(logged.find("configuration " + path +
                        ": line 4: unknown key \\\"storage.driver.mountpoint\\\", ignored"),
            std::string::npos)
      << logged;
  // A problem goes only into the returned error; it is never logged as well.
  EXPECT_EQ(logged.find("mountPoint is not set"), std::string::npos) << logged;

  // A configuration that decodes cleanly and comes with an empty report gives no error.
  config::Configuration clean;
  ASSERT_FALSE(config::DecodeConfig(kNfs, clean));
  EXPECT_FALSE(ValidateAtStart(path, clean, config::DecodeReport{}));
}

}  // namespace
}  // namespace ndfs::app
