// A file-system driver that records its calls and answers with a chosen error. The real
// drivers run outside programs and mount file systems; the handlers only pass values on.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "drivers/driver.h"

namespace ndfs::testing {

class FakeDriver : public ndfs::drivers::FileSystemDriver {
 public:
  // Every call as "Op(arg1,arg2)".
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void FailWith(ndfs::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    err_ = std::move(err);
  }
  // What StartupMountPath answers; "" unless set.
  void SetStartupMountPath(std::string path) { startupMountPath_ = std::move(path); }

  ndfs::Error Init() override { return record("Init()"); }
  ndfs::Error ConnectStorage(const std::string& fsName) override {
    return record("ConnectStorage(" + fsName + ")");
  }
  ndfs::Error Mount(const std::string& mountPath, const std::string& subDir,
                    const std::vector<std::string>& params) override {
    return record("Mount(" + mountPath + "," + subDir + "," + std::to_string(params.size()) + ")");
  }
  std::string StartupMountPath() const override { return startupMountPath_; }
  ndfs::Error Umount(const std::string& mountPath) override {
    return record("Umount(" + mountPath + ")");
  }
  ndfs::Error SetQuota(const std::string& path, const std::string& capacity) override {
    return record("SetQuota(" + path + "," + capacity + ")");
  }
  ndfs::Error Clone(const std::string& srcPath, const std::string& dstPath) override {
    return record("Clone(" + srcPath + "," + dstPath + ")");
  }
  ndfs::Error BackupMetadata(const std::string& path) override {
    return record("BackupMetadata(" + path + ")");
  }
  ndfs::Error RestoreMetadata(const std::string& metaPath) override {
    return record("RestoreMetadata(" + metaPath + ")");
  }

 private:
  ndfs::Error record(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
    return err_;
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  ndfs::Error err_;                 // guarded by mu_
  std::string startupMountPath_;
};

}  // namespace ndfs::testing
