/*
 * Tests the text of the Redis exporter systemd units and their password environment file, then
 * runs startRedisExporters for real inside private namespaces, where a HostSandbox swaps systemctl
 * for a recorder that only logs its arguments. The text tests pin exact output. The start tests
 * check file modes, the order of recorded systemctl calls, and that daemon-reload happens only
 * when a unit file changed. They also check how a systemctl failure, a bad program path or an
 * unwritable unit directory surfaces. Where systemd's own tools are installed, they must accept
 * what was written.
 */
#include "drivers/juicefs/metadata_drivers/exporter_units.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "drivers/juicefs/host_sandbox.h"
#include "utils/net/private_namespace.h"

namespace ndfs::drivers::juicefs::metadata {
namespace {

using ndfs::testing::HostSandbox;
using ndfs::testing::ReadFileText;
using ndfs::testing::RunInPrivateNamespaces;

TEST(ExporterUnitText, RedisUnitNamesTheEnvironmentFileAndNoPassword) {
  // A non-empty environment-file path adds an EnvironmentFile= line, so the password reaches the
  // exporter without appearing in the unit. The expected ExecStart has two spaces between the
  // program and -web.listen-address, and the comparison pins that exactly.
  EXPECT_EQ(ExporterUnitText("Metric", 9121, "/etc/ndfs/redis_exporter.env"),
            "[Unit]\n"
            "Description=Redis Exporter for Metric\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "User=redis\n"
            "EnvironmentFile=/etc/ndfs/redis_exporter.env\n"
            "ExecStart=/usr/local/nimbra/nimbra-dfs/bin/redis_exporter  -web.listen-address :9121\n"
            "Restart=always\n"
            "RestartSec=30s\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(ExporterUnitText, SentinelUnitHasTwelveLinesAndTwoBlanksBeforeTheListenOption) {
  // An empty environment-file path drops the EnvironmentFile= line, leaving only User= and
  // ExecStart= before Restart= in the Service section.
  EXPECT_EQ(ExporterUnitText("Sentinel Metric", 9122, ""),
            "[Unit]\nDescription=Redis Exporter for Sentinel Metric\nAfter=network.target\n\n"
            "[Service]\nUser=redis\n"
            "ExecStart=/usr/local/nimbra/nimbra-dfs/bin/redis_exporter  -web.listen-address :9122\n"
            "Restart=always\nRestartSec=30s\n\n[Install]\nWantedBy=multi-user.target\n");
}

// The value is always wrapped in double quotes. Double quote, backslash, backtick and dollar each
// gain a backslash, while blanks, '#', '=' and single quotes pass through. In the third case,
// $dollar becomes \$dollar and the single quote stays as it is.
TEST(ExporterEnvFileText, QuotesAndEscapesForSystemd) {
  struct Case {
    std::string password, want;
  } cases[] = {
      {"orchid.lantern.vaults", "REDIS_PASSWORD=\"orchid.lantern.vaults\"\n"},
      {"a b#c=d", "REDIS_PASSWORD=\"a b#c=d\"\n"},
      {"q\"uote\\back`tick$dollar'single",
       "REDIS_PASSWORD=\"q\\\"uote\\\\back\\`tick\\$dollar'single\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExporterEnvFileText(c.password), c.want) << c.password;
}

// systemd's own environment-file parser (the environment.d generator reads the same
// syntax) takes the file, and writing the value back with its own escaping gives the
// very line we wrote: the quoting round-trips.
TEST(ExporterEnvFileText, SystemdReadsBackTheExactPassword) {
  const char* generator =
      "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";
  // Skips rather than fails, so a machine without systemd's user environment generator does not
  // report a fault.
  if (access(generator, X_OK) != 0) GTEST_SKIP() << "systemd environment generator missing";
  // No "$": environment.d (unlike EnvironmentFile=) would expand it after unquoting.
  std::string password = "sp ace#hash=eq\"dq\\bs'sq`bt";
  char dir[] = "/tmp/envfile_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::filesystem::create_directories(std::string(dir) + "/environment.d");
  ndfs::testing::WriteFileText(std::string(dir) + "/environment.d/10-test.conf",
                               ExporterEnvFileText(password));
  std::string command = std::string("env -i XDG_CONFIG_HOME=") + dir + " " + generator;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  std::filesystem::remove_all(dir);
  // The generator prints each variable in its own quoting, so finding our exact line proves that
  // parsing and re-escaping give the same text back.
  EXPECT_NE(out.find(ExporterEnvFileText(password)), std::string::npos) << out;
  // A value cut short at its first embedded double quote would print as an empty quoted value.
  // This line rules that out.
  EXPECT_EQ(out.find("REDIS_PASSWORD=\"\n"), std::string::npos) << out;
}

// Returns the permission bits as four octal digits, for example "0600", or "missing" when stat
// fails, so several files can be compared inside one expected string.
std::string modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
  return text;
}

// systemd is not PID 1 here: a recording systemctl stands in for it.
TEST(StartRedisExporters, WritesBothUnitsPasswordFileAndRestartsTheServices) {
  char dir[] = "/tmp/exporters_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The child's returned string becomes result.output. Every check runs on that text after the
  // child has ended and the temporary directory is gone.
  auto result = RunInPrivateNamespaces(0, [&] {
    HostSandbox sandbox(dir);
    sandbox.AddRecorder("systemctl");
    // An earlier start left a readable environment file behind.
    std::filesystem::create_directories("/etc/ndfs");
    // A 0644 file holding an old password is left here first. The expected 0600 afterwards shows
    // that an existing file is both rewritten and narrowed.
    ndfs::testing::WriteFileText(kRedisExporterEnvFile, "REDIS_PASSWORD=\"old\"\n");
    chmod(kRedisExporterEnvFile, 0644);
    std::string out;
    // The error is appended to the output instead of asserted, because assertions inside the child
    // would not reach the test.
    if (auto err = startRedisExporters("s3cr3t word")) out += "error: " + err.Text();
    std::string unit = "/etc/systemd/system/ndfs_redis_exporter.service";
    std::string sentinel = "/etc/systemd/system/ndfs_redis_sentinel_exporter.service";
    out += "modes " + modeOf(unit) + " " + modeOf(sentinel) + " " + modeOf(kRedisExporterEnvFile) +
           "\n";
    out += "env " + ReadFileText(kRedisExporterEnvFile);
    out += "calls " + sandbox.Calls();
    std::string units = ReadFileText(unit) + ReadFileText(sentinel);
    // Neither unit file may contain the password; it belongs only in the environment file.
    out += units.find("s3cr3t") == std::string::npos ? "units clean\n" : "units leak\n";
    // The 2>&1 merges verify's complaints into the pipe, so they are captured next to its exit
    // status.
    std::string verify = "systemd-analyze verify --man=no " + unit + " " + sentinel + " 2>&1";
    FILE* pipe = popen(verify.c_str(), "r");
    std::string verifyOut;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) verifyOut.append(buf, n);
    int status = pclose(pipe);
    out += "verify " + std::to_string(status) + " " + verifyOut;
    return out;
  });
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(result.ok) << result.output;
  std::string output = result.output;
  // Expected modes are 0600 for the exporter unit and for the environment file, and 0644 for the
  // sentinel unit.
  EXPECT_NE(output.find("modes 0600 0644 0600\n"), std::string::npos) << output;
  EXPECT_NE(output.find("env REDIS_PASSWORD=\"s3cr3t word\"\n"), std::string::npos) << output;
  // One daemon-reload comes first, then both is-enabled checks, then both restarts, in this order.
  EXPECT_NE(output.find("calls systemctl daemon-reload\n"
                        "systemctl is-enabled --quiet ndfs_redis_exporter.service\n"
                        "systemctl is-enabled --quiet ndfs_redis_sentinel_exporter.service\n"
                        "systemctl restart ndfs_redis_exporter.service\n"
                        "systemctl restart ndfs_redis_sentinel_exporter.service\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("units clean"), std::string::npos) << output;
  // The exporter program and the redis user do not exist on a test machine; anything
  // else verify reports is a fault in the unit text.
  auto verifyAt = output.find("verify ");
  std::string verifyOut = output.substr(verifyAt);
  // verifyOut begins "verify <status> ". Searching for a space from index 7 skips past the status
  // digits, leaving only the messages.
  std::stringstream lines(verifyOut.substr(verifyOut.find(' ', 7) + 1));
  for (std::string line; std::getline(lines, line);) {
    // Only blank lines, or lines naming the exporter program or User=redis, are tolerated.
    bool expected = line.find("redis_exporter") != std::string::npos ||
                    line.find("User=redis") != std::string::npos || line.empty();
    EXPECT_TRUE(expected) << line;
  }
}

// Runs `body` in private namespaces with a host sandbox whose systemctl records its calls.
ndfs::testing::ChildResult withRecordedSystemctl(
    const std::function<std::string(HostSandbox&)>& body) {
  char dir[] = "/tmp/exporters_XXXXXX";
  // Returns a failed result instead of asserting, because ASSERT_* macros only work in functions
  // returning void.
  if (mkdtemp(dir) == nullptr) return {false, "mkdtemp failed"};
  auto result = RunInPrivateNamespaces(0, [&] {
    HostSandbox sandbox(dir);
    sandbox.AddRecorder("systemctl");
    return body(sandbox);
  });
  std::filesystem::remove_all(dir);
  return result;
}

// A daemon-reload resets every unit's start rate limit, the agent's own included: a start
// that changed no unit file must not reload, or a failing agent would never end failed.
TEST(StartRedisExporters, ReloadsSystemdOnlyWhenAUnitFileChanged) {
  // Four starts are traced. The first writes the units and reloads. The second changes nothing, so
  // its first call is is-enabled. The third changes only the password, which lives in the
  // environment file, so it does not reload. The fourth changes the program path in ExecStart and
  // reloads again.
  auto result = withRecordedSystemctl([](HostSandbox& sandbox) {
    std::string out;
    const struct {
      const char *password, *program;
    } starts[] = {{"pw", ""}, {"pw", ""}, {"new pw", ""}, {"new pw", "/usr/bin/exporter"}};
    for (const auto& start : starts) {
      // Clearing the log before each start isolates that start's calls, and only the first call is
      // kept.
      std::filesystem::remove(sandbox.callsLog());
      out += startRedisExporters(start.password, start.program).Text();
      std::string calls = sandbox.Calls();
      out += calls.substr(0, calls.find('\n')) + "|";
    }
    return out;
  });
  ASSERT_TRUE(result.ok) << result.output;
  const std::string reload = "systemctl daemon-reload|";
  const std::string none = "systemctl is-enabled --quiet ndfs_redis_exporter.service|";
  EXPECT_EQ(result.output, reload + none + none + reload);
}

TEST(StartRedisExporters, LastSystemctlFailureIsTheResult) {
  char dir[] = "/tmp/exporters_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto result = RunInPrivateNamespaces(0, [&] {
    HostSandbox sandbox(dir);
    sandbox.AddRecorder("systemctl");
    // With SYSTEMCTL_EXIT set, the recorder exits 3 on every call, and the start returns that
    // status as "exit status 3".
    setenv("SYSTEMCTL_EXIT", "3", 1);
    return startRedisExporters("pw").Text();
  });
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(result.ok) << result.output;
  EXPECT_EQ(result.output, "exit status 3");
}

// The program's path goes into ExecStart: one that would split there, or carry a line
// of its own into the unit, is refused before any file is written or unit touched.
TEST(StartRedisExporters, ProgramPathThatCouldBreakTheUnitIsRefused) {
  auto result = withRecordedSystemctl([](HostSandbox& sandbox) {
    std::string out;
    // The three paths are a relative path, a path with a blank, and a path with an embedded line
    // feed that would add its own ExecStartPre= line to the unit.
    for (const char* program : {"relative/exporter", "/usr/bin/redis exporter",
                                "/usr/bin/x\nExecStartPre=/bin/sh"}) {
      out += startRedisExporters("pw", program).Text() + "\n";
    }
    out += std::filesystem::exists("/etc/systemd/system/ndfs_redis_exporter.service") ? "written"
                                                                                        : "none";
    return out + "\ncalls:" + sandbox.Calls();
  });
  ASSERT_TRUE(result.ok) << result.output;
  const std::string refused =
      "node.redisExporter must be an absolute path without blanks or control characters\n";
  // Each path gets the same refusal. No unit file exists afterwards and the call log is empty.
  EXPECT_EQ(result.output, refused + refused + refused + "none\ncalls:");
}

TEST(StartRedisExporters, UnwritableUnitAbortsStartUpBeforeSystemctl) {
  char dir[] = "/tmp/exporters_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto result = RunInPrivateNamespaces(0, [&] {
    HostSandbox sandbox(dir);
    sandbox.AddRecorder("systemctl");
    // A read-only mount over the unit directory makes every write fail.
    mount("tmpfs", "/etc/systemd/system", "tmpfs", MS_RDONLY, nullptr);
    std::string out;
    // A failed unit write throws ndfs::Abort instead of returning an error. Its what() holds the
    // path and the system error text.
    try {
      startRedisExporters("pw");
      out = "no abort";
    } catch (const ndfs::Abort& abort) {
      out = abort.what();
    }
    return out + "|" + sandbox.Calls();
  });
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(result.ok) << result.output;
  // Nothing after '|' means systemctl was never reached.
  EXPECT_EQ(result.output,
            "Failed to write service file: open /etc/systemd/system/ndfs_redis_exporter.service: "
            "Read-only file system|");
}

}  // namespace
}  // namespace ndfs::drivers::juicefs::metadata
