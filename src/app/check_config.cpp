/*
 * Reads the configuration file, decodes it, and hands both the record and the decode report to
 * ValidateConfig. Findings go to err, and the ok line is printed only when there are none.
 */
#include "app/check_config.h"

#include "app/validate_config.h"
#include "config/config.h"

namespace ndfs::app {

int CheckConfig(const std::string& path, std::ostream& out, std::ostream& err) {
  const ndfs::Result<std::string> text = ndfs::config::ReadConfigFile(path);
  // A read failure returns before any decoding or validation.
  if (!text) {
    err << text.error().Text() << "\n";
    return 1;
  }
  ndfs::config::Configuration config;
  const ndfs::config::DecodeReport report = ndfs::config::DecodeConfigText(*text, config);
  const std::vector<ConfigFinding> findings = ValidateConfig(path, config, report);
  for (const ConfigFinding& finding : findings) err << FindingLine(path, finding) << "\n";
  if (!findings.empty()) return 1;
  out << path << ": ok (" << config.Storage.Driver.Type << " driver)\n";
  return 0;
}

}  // namespace ndfs::app
