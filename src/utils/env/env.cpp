#include "utils/env/env.h"

#include <cstdlib>
#include <thread>

namespace ndfs::env {
namespace {

class PosixEnv final : public Env {
 public:
  void SleepFor(std::chrono::milliseconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }

  int StatFs(const std::string& path, struct statfs& out) override {
    return ::statfs(path.c_str(), &out);
  }

  std::string ProgramSearchPath() override {
    // The same default that posix_spawnp uses when PATH is unset.
    const char* path = std::getenv("PATH");
    return path ? path : "/bin:/usr/bin";
  }
};

}  // namespace

Env* Env::Default() {
  // Never destroyed: detached threads may still use it while the process exits.
  static Env* instance = new PosixEnv;
  return instance;
}

}  // namespace ndfs::env
