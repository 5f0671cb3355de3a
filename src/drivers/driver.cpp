/*
 * Picks the back end named by the start-up type, builds it from the global configuration, and
 * installs it as the process-wide driver only when its factory returns one.
 */
#include "drivers/driver.h"

#include "config/config.h"
#include "drivers/juicefs/juicefs_driver.h"
#include "drivers/nfs/nfs_driver.h"
#include "utils/errors/err.h"

namespace ndfs::drivers {

std::unique_ptr<FileSystemDriver> fsDriver;

ndfs::Error InitFileSystemDriver(const std::string& fsType) {
  const ndfs::config::Configuration& config = ndfs::config::dfsConfig;
  if (fsType == "nfs") {
    // A failed connection is thrown as ndfs::Abort and leaves fsDriver unset.
    auto driver = nfs::NewNfsDriver(nfs::NfsSettingsFrom(config));
    if (!driver) return driver.error();
    fsDriver = std::move(driver).value();
    return {};
  }
  if (fsType == "juicefs") {
    auto driver = juicefs::NewJuiceFsDriver(juicefs::JuiceFsSettingsFrom(config));
    if (!driver) return driver.error();
    fsDriver = std::move(driver).value();
    return {};
  }
  // Any other text, including case variants such as "NFS", lands here and leaves fsDriver
  // untouched.
  return ndfs::errors::Errorf({}, "unsupported file system type");
}

}  // namespace ndfs::drivers
