// Provisional JuiceFS driver: every operation fails until the real one lands.
#include "drivers/juicefs/juicefs_driver.h"

namespace ndfs::drivers::juicefs {
namespace {
ndfs::Error notReady() { return ndfs::NewError("juicefs driver is not available yet"); }
}  // namespace

ndfs::Error JuiceFsDriver::Init() { return notReady(); }
ndfs::Error JuiceFsDriver::ConnectStorage(const std::string&) { return notReady(); }
ndfs::Error JuiceFsDriver::Mount(const std::string&, const std::string&,
                                 const std::vector<std::string>&) {
  return notReady();
}
ndfs::Error JuiceFsDriver::Umount(const std::string&) { return notReady(); }
ndfs::Error JuiceFsDriver::SetQuota(const std::string&, const std::string&) { return notReady(); }
ndfs::Error JuiceFsDriver::Clone(const std::string&, const std::string&) { return notReady(); }
ndfs::Error JuiceFsDriver::BackupMetadata(const std::string&) { return notReady(); }
ndfs::Error JuiceFsDriver::RestoreMetadata(const std::string&) { return notReady(); }
ndfs::Error JuiceFsDriver::DumpMetadata(const std::string&, const std::vector<std::string>&) {
  return notReady();
}

std::unique_ptr<JuiceFsDriver> NewJuiceFsDriver(ndfs::Error& err) {
  auto driver = std::make_unique<JuiceFsDriver>();
  err = driver->Init();
  if (err) return nullptr;
  return driver;
}

}  // namespace ndfs::drivers::juicefs
