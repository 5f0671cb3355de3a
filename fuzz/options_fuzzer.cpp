// Fuzzes the command-line parser. The input is the argument list, arguments separated
// by NUL bytes. Parsing must go on quietly, or end with the usage text (status 0) or a
// message and the usage text (status 2), and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (size == 0) args.clear();

  const std::string program = "./ndfs";
  const std::string usage = ndfs::app::Usage(program);
  ndfs::app::Options out;
  std::ostringstream err;
  const auto status = ndfs::app::ParseOptions(program, args, out, err);
  const std::string written = err.str();
  if (!status) {
    if (!written.empty()) std::abort();
  } else if (*status == 0) {
    if (written != usage) std::abort();
  } else if (*status == 2) {
    // One message line, then the usage text.
    if (!written.ends_with(usage)) std::abort();
    const std::string message = written.substr(0, written.size() - usage.size());
    if (message.empty() || message.back() != '\n') std::abort();
  } else {
    std::abort();
  }
  return 0;
}
