// The command line of ndfsctl: options in Go's flag style ("-agent h:p", "-agent=h:p",
// "--agent h:p"), which stop at the first argument that is not an option (COMMAND);
// everything after COMMAND is BODY. Stateless; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ndfsctl/commands.h"
#include "ndfsctl/endpoint.h"
#include "ndfsctl/sender.h"
#include "utils/errors/error.h"

namespace ndfs::ctl {

struct Options {
  bool help = false;     // -h: print Usage() and nothing else
  bool version = false;  // -version: print the version and nothing else
  Endpoint agent;     // 127.0.0.1:8866 unless -agent says otherwise
  std::string tokenFile;
  TlsFiles tls;
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  const Command* command = nullptr;
  std::string body;  // JSON text built from BODY
};

// Parses `args` (without the program name). On success fills `out`; with -h or -version
// only `help` or `version` is set. A usage error names the argument at fault.
ndfs::Error ParseArgs(const std::vector<std::string>& args, Options& out);

// The help text: synopsis, options, BODY forms, the commands with their body fields, the
// exit statuses.
std::string Usage();

}  // namespace ndfs::ctl
