// Fuzzes the configuration decoder with arbitrary YAML text. Decoding must end in a
// record or an error, never in a crash, an escaped exception or a sanitizer report; a
// decoded record's JSON echo must parse and give back the decoded values, with the
// secrets emptied when they are left out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"

namespace {

using nlohmann::json;

// Whether `text` is valid UTF-8; the JSON writer replaces the bytes of anything else.
bool validUtf8(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

void expectEcho(const json& echo, const std::string& want) {
  if (!echo.is_string()) std::abort();
  if (validUtf8(want) && echo.get<std::string>() != want) std::abort();
}

void checkEcho(const ndfs::config::Configuration& c, bool secrets) {
  const json echo = json::parse(ndfs::config::ConfigToJson(c, secrets));  // throws if broken
  expectEcho(echo.at("version"), c.Version);
  const json& storage = echo.at("storage");
  expectEcho(storage.at("directory"), c.Storage.Directory);
  expectEcho(storage.at("driver").at("mountPoint"), c.Storage.Driver.MountPoint);
  expectEcho(storage.at("driver").at("Metadata").at("storageIp"),
             c.Storage.Driver.Metadata.StorageIp);
  expectEcho(storage.at("driver").at("Metadata").at("password"),
             secrets ? c.Storage.Driver.Metadata.Password : "");
  expectEcho(storage.at("backend").at("secretKey"), secrets ? c.Storage.Backend.SecretKey : "");
  expectEcho(echo.at("HTTP").at("Addr"), c.HTTP.Addr);
  expectEcho(echo.at("Metrics").at("Addr"), c.Metrics.Addr);
  if (echo.contains("security") || echo.contains("delivery")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ndfs::config::Configuration c;
  if (ndfs::config::DecodeConfig(text, c)) return 0;
  checkEcho(c, true);
  checkEcho(c, false);
  return 0;
}
