// Network interface discovery: the node's interfaces from /sys/class/net and their
// IPv4 addresses from the kernel, so the Redis set-up can tell whether a configured
// Redis host is this node. Plain functions without state; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "utils/errors/result.h"

namespace ndfs::net {

inline constexpr const char* kSysClassNet = "/sys/class/net";

// One network interface.
struct Nic {
  std::string Name;  // interface name, surrounding white space trimmed
  std::string Mac;   // content of the interface's "address" file, trimmed
  std::string Ip;    // first IPv4 address in dotted-decimal form; empty when none
};

// Lists the interfaces under `netDir` by directory entry name, skipping directories, "lo", names
// containing "ifb", "gre0" and "pimreg". Fails with the listing error, or with "unable to read the
// mac file[<path>]: <cause>" when an entry has no readable "address" file (no partial result then).
// Addresses come from the running kernel's interfaces of the same name.
ndfs::Result<std::map<std::string, Nic>> GetAllNics(const std::string& netDir = kSysClassNet);

// The Ip of every interface GetAllNics finds (an empty text for one without an IPv4
// address), in no fixed order. Empty when GetAllNics fails; never reports an error.
std::vector<std::string> GetLocalIps(const std::string& netDir = kSysClassNet);

// Whether `ip` equals one element of `localIps` byte for byte (no address parsing).
bool IsLocalIp(const std::string& ip, const std::vector<std::string>& localIps);

}  // namespace ndfs::net
