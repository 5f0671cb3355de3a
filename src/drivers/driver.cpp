#include "drivers/driver.h"

#include "drivers/juicefs/juicefs_driver.h"
#include "drivers/nfs/nfs_driver.h"
#include "utils/errors/err.h"

namespace ndfs::drivers {

std::unique_ptr<FileSystemDriver> fsDriver;

ndfs::Error InitFileSystemDriver(const std::string& fsType) {
  if (fsType == "nfs") {
    // A failed connection is thrown as ndfs::Abort and leaves fsDriver unset.
    fsDriver = nfs::NewNfsDriver();
    return {};
  }
  if (fsType == "juicefs") {
    ndfs::Error err;
    std::unique_ptr<juicefs::JuiceFsDriver> driver = juicefs::NewJuiceFsDriver(err);
    if (err) return err;
    fsDriver = std::move(driver);
    return {};
  }
  return ndfs::errors::Errorf({}, "unsupported file system type");
}

}  // namespace ndfs::drivers
