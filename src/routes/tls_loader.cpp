#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "routes/tls_module.h"
#include "utils/errors/error.h"

namespace ndfs::routes::detail {
namespace {

using Entry = decltype(&ndfs_tls_module);

// Where the module may be, in the order looked at; only places beside the running binary,
// which whoever installed the binary controls, never the working directory or a search
// path.
std::vector<std::string> candidates() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string dir(exe, static_cast<std::size_t>(n));
  dir.resize(dir.rfind('/') + 1);
  return {fmt::format("{}{}", dir, kTlsModuleName),
          fmt::format("{}../lib/ndfs/{}", dir, kTlsModuleName)};
}

ndfs::Result<const TlsModule*> load() {
  auto fail = [](std::string_view why) {
    return ndfs::NewError(fmt::format("unable to load the TLS module: {}", why));
  };
  const auto paths = candidates();
  for (const auto& path : paths) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return fail(::dlerror());
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "ndfs_tls_module"));
    if (entry == nullptr) return fail(fmt::format("{}: no entry point", path));
    const TlsModule* module = entry(NDFS_MODULE_VERSION);
    if (module == nullptr) {
      return fail(fmt::format("{}: built for another version than {}", path,
                              NDFS_MODULE_VERSION));
    }
    return module;  // never unloaded: its code serves until the process ends
  }
  if (paths.empty()) return fail("the binary's own directory cannot be read");
  return fail(fmt::format("neither {} nor {} exists", paths[0], paths[1]));
}

}  // namespace

ndfs::Result<const TlsModule*> LoadTlsModule() {
  static const ndfs::Result<const TlsModule*> loaded = load();
  return loaded;
}

}  // namespace ndfs::routes::detail
