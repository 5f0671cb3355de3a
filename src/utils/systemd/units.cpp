/*
 * Builds unit names and systemd-run commands for running a program in a transient scope.
 * EscapePath turns a path into unit-name form. MountScopeName prefixes that form and falls back to
 * a hash when it is too long. MountInScope orders the scope before the path's mount unit and after
 * the units it needs. Booted and UnitFileExists only inspect the file system with lstat.
 */
#include "utils/systemd/units.h"

#include <sys/stat.h>

#include <cstdio>
#include <functional>

namespace ndfs::systemd {
namespace {

constexpr const char* kSystemdRun = "systemd-run";
constexpr const char* kMountScopePrefix = "ndfs-mount-";
// A name longer than this, ".scope" included, is replaced by a hash in MountScopeName.
constexpr std::size_t kMaxUnitName = 255;

bool isPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_' || c == '.';
}

}  // namespace

bool Booted(const std::string& runDir) {
  struct stat st {};
  return lstat(runDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool UnitFileExists(const std::string& unit, const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    struct stat st {};
    // A dangling alias link still names the unit: lstat, not stat.
    if (lstat((dir + "/" + unit).c_str(), &st) == 0) return true;
  }
  return false;
}

std::string EscapePath(const std::string& path) {
  std::string out;
  std::size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && path[at] == '/') ++at;
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    // Only trailing slashes were left, so nothing more is added; "/" alone yields "-".
    if (end == at) break;
    if (!out.empty()) out += '-';
    for (std::size_t i = at; i < end; ++i) {
      char c = path[i];
      // A dot opening the first element is hex-escaped so the name never starts with ".": "/.a"
      // gives "\x2ea".
      if (isPlain(c) && !(c == '.' && i == at && out.empty())) {
        out += c;
      } else {
        char hex[5];
        std::snprintf(hex, sizeof(hex), "\\x%02x", static_cast<unsigned char>(c));
        out += hex;
      }
    }
    at = end;
  }
  return out.empty() ? "-" : out;
}

Command InScope(const std::string& unit, const std::string& program,
                const std::vector<std::string>& args, const std::vector<std::string>& properties) {
  Command command{kSystemdRun, {"--scope", "--unit=" + unit, "--collect", "--quiet"}};
  for (const auto& property : properties) command.args.push_back("--property=" + property);
  // "--" ends systemd-run's own options, so a program or argument starting with '-' is passed
  // through unchanged.
  command.args.insert(command.args.end(), {"--", program});
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

std::string MountScopeName(const std::string& mountPath) {
  std::string name = kMountScopePrefix + EscapePath(mountPath);
  if (name.size() + std::char_traits<char>::length(".scope") <= kMaxUnitName) return name;
  char hash[17];
  // The hash is zero-padded to at least 16 hex digits, keeping the name far below the limit.
  std::snprintf(hash, sizeof(hash), "%016zx", std::hash<std::string>{}(mountPath));
  return kMountScopePrefix + std::string(hash);
}

Command MountInScope(const std::string& mountPath, const std::string& program,
                     const std::vector<std::string>& args, const std::vector<std::string>& needs) {
  std::vector<std::string> properties = {"Before=" + EscapePath(mountPath) + ".mount"};
  for (const auto& unit : needs) properties.push_back("After=" + unit);
  return InScope(MountScopeName(mountPath), program, args, properties);
}

}  // namespace ndfs::systemd
