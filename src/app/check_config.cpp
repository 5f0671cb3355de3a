#include "app/check_config.h"

#include <vector>

#include "app/metrics_endpoint.h"
#include "config/config.h"
#include "controllers/validate.h"
#include "drivers/requirements.h"
#include "utils/log/log.h"
#include "routes/client_limit.h"

namespace ndfs::app {

int CheckConfig(const std::string& path, std::ostream& out, std::ostream& err) {
  const ndfs::Result<std::string> text = ndfs::config::ReadConfigFile(path);
  if (!text) {
    err << text.error().Text() << "\n";
    return 1;
  }
  ndfs::config::Configuration config;
  const ndfs::config::DecodeReport report = ndfs::config::DecodeConfigText(*text, config);
  std::vector<std::string> problems;
  for (const std::string& e : report.errors) problems.push_back("Error unmarshaling YAML: " + e);
  for (const std::string& u : report.unknownKeys) problems.push_back(u);
  // A file that does not decode leaves settings empty that may well be written in it.
  if (report.errors.empty()) {
    if (const auto level = ndfs::log::ParseLevel(config.Log.Level); !level) {
      problems.push_back("log.level: " + level.error().Text());
    }
    for (std::string& p : ndfs::drivers::CheckDriverSettings(config)) {
      problems.push_back(std::move(p));
    }
    if (auto max = ndfs::routes::ParseMaxConnsPerClient(config.HTTP.MaxConnsPerClient); !max) {
      problems.push_back(max.error().Text());
    }
    if (ndfs::Error e = CheckMetricsSettings(config)) problems.push_back(e.Text());
    // The commands' path check reads the list this way; a relative entry allows nothing.
    for (const std::string& dir : ndfs::controllers::PolicyFromConfig(config).allowedPaths) {
      if (dir.front() != '/') {
        problems.push_back("security.allowedPaths entry " + ndfs::controllers::QuoteValue(dir) +
                           " is not an absolute directory: it allows nothing");
      }
    }
  }
  for (const std::string& p : problems) err << path << ": " << p << "\n";
  if (!problems.empty()) return 1;
  out << path << ": ok (" << config.Storage.Driver.Type << " driver)\n";
  return 0;
}

}  // namespace ndfs::app
