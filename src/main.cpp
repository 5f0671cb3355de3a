// The agent's entry point: reads the options and runs the start-up sequence.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/check_config.h"
#include "app/options.h"
#include "app/startup.h"
#include "docs/swagger.h"
#include "utils/version/version.h"

int main(int argc, char** argv) {
  ndfs::app::InstallAbortReporter();

  ndfs::app::Options options;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto status =
          ndfs::app::ParseOptions(argc > 0 ? argv[0] : "ndfs", args, options, std::cerr)) {
    return *status;
  }
  if (options.version) {
    std::printf("ndfs %s (%s)\n", ndfs::Version().c_str(), ndfs::Revision().c_str());
    return 0;
  }
  if (options.checkConfig) return ndfs::app::CheckConfig(options.confPath, std::cout, std::cerr);
  ndfs::app::confPath = options.confPath;
  ndfs::app::logPath = options.logPath;

  ndfs::docs::RegisterSwaggerInfo();
  ndfs::Error err = ndfs::app::startNimbraDFS();
  if (err) std::fprintf(stderr, "%s\n", err.Text().c_str());
  return ndfs::app::ExitStatusFor(err);
}
