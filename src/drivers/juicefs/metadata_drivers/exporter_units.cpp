#include "drivers/juicefs/metadata_drivers/exporter_units.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>

#include "utils/cmd/cmd.h"
#include "utils/log/log.h"
#include "utils/os/dir.h"
#include "utils/os/fd.h"
#include "utils/os/io.h"
#include "utils/systemd/units.h"

namespace ndfs::drivers::juicefs::metadata {
namespace {

constexpr const char* kReloadPrefix = "systemctl daemon-reload;";
// A daemon-reload, which `systemctl enable` and `disable` also make even when nothing
// changes, resets the start rate limit of every unit, the agent's own included: an agent
// that reloaded on each failed start would be restarted for ever instead of ending
// failed. So the line reloads only when a unit file changed (without its first command
// otherwise) and enables only units that are not enabled yet.
constexpr const char* kExporterRestartLine =
    "systemctl daemon-reload;"
    "systemctl is-enabled --quiet ndfs_redis_exporter.service || "
    "systemctl enable ndfs_redis_exporter.service;"
    "systemctl is-enabled --quiet ndfs_redis_sentinel_exporter.service || "
    "systemctl enable ndfs_redis_sentinel_exporter.service;"
    "systemctl restart ndfs_redis_exporter.service;"
    "systemctl restart ndfs_redis_sentinel_exporter.service;";

constexpr const char* kDistExporterStopLine =
    "if systemctl is-enabled --quiet prometheus-redis-exporter.service; then "
    "systemctl disable --now prometheus-redis-exporter.service; "
    "else systemctl stop prometheus-redis-exporter.service; fi";

// Replaces the file's content; its mode is set before the first byte is written, so
// a secret is never readable by others, even when the file existed with a wider mode.
ndfs::Error writeFileWithMode(const std::string& path, const std::string& text, mode_t mode) {
  ndfs::os::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return ndfs::ErrnoError(errno, "open " + path);
  if (fchmod(fd.Get(), mode) != 0) return ndfs::ErrnoError(errno, "chmod " + path);
  if (ndfs::Error err = ndfs::os::WriteAll(fd.Get(), text, "write " + path)) return err;
  return fd.Close(path);
}

[[noreturn]] void abortWrite(const ndfs::Error& err) {
  throw ndfs::Abort(ndfs::NewError("Failed to write service file: " + err.Text()));
}

}  // namespace

std::string ExporterUnitText(const std::string& description, int webPort,
                             const std::string& envFile, const std::string& program) {
  std::string environment = envFile.empty() ? "" : "EnvironmentFile=" + envFile + "\n";
  // The password argument stays empty: the exporter takes REDIS_PASSWORD from the
  // environment file instead of a command line that every user can read.
  const std::string passwordArg;
  return "[Unit]\nDescription=Redis Exporter for " + description +
         "\nAfter=network.target\n\n[Service]\nUser=redis\n" + environment +
         "ExecStart=" + program + " " + passwordArg +
         " -web.listen-address :" + std::to_string(webPort) +
         "\nRestart=always\nRestartSec=30s\n\n[Install]\nWantedBy=multi-user.target\n";
}

std::string ExporterEnvFileText(const std::string& password) {
  std::string out = "REDIS_PASSWORD=\"";
  for (char c : password) {
    if (c == '\\' || c == '"' || c == '`' || c == '$') out += '\\';
    out += c;
  }
  out += "\"\n";
  return out;
}

bool createService(const std::string& filename, const std::string& des, int webPort,
                   const std::string& password, const std::string& program) {
  std::string envFile;
  if (!password.empty()) {
    envFile = kRedisExporterEnvFile;
    // The agent's own directory under /etc need not exist on a fresh node.
    const std::string envDir = envFile.substr(0, envFile.rfind('/'));
    if (auto err = ndfs::os::MkdirAll(envDir, 0755)) abortWrite(err);
    if (auto err = writeFileWithMode(envFile, ExporterEnvFileText(password), 0600)) {
      abortWrite(err);
    }
  }
  std::string text = ExporterUnitText(des, webPort, envFile, program);
  mode_t mode = password.empty() ? 0644 : 0600;
  const std::string path = std::string(kSystemdUnitDir) + filename;
  std::ifstream old(path, std::ios::binary);
  const bool changed =
      !old || std::string(std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>()) !=
                  text;
  if (auto err = writeFileWithMode(path, text, mode)) abortWrite(err);
  return changed;
}

bool IsPlainExporterProgram(const std::string& program) {
  // The path becomes part of a unit file's ExecStart line, where a blank would split it
  // and a line feed would start a directive of its own.
  bool plain = !program.empty() && program.front() == '/';
  for (unsigned char c : program) plain = plain && c > ' ' && c != 0x7f;
  return plain;
}

ndfs::Error startRedisExporters(const std::string& redisPassword, const std::string& program) {
  const std::string exporter = program.empty() ? kRedisExporterProgram : program;
  if (!IsPlainExporterProgram(exporter)) {
    return ndfs::NewError("node.redisExporter must be an absolute path without blanks or "
                          "control characters");
  }
  if (access(exporter.c_str(), X_OK) != 0) {
    ndfs::log::Warnf("the Redis exporter program {} cannot be run ({}); set node.redisExporter",
                     exporter, ndfs::ErrnoText(errno));
  }
  bool changed =
      createService("ndfs_redis_exporter.service", "Metric", 9121, redisPassword, exporter);
  changed |=
      createService("ndfs_redis_sentinel_exporter.service", "Sentinel Metric", 9122, "", exporter);
  if (ndfs::systemd::UnitFileExists(kDistExporterUnit)) {
    // Both would listen on :9121; the distribution's unit has no password, so only the
    // agent's can report the metadata service.
    if (auto err = ndfs::cmd::GetCmdOutput("/bin/bash", {"-c", kDistExporterStopLine}).err) {
      ndfs::log::Warnf("failed to disable {}: {}", kDistExporterUnit, err);
    } else {
      ndfs::log::Infof("disabled {}: the agent's exporter unit serves :9121", kDistExporterUnit);
    }
  }
  const std::string_view line(kExporterRestartLine);
  const std::string_view restart =
      changed ? line : line.substr(std::char_traits<char>::length(kReloadPrefix));
  return ndfs::cmd::GetCmdOutput("/bin/bash", {"-c", std::string(restart)}).err;
}

}  // namespace ndfs::drivers::juicefs::metadata
