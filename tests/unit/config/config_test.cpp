/*
 * Exercises the decoding of YAML text into the Configuration record, and the walker and JSON echo
 * built on that record. DecodeConfig returns a single error. DecodeConfigText returns a
 * DecodeReport that collects shape errors, unknown keys with their lines, and the line of each key
 * that took effect. ForEachSetting and ConfigToJson are checked against the record decoded from
 * kFullYaml, which several tests share. ParseConfigTest reads real files from a fresh temporary
 * directory and checks the process-wide dfsConfig, which SetUp resets before every test.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace ndfs::config {
namespace {

using Getter = std::function<std::string(const Configuration&)>;

// Each case decodes one small document and reads a single field back through its getter. Every
// scalar arrives as the exact text written, so 6379, 1h, 0x1F, 1.10 and yes are kept verbatim,
// while an unquoted tilde, null or missing value yields an empty string. Repeated keys apply in
// order: a later scalar replaces an earlier one, and a repeated section merges into the earlier
// one instead of resetting it.
TEST(DecodeConfig, TakesScalarsAsWrittenAndAppliesKeysInOrder) {
  const Getter port = [](const Configuration& c) { return c.Storage.Driver.Metadata.Port; };
  const Getter mountPoint = [](const Configuration& c) { return c.Storage.Driver.MountPoint; };
  const Getter backupMeta = [](const Configuration& c) { return c.Storage.Driver.BackupMeta; };
  const Getter version = [](const Configuration& c) { return c.Version; };
  const Getter endpoint = [](const Configuration& c) { return c.Storage.Backend.Endpoint; };
  const Getter directory = [](const Configuration& c) { return c.Storage.Directory; };
  const Getter httpAddr = [](const Configuration& c) { return c.HTTP.Addr; };
  struct Case {
    const char* name;
    const char* yaml;
    Getter get;
    const char* want;
  } cases[] = {
      {"number", "storage:\n  driver:\n    metadata:\n      port: 6379\n", port, "6379"},
      {"quoted number", "storage:\n  driver:\n    metadata:\n      port: \"6379\"\n", port, "6379"},
      {"duration stays text", "storage:\n  driver:\n    backupMeta: 1h\n", backupMeta, "1h"},
      {"hex stays text", "version: 0x1F\n", version, "0x1F"},
      {"float stays text", "version: 1.10\n", version, "1.10"},
      {"boolean stays text", "version: yes\n", version, "yes"},
      {"tilde is empty", "version: ~\n", version, ""},
      {"null is empty", "version: null\n", version, ""},
      {"nothing is empty", "version:\n", version, ""},
      {"quoted tilde is text", "version: \"~\"\n", version, "~"},
      {"later null clears", "version: a\nversion: ~\n", version, ""},
      {"later text wins", "version: a\nversion: b\n", version, "b"},
      {"key case is exact", "storage:\n  driver:\n    mountpoint: jfs\n", mountPoint, ""},
      {"unknown keys ignored", "extra: [1, 2]\nstorage:\n  other: {a: b}\n  directory: /data\n",
       directory, "/data"},
      {"repeated section keeps earlier values",
       "storage:\n  directory: /data\nstorage:\n  backend:\n    endpoint: h:/x\n", directory,
       "/data"},
      {"repeated section adds later values",
       "storage:\n  directory: /data\nstorage:\n  backend:\n    endpoint: h:/x\n", endpoint,
       "h:/x"},
      {"repeated section replaces given values",
       "storage:\n  directory: /a\nstorage:\n  directory: /b\n", directory, "/b"},
      {"null section sets nothing", "storage:\n  directory: /a\nstorage:\n", directory, "/a"},
      {"http without addr", "http:\n  other: 1\n", httpAddr, ""},
      {"blanks and shell characters kept", "storage:\n  backend:\n    endpoint: 'h:/a b;$(x)'\n",
       endpoint, "h:/a b;$(x)"},
  };
  // A fresh record per case keeps each expectation about its own document, so the cases that
  // expect an empty result cannot pick up values left by earlier cases.
  for (const auto& c : cases) {
    Configuration out;
    const ndfs::Error err = DecodeConfig(c.yaml, out);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(c.get(out), c.want) << c.name;
  }
}

// Each document fails only through a value of the wrong shape, such as a list or mapping where
// text or a section is expected, or a scalar or list at the top, or through YAML that cannot be
// parsed. The test requires a non-empty message, not a particular wording.
TEST(DecodeConfig, RejectsValuesOfTheWrongShape) {
  struct Case {
    const char* name;
    const char* yaml;
  } cases[] = {
      {"list as section", "storage:\n  - a\n  - b\n"},
      {"text as section", "storage: /data\n"},
      {"list as text", "version: [1, 2]\n"},
      {"mapping as text", "storage:\n  directory:\n    a: b\n"},
      {"nested list as section", "storage:\n  driver:\n    metadata: [x]\n"},
      {"top level scalar", "hello\n"},
      {"top level list", "- a\n"},
      {"malformed", "storage: [a,\n"},
      {"bad indentation", "a: b: c\n"},
  };
  for (const auto& c : cases) {
    Configuration out;
    const ndfs::Error err = DecodeConfig(c.yaml, out);
    EXPECT_TRUE(err) << c.name;
    EXPECT_FALSE(err.Text().empty()) << c.name;
  }
}

// yaml-cpp accepts a quoted scalar that is never closed, swallowing the rest of the file
// into the value; the decoder must refuse it like any other malformed YAML.
TEST(DecodeConfig, RefusesAnUnclosedQuotedScalar) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* error;  // empty: the file decodes
  } cases[] = {
      {"single quote at the end", "storage:\n  directory: 'unclosed\n",
       "line 2, column 14: found unexpected end of stream in a quoted scalar"},
      {"double quote swallowing later keys",
       "storage:\n  directory: \"/data\n  driver:\n    type: nfs\n",
       "line 2, column 14: found unexpected end of stream in a quoted scalar"},
      {"quoted key", "'storage: x\n",
       "line 1, column 1: found unexpected end of stream in a quoted scalar"},
      {"escaped quote is not a close", "version: 'it''\n",
       "line 1, column 10: found unexpected end of stream in a quoted scalar"},
      {"backslash escape is not a close", "version: \"a\\\"\n",
       "line 1, column 10: found unexpected end of stream in a quoted scalar"},
      {"inside an unknown section", "extra:\n  - 'x\n",
       "line 2, column 5: found unexpected end of stream in a quoted scalar"},
      {"after a byte order mark", "\xEF\xBB\xBFversion: 'v\n",
       "line 1, column 10: found unexpected end of stream in a quoted scalar"},
      {"closed quotes", "'version': \"a\\\"b\"\nstorage: {directory: 'it''s'}\n", ""},
      {"quote inside a plain scalar", "version: it's\n", ""},
      {"multi-line quoted scalar", "version: 'a\n  b'\n", ""},
      // Found by fuzzing: an alias inside its own anchor made the walk endless.
      {"alias cycle", "storage: &s\n  extra: *s\nversion: 'v'\n", ""},
      {"unclosed quote behind an alias cycle", "extra: &s\n  a: *s\n  b: 'x\n",
       "line 3, column 6: found unexpected end of stream in a quoted scalar"},
  };
  // DecodeConfigText is used so the whole error list can be compared: a file that should decode
  // must give no errors, and any other must give exactly one message with its line and column.
  for (const auto& c : cases) {
    Configuration out;
    const DecodeReport report = DecodeConfigText(c.yaml, out);
    // An empty expected error marks a file that must decode, tested through its first character.
    if (*c.error == '\0') {
      // The message after << is evaluated only when the check fails, so front() runs only on a
      // non-empty list.
      EXPECT_TRUE(report.errors.empty()) << c.name << ": " << report.errors.front();
    } else {
      // Columns count from 1: in "version: 'v" the quote is column 10, and the byte order mark
      // case also expects column 10, so the mark is not counted.
      EXPECT_EQ(report.errors, std::vector<std::string>{c.error}) << c.name;
    }
  }
}

// Shape errors do not stop decoding: each bad value is reported with its line, its dotted key and
// what was expected, and later valid keys still fill the record.
TEST(DecodeConfig, ReportsEveryValueOfTheWrongShape) {
  Configuration out;
  const DecodeReport report =
      DecodeConfigText("version: [1]\nstorage:\n  directory: {a: b}\n  driver:\n    type: nfs\n", out);
  EXPECT_EQ(report.errors,
            (std::vector<std::string>{
                "line 1: cannot decode a list into version (text expected)",
                "line 3: cannot decode a mapping into storage.directory (text expected)"}));
  EXPECT_EQ(out.Storage.Driver.Type, "nfs");  // the rest is still decoded
}

TEST(DecodeConfig, ListsKeysThatMatchNothingWithTheirLines) {
  Configuration out;
  const DecodeReport report = DecodeConfigText(
      "version: v1\n"
      "storage:\n"
      "  directory: /data\n"
      "  driver:\n"
      "    mountpoint: jfs\n"  // letter case differs
      "    Type: nfs\n"
      "extra:\n"
      "  nested: 1\n"  // inside an unknown section: not listed again
      "http: {addr: ':1', port: 2}\n"
      "\"a\\u0001b\": x\n",
      out);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(report.unknownKeys, (std::vector<std::string>{
                                    "line 5: unknown key \"storage.driver.mountpoint\"",
                                    "line 6: unknown key \"storage.driver.Type\"",
                                    "line 7: unknown key \"extra\"",
                                    "line 9: unknown key \"http.port\"",
                                    "line 10: unknown key \"a\\u0001b\"",
                                }));
  EXPECT_EQ(out.Storage.Directory, "/data");
  EXPECT_EQ(out.HTTP.Addr, ":1");
}

TEST(DecodeConfig, RecordsTheLineOfEachKeyThatCounts) {
  Configuration out;
  const DecodeReport report = DecodeConfigText(
      "storage:\n"
      "  directory: /a\n"
      "  directory: /b\n"  // the later one counts
      "http: {addr: ':1'}\n"
      "typo: 1\n",
      out);
  EXPECT_EQ(report.keyLines, (std::map<std::string, int>{
                                 {"storage", 1}, {"storage.directory", 3}, {"http", 4},
                                 {"http.addr", 4}}));
}

// An empty string, a lone comment, a document holding only null and an empty explicit document all
// decode without error. Each leaves the record equal to a default one, compared through its JSON
// echo.
TEST(DecodeConfig, AcceptsEmptyDocumentsAsEmptyRecord) {
  for (const char* yaml : {"", "# only a comment\n", "~\n", "---\n...\n"}) {
    Configuration out;
    EXPECT_FALSE(DecodeConfig(yaml, out)) << yaml;
    EXPECT_EQ(ConfigToJson(out, true), ConfigToJson(Configuration{}, true)) << yaml;
  }
}

// Sets every known key once. The tests below rely on its values, such as port 6380 and a password
// holding characters that the JSON echo escapes.
constexpr const char* kFullYaml = R"(version: v1
storage:
  directory: /data
  driver:
    mountPoint: jfs
    type: juicefs
    metadata:
      driver: redis
      storageIp: 10.0.0.1,10.0.0.2/3
      masterName: mymaster
      password: p<&>w
      port: 6380
    backupMeta: 1h
  backend:
    type: s3
    endpoint: https://bucket.example
    accessKey: AK
    secretKey: SK
http:
  addr: 127.0.0.1:9000
  maxConnsPerClient: 512
metrics:
  addr: 0.0.0.0:9567
  listen: 127.0.0.1:9100
  public: true
security:
  tokenFile: /etc/ndfs/token
  allowedPaths: /data,/mnt
delivery:
  spoolDir: /var/spool/ndfs
  retryFor: 2h
log:
  level: warning
node:
  redisConfig: /etc/redis/redis.conf
  redisExporter: /usr/bin/prometheus-redis-exporter
)";

TEST(DecodeConfig, KnowsEveryKeyOfAFullFile) {
  Configuration c;
  const DecodeReport report = DecodeConfigText(kFullYaml, c);
  EXPECT_TRUE(report.errors.empty());
  // The message is built only when the check fails, so front() is read only when the list is
  // non-empty.
  EXPECT_TRUE(report.unknownKeys.empty()) << report.unknownKeys.front();
}

// ForEachSetting visits settings in declaration order, from version to node.redisExporter, 31 in
// all and each once, with every value handed over as decoded text.
TEST(ForEachSetting, VisitsEverySettingByItsDottedKey) {
  Configuration c;
  ASSERT_FALSE(DecodeConfig(kFullYaml, c));
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  ForEachSetting(c, [&](const std::string& key, const std::string& value) {
    keys.push_back(key);
    values[key] = value;
  });
  EXPECT_EQ(keys.size(), 31u);
  EXPECT_EQ(values.size(), keys.size()) << "a key visited twice";
  EXPECT_EQ(keys.front(), "version");
  EXPECT_EQ(keys.back(), "node.redisExporter");
  EXPECT_EQ(values["storage.driver.metadata.port"], "6380");
  EXPECT_EQ(values["http.addr"], "127.0.0.1:9000");
  EXPECT_EQ(values["delivery.retryFor"], "2h");
}

TEST(ConfigToJson, WritesEveryKeyInDeclarationOrder) {
  Configuration c;
  ASSERT_FALSE(DecodeConfig(kFullYaml, c));
  EXPECT_EQ(ConfigToJson(c, true),
            R"({"version":"v1","storage":{"directory":"/data","driver":{"mountPoint":"jfs",)"
            R"("type":"juicefs","Metadata":{"driver":"redis","storageIp":"10.0.0.1,10.0.0.2/3",)"
            R"("masterName":"mymaster","password":"p\u003c\u0026\u003ew","port":"6380"},)"
            R"("backupMeta":"1h"},"backend":{"type":"s3","endpoint":"https://bucket.example",)"
            R"("accessKey":"AK","secretKey":"SK"}},"HTTP":{"Addr":"127.0.0.1:9000"},)"
            R"("Metrics":{"Addr":"0.0.0.0:9567"}})");
}

// The management service relies on the echo's exact form: later sections stay out of it.
TEST(ConfigToJson, DecodesButNeverEchoesTheLaterSettings) {
  Configuration c;
  ASSERT_FALSE(DecodeConfig(kFullYaml, c));
  EXPECT_EQ(c.Metrics.Listen, "127.0.0.1:9100");
  EXPECT_EQ(c.HTTP.MaxConnsPerClient, "512");
  EXPECT_EQ(c.Metrics.Public, "true");
  EXPECT_EQ(c.Security.TokenFile, "/etc/ndfs/token");
  EXPECT_EQ(c.Security.AllowedPaths, "/data,/mnt");
  EXPECT_EQ(c.Delivery.SpoolDir, "/var/spool/ndfs");
  EXPECT_EQ(c.Delivery.RetryFor, "2h");
  EXPECT_EQ(c.Log.Level, "warning");
  EXPECT_EQ(c.Node.RedisConfig, "/etc/redis/redis.conf");
  EXPECT_EQ(c.Node.RedisExporter, "/usr/bin/prometheus-redis-exporter");
  // None of the later settings may show up in either form of the echo. The probes include values
  // such as 512 and true, so a setting is caught even if it appears under another key name.
  for (const bool secrets : {true, false}) {
    const std::string json = ConfigToJson(c, secrets);
    for (const char* hidden : {"listen", "9100", "maxConns", "512", "public", "true", "security",
                               "token", "delivery", "spool", "log", "warning", "node",
                               "redis.conf", "exporter"}) {
      EXPECT_EQ(json.find(hidden), std::string::npos) << hidden << " in " << json;
    }
  }
}

// With secrets left out, password and secretKey stay in the output as empty strings while
// accessKey is kept. The escaped password prefix is searched so the value is absent in its escaped
// form too.
TEST(ConfigToJson, LeavesSecretsOutWhenAsked) {
  Configuration c;
  ASSERT_FALSE(DecodeConfig(kFullYaml, c));
  const std::string json = ConfigToJson(c, false);
  EXPECT_NE(json.find(R"("password":"","port":"6380")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("accessKey":"AK","secretKey":"")"), std::string::npos) << json;
  EXPECT_EQ(json.find("SK"), std::string::npos) << json;
  EXPECT_EQ(json.find("p\\u003c"), std::string::npos) << json;
  // The record itself keeps them.
  EXPECT_EQ(c.Storage.Backend.SecretKey, "SK");
}

// A default record still echoes every field, each as an empty string.
TEST(ConfigToJson, WritesEmptyKeysOfAnEmptyRecord) {
  EXPECT_EQ(
      ConfigToJson(Configuration{}, false),
      R"({"version":"","storage":{"directory":"","driver":{"mountPoint":"","type":"",)"
      R"("Metadata":{"driver":"","storageIp":"","masterName":"","password":"","port":""},)"
      R"("backupMeta":""},"backend":{"type":"","endpoint":"","accessKey":"","secretKey":""}},)"
      R"("HTTP":{"Addr":""},"Metrics":{"Addr":""}})");
}

// Gives each test a fresh directory from mkdtemp, which replaces the X's of the template in place.
// SetUp also resets the process-wide dfsConfig so earlier tests cannot leak values into it.
// TearDown removes the directory and everything in it.
class ParseConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    dfsConfig = Configuration{};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Creates or truncates the named file and returns its path. The ofstream temporary closes at the
  // end of the statement, so the text is on disk before ParseConfig reads it.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(ParseConfigTest, FillsTheProcessWideRecord) {
  EXPECT_FALSE(ParseConfig(write("ndfs.yaml", kFullYaml)));
  EXPECT_EQ(dfsConfig.GetRootDirectory(), "/data");
  EXPECT_EQ(dfsConfig.Storage.Driver.Metadata.Port, "6380");
  EXPECT_EQ(dfsConfig.HTTP.Addr, "127.0.0.1:9000");
}

// A failed open comes back as an error starting with open and the path, and dfsConfig stays at its
// defaults. A directory opens but fails at the read, so its error starts with read instead.
TEST_F(ParseConfigTest, ReturnsTheReadErrorNamingThePath) {
  const std::string missing = dir_ + "/missing.yaml";
  const ndfs::Error err = ParseConfig(missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(ConfigToJson(dfsConfig, true), ConfigToJson(Configuration{}, true));

  const ndfs::Error dirErr = ParseConfig(dir_);
  ASSERT_TRUE(dirErr);
  EXPECT_EQ(dirErr.Text(), "read " + dir_ + ": Is a directory");
}

// An empty file behaves like an empty document: no error, and every field stays empty.
TEST_F(ParseConfigTest, EmptyFileIsNoError) {
  EXPECT_FALSE(ParseConfig(write("empty.yaml", "")));
  EXPECT_EQ(dfsConfig.Storage.Driver.Type, "");
}

// Unlike DecodeConfig, ParseConfig does not return YAML errors. It ends the process with status 1,
// and EXPECT_EXIT runs it in a child process and matches the message against its stderr as a
// regular expression.
TEST_F(ParseConfigTest, UnclosedQuoteEndsTheProcessWithStatusOne) {
  const std::string path = write("bad.yaml", "storage:\n  directory: 'unclosed\n");
  EXPECT_EXIT(ParseConfig(path), ::testing::ExitedWithCode(1),
              "Error unmarshaling YAML: line 2, column 14: found unexpected end of stream");
}

// A shape error takes the same exit path with the same prefix, but names only the line, since no
// column is given for it.
TEST_F(ParseConfigTest, MalformedFileEndsTheProcessWithStatusOne) {
  const std::string path = write("bad.yaml", "storage:\n  - a\n");
  EXPECT_EXIT(ParseConfig(path), ::testing::ExitedWithCode(1),
              "Error unmarshaling YAML: line 1: cannot decode a list into storage");
}

}  // namespace
}  // namespace ndfs::config
