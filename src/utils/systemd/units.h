// What the node's service manager offers: whether systemd is the running init, whether a
// unit file is installed, and the command line that runs a program in a transient scope
// unit of its own. Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace ndfs::systemd {

// Where systemd looks for unit files, most specific first.
inline const std::vector<std::string> kUnitDirs = {"/etc/systemd/system", "/run/systemd/system",
                                                   "/lib/systemd/system", "/usr/lib/systemd/system"};

// Whether systemd is the running init: it makes `runDir` ("/run/systemd/system") at boot,
// and nothing else does.
bool Booted(const std::string& runDir = "/run/systemd/system");

// Whether a unit file (or an alias link) named `unit` ("redis-server.service") is in one
// of `dirs`.
bool UnitFileExists(const std::string& unit, const std::vector<std::string>& dirs = kUnitDirs);

// `path` as systemd-escape --path writes it: "/" between components becomes "-", leading,
// trailing and repeated "/" are dropped, every byte other than ASCII letters, digits,
// ":", "_" and a "." that does not lead becomes "\xNN"; the root is "-".
std::string EscapePath(const std::string& path);

// A program with its argument list, as the command runner takes it.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// `program args...` run by systemd-run in the transient scope unit `unit` (".scope" is
// added) with the unit `properties` ("Name=value"), garbage-collected once its processes
// are gone also when they failed. The program keeps its environment and standard
// streams; its processes, daemons included, then belong to that scope and not to the
// caller's unit, so stopping or restarting the caller's service leaves them alone.
Command InScope(const std::string& unit, const std::string& program,
                const std::vector<std::string>& args,
                const std::vector<std::string>& properties = {});

// The scope of a FUSE mount daemon at `mountPath`: "ndfs-mount-" and the escaped path; a
// path whose name would pass systemd's limit of 255 bytes is named by its hash instead.
std::string MountScopeName(const std::string& mountPath);

// `program args...` (a FUSE daemon that mounts `mountPath`) in its scope MountScopeName,
// ordered before the mount's own unit (<escaped path>.mount) and after the units in
// `needs` (what the daemon talks to). At shutdown systemd stops in reverse order: it
// unmounts the file system, then stops the daemon, then what it needs. Stopped all at
// once, the daemon would hang on a file system it can no longer flush until its time-out.
Command MountInScope(const std::string& mountPath, const std::string& program,
                     const std::vector<std::string>& args,
                     const std::vector<std::string>& needs = {});

}  // namespace ndfs::systemd
