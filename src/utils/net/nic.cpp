/*
 * Lists interfaces from the entries of a sysfs-style net directory, reads each one's MAC from its
 * "address" file and attaches the first IPv4 address getifaddrs reports under the same name.
 * Entries are gathered and sorted first, so the first unreadable MAC file in name order aborts the
 * whole call. GetLocalIps and IsLocalIp build the local-address check on that listing.
 */
#include "utils/net/nic.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "utils/os/io.h"

namespace ndfs::net {
namespace {

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  auto begin = s.find_first_not_of(ws);
  if (begin == std::string::npos) return "";
  auto end = s.find_last_not_of(ws);
  return s.substr(begin, end - begin + 1);
}

bool skipped(const std::string& name) {
  // "ifb" matches anywhere in the name, so "ifb0" and "myifb1" are both skipped; the other names
  // must match exactly.
  return name == "lo" || name.find("ifb") != std::string::npos || name == "gre0" ||
         name == "pimreg";
}

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// The first IPv4 address of each interface, in the kernel's order. Interfaces that
// cannot be enumerated simply have no address.
std::map<std::string, std::string> ipv4ByInterface() {
  std::map<std::string, std::string> out;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return out;
  // Owning the list frees it on every return from here on.
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  for (ifaddrs* it = raw; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    // emplace does nothing for a name already present, so later addresses of the same interface
    // are ignored.
    out.emplace(it->ifa_name, text);  // keeps the first one
  }
  return out;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

ndfs::Result<std::map<std::string, Nic>> GetAllNics(const std::string& netDir) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(netDir.c_str()));
  if (!dir) return ndfs::ErrnoError(errno, "open " + netDir);
  struct Entry {
    std::string name;
    bool isDir;
  };
  std::vector<Entry> entries;
  // readdir returns null both at the end and on failure; clearing errno first is what tells them
  // apart.
  errno = 0;
  while (dirent* d = readdir(dir.get())) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    // The entry's own kind, never its link target: interface entries are symbolic links.
    bool isDir = d->d_type == DT_DIR;
    // Some file systems leave d_type unknown; lstat then gives the entry's own kind without
    // following a link.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = lstat((netDir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({name, isDir});
  }
  if (errno != 0) return ndfs::ErrnoError(errno, "readdirent " + netDir);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  auto addresses = ipv4ByInterface();
  std::map<std::string, Nic> nics;
  for (const auto& entry : entries) {
    if (entry.isDir || skipped(entry.name)) continue;
    std::string macPath = netDir + "/" + entry.name + "/address";
    const ndfs::Result<std::string> mac = ndfs::os::ReadFile(macPath);
    if (!mac) return ndfs::WrapError(mac.error(), "unable to read the mac file[" + macPath + "]");
    // The map key and the address lookup use the untrimmed entry name; only the stored Name and
    // Mac are trimmed.
    Nic nic{trimSpace(entry.name), trimSpace(*mac), ""};
    if (auto it = addresses.find(entry.name); it != addresses.end()) nic.Ip = it->second;
    nics.emplace(entry.name, std::move(nic));
  }
  return nics;
}

std::vector<std::string> GetLocalIps(const std::string& netDir) {
  std::vector<std::string> ips;
  const auto nics = GetAllNics(netDir);
  if (!nics) return ips;
  for (const auto& [name, nic] : *nics) {
    if (nic.Name != "lo") ips.push_back(nic.Ip);
  }
  return ips;
}

// Since GetLocalIps keeps empty texts, an empty `ip` matches whenever some interface has no IPv4
// address.
bool IsLocalIp(const std::string& ip, const std::vector<std::string>& localIps) {
  return std::find(localIps.begin(), localIps.end(), ip) != localIps.end();
}

}  // namespace ndfs::net
