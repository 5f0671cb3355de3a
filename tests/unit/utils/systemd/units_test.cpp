#include "utils/systemd/units.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace ndfs::systemd {
namespace {

// What systemd's own escaping makes of `path`; empty when the program is missing.
std::string systemdEscape(const std::string& path) {
  std::string command = "systemd-escape --path -- '" + path + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 512> buffer{};
  while (pipe && fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// systemd names the scope from the path itself; a unit name that differed from its own
// escaping would still work, but would not be the one an operator finds with
// `systemctl status ndfs-mount-$(systemd-escape --path /data/jfs).scope`.
TEST(EscapePath, WritesWhatSystemdEscapeWrites) {
  const struct {
    std::string path, escaped;
  } cases[] = {
      {"/data/ndfs/jfs", "data-ndfs-jfs"},
      {"/", "-"},
      {"//data//x/", "data-x"},
      {"/mnt/my-vol", "mnt-my\\x2dvol"},
      {"/mnt/.hidden/a.b", "mnt-.hidden-a.b"},
      {"/.lead", "\\x2elead"},
      {"/a b/ü", "a\\x20b-\\xc3\\xbc"},
      {"/x:y_z", "x:y_z"},
  };
  bool haveSystemd = !systemdEscape("/a").empty();
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePath(c.path), c.escaped) << c.path;
    if (haveSystemd) {
      EXPECT_EQ(EscapePath(c.path), systemdEscape(c.path)) << c.path;
    }
  }
}

TEST(InScope, WrapsTheUnchangedArgumentListInSystemdRun) {
  Command command = InScope("ndfs-x", "/bin/prog", {"a", "--", "b"});
  EXPECT_EQ(command.program, "systemd-run");
  EXPECT_EQ(command.args, (std::vector<std::string>{"--scope", "--unit=ndfs-x", "--collect",
                                                    "--quiet", "--", "/bin/prog", "a", "--",
                                                    "b"}));
  // A mount's scope is ordered before the mount's unit and after what it needs, so
  // shutdown unmounts first and stops the daemon's peers last.
  Command mount = MountInScope("/data/my-jfs", "/usr/local/bin/juicefs",
                               {"mount", "redis://h:6379/0", "/data/my-jfs", "-d"},
                               {"redis.service"});
  EXPECT_EQ(mount.args,
            (std::vector<std::string>{"--scope", "--unit=ndfs-mount-data-my\\x2djfs",
                                      "--collect", "--quiet",
                                      "--property=Before=data-my\\x2djfs.mount",
                                      "--property=After=redis.service", "--",
                                      "/usr/local/bin/juicefs", "mount", "redis://h:6379/0",
                                      "/data/my-jfs", "-d"}));
}

TEST(MountScopeName, NamesThePathAndHashesOnlyWhatSystemdWouldRefuse) {
  EXPECT_EQ(MountScopeName("/data/ndfs/jfs"), "ndfs-mount-data-ndfs-jfs");
  std::string longPath = "/" + std::string(300, 'a');
  std::string hashed = MountScopeName(longPath);
  EXPECT_EQ(hashed.rfind("ndfs-mount-", 0), 0u);
  EXPECT_LE(hashed.size() + 6, 255u);
  EXPECT_EQ(hashed, MountScopeName(longPath));
  EXPECT_NE(hashed, MountScopeName(longPath + "b"));
}

TEST(UnitFiles, FindsUnitsAndAliasLinksAndTellsABootedSystem) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("units_test_" + std::to_string(getpid()));
  fs::create_directories(dir / "etc");
  fs::create_directories(dir / "lib");
  std::ofstream(dir / "lib" / "redis-server.service") << "[Service]\n";
  // Debian's alias of the Redis unit; dangling when the unit is gone.
  fs::create_symlink("/nowhere/redis-server.service", dir / "etc" / "redis.service");
  std::vector<std::string> dirs = {(dir / "etc").string(), (dir / "lib").string()};
  EXPECT_TRUE(UnitFileExists("redis-server.service", dirs));
  EXPECT_TRUE(UnitFileExists("redis.service", dirs));
  EXPECT_FALSE(UnitFileExists("prometheus-redis-exporter.service", dirs));
  EXPECT_TRUE(Booted((dir / "etc").string()));
  EXPECT_FALSE(Booted((dir / "run").string()));
  EXPECT_FALSE(Booted((dir / "lib" / "redis-server.service").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ndfs::systemd
