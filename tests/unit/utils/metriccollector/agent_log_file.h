// Sends the agent's log to a temporary file in the agent's own line format (InitLog),
// once per test binary, so tests can read exactly what an operator would see: one
// "YYYY-MM-DD hh:mm:ss LEVEL message" line per entry, message unquoted.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "utils/log/log.h"

namespace ndfs::testing {

class AgentLogFile {
 public:
  static AgentLogFile& Get() {
    static AgentLogFile instance;
    return instance;
  }
  // A position to read from later.
  size_t Mark() const { return read().size(); }
  // Everything written since `mark`.
  std::string Since(size_t mark) const {
    std::string text = read();
    return mark < text.size() ? text.substr(mark) : "";
  }

 private:
  AgentLogFile() {
    char dir[] = "/tmp/agent_log_XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::string(dir) + "/agent.log";
    if (auto err = ndfs::log::InitLog(path_)) throw std::runtime_error(err.Text());
  }
  std::string read() const {
    std::ifstream in(path_);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string path_;
};

}  // namespace ndfs::testing
