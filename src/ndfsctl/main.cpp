// ndfsctl: sends one command to an ndfs agent and prints its result. See Usage().
#include <curl/curl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "ndfsctl/args.h"
#include "ndfsctl/result.h"
#include "ndfsctl/run.h"
#include "utils/version/version.h"

int main(int argc, char** argv) {
  using namespace ndfs::ctl;
  const std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  if (ndfs::Error err = ParseArgs(args, options)) {
    std::cerr << "ndfsctl: " << err.Text()
              << "\nRun \"ndfsctl -h\" for the commands and options.\n";
    return kExitError;
  }
  if (options.help) {
    std::cout << Usage();
    return kExitSuccess;
  }
  if (options.version) {
    std::cout << "ndfsctl " << ndfs::Version() << " (" << ndfs::Revision() << ")\n";
    return kExitSuccess;
  }
  // A peer or a reader of our output that goes away must show as a failed write, not end
  // the process: libcurl is told not to touch signals, as the listener runs beside it.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int status = Run(options, std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1);
  curl_global_cleanup();
  return status;
}
