// Test scaffolding for code that edits the host: inside a forked child with private
// mount (and network) namespaces, /etc and /var get overlays whose upper layers are in a
// temporary directory, and recording stand-ins for programs that cannot run here go first on
// PATH. Nothing reaches the machine's real /etc.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ndfs::testing {

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// To be used inside RunInPrivateNamespaces.
class HostSandbox {
 public:
  explicit HostSandbox(const std::string& root) : root_(root) {
    namespace fs = std::filesystem;
    fs::create_directories(bin());
    // The Redis set-up edits /etc and makes folders under /var.
    for (std::string dir : {"etc", "var"}) {
      std::string upper = root_ + "/" + dir + "-upper", work = root_ + "/" + dir + "-work";
      fs::create_directories(upper);
      fs::create_directories(work);
      std::string options = "lowerdir=/" + dir + ",upperdir=" + upper + ",workdir=" + work;
      if (mount("overlay", ("/" + dir).c_str(), "overlay", 0, options.c_str()) != 0) {
        throw std::runtime_error("overlay over /" + dir + " failed");
      }
    }
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin() + ":" + path).c_str(), 1);
  }

  std::string bin() const { return root_ + "/bin"; }
  std::string callsLog() const { return root_ + "/calls.log"; }

  // A program `name` that appends "name args..." to callsLog() and exits with the
  // status named by $<NAME>_EXIT (0 when unset).
  void AddRecorder(const std::string& name) {
    std::string upper;
    for (char c : name) upper += static_cast<char>(c == '-' ? '_' : std::toupper(c));
    std::string script = "#!/bin/bash\necho \"" + name + " $*\" >> " + callsLog() + "\nexit ${" +
                         upper + "_EXIT:-0}\n";
    std::string path = bin() + "/" + name;
    WriteFileText(path, script);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // Makes a program on the host unusable inside the sandbox (a bind of /dev/null).
  void Hide(const std::string& path) {
    if (mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error("cannot hide " + path);
    }
  }

  std::string Calls() const { return ReadFileText(callsLog()); }

 private:
  std::string root_;
};

}  // namespace ndfs::testing
