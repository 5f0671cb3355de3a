// The two systemd services that run the Redis exporter beside the metadata service:
// one for the Redis server (port 9121, password from a private environment file) and
// one for the Sentinel side (port 9122, no password). Written on every start; called
// from the start-up thread only. They run the program that node.redisExporter names
// (Debian: /usr/bin/prometheus-redis-exporter), kRedisExporterProgram when unset.
#pragma once

#include <string>

#include "utils/errors/error.h"

namespace ndfs::drivers::juicefs::metadata {

inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system/";
inline constexpr const char* kRedisExporterProgram =
    "/usr/local/nimbra/nimbra-dfs/bin/redis_exporter";
// Debian's own unit for its exporter program, enabled when that package is installed; it
// listens on :9121 too, without the metadata password.
inline constexpr const char* kDistExporterUnit = "prometheus-redis-exporter.service";
// Holds REDIS_PASSWORD for the Redis exporter unit; mode 0600, owner root. The
// exporter reads its password from that variable, so it never shows in a process list.
inline constexpr const char* kRedisExporterEnvFile = "/etc/ndfs/redis_exporter.env";

// The unit text. `envFile` non-empty adds "EnvironmentFile=<envFile>" before ExecStart;
// the ExecStart line never carries a password, so for both units it reads
// "ExecStart=<program>  -web.listen-address :<port>" (two blanks).
std::string ExporterUnitText(const std::string& description, int webPort,
                             const std::string& envFile,
                             const std::string& program = kRedisExporterProgram);

// "REDIS_PASSWORD=" and the password in double quotes, with backslash, double quote,
// backquote and dollar sign escaped by a backslash, as systemd reads such files.
std::string ExporterEnvFileText(const std::string& password);

// Writes one unit file under kSystemdUnitDir (mode 0644, or 0600 for the one with a
// password), and for a password its environment file first (mode 0600, also when the
// file existed with another mode). Returns whether the unit file's text changed (the
// environment file is read at each start and needs no reload). A failed write throws
// ndfs::Abort with "Failed to write service file: <error>".
bool createService(const std::string& filename, const std::string& des, int webPort,
                   const std::string& password,
                   const std::string& program = kRedisExporterProgram);

// Whether `program` can stand in a unit file's ExecStart line as one word: an absolute
// path without blanks or control characters.
bool IsPlainExporterProgram(const std::string& program);

// Writes both units running `program` ("" for kRedisExporterProgram; a warning is logged
// when it is not an executable file; an error is returned, before anything is written,
// when it is not an absolute path or holds blanks or control characters), then enables
// and restarts both services with one fixed shell line, which starts with a reload of
// systemd when a unit file's text changed. Returns the shell's error (the status of its
// last command). Before that, when kDistExporterUnit is installed, it is disabled and
// stopped (its failure logged, not returned): the agent's unit is the one that serves
// :9121.
ndfs::Error startRedisExporters(const std::string& redisPassword, const std::string& program = "");

}  // namespace ndfs::drivers::juicefs::metadata
