/*
 * Checks a decoded configuration and reports every finding, not just the first. ValidateConfig
 * records decode errors and unknown keys and stops if decoding failed. Otherwise it runs each
 * check into a Findings collector, which prefixes a finding with "line N: " when the report knows
 * that key's line. Warnings cover placeholders, the built-in metadata password, and secrets in a
 * file others can read. ValidateAtStart logs the warnings and joins the problems into one error,
 * one FindingLine per problem.
 */
#include "app/validate_config.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <initializer_list>
#include <string_view>
#include <utility>

#include "app/metrics_endpoint.h"
#include "controllers/validate.h"
#include "drivers/requirements.h"
#include "routes/client_limit.h"
#include "routes/engine.h"
#include "routes/router.h"
#include "utils/http/delivery.h"
#include "utils/log/log.h"

namespace ndfs::app {
namespace {

using ndfs::config::Configuration;

// The example configuration ships with this in every value that only the operator knows.
constexpr std::string_view kPlaceholder = "CHANGE-ME";

// Collects findings, each led by the line of the key it is about when the file names it.
class Findings {
 public:
  // lines_ refers into the report's map, so the report must outlive the collector.
  explicit Findings(const ndfs::config::DecodeReport& report) : lines_(report.keyLines) {}

  void Problem(std::string_view key, std::string text) { add(false, key, std::move(text)); }
  void Warning(std::string_view key, std::string text) { add(true, key, std::move(text)); }
  // An error that may not name its key: "<key>: " goes before its text then.
  void Problem(std::string_view key, const ndfs::Error& err) {
    std::string text = err.Text();
    // For example, the error "bad value" for "log.level" becomes "log.level: bad value"; a text
    // that already contains the key is kept as it is.
    if (text.find(key) == std::string::npos) text = fmt::format("{}: {}", key, text);
    Problem(key, std::move(text));
  }
  // Found elsewhere already led by its line.
  void Located(bool warning, std::string text) { found_.push_back({warning, std::move(text)}); }

  std::vector<ConfigFinding> Take() { return std::move(found_); }

 private:
  void add(bool warning, std::string_view key, std::string text) {
    if (const auto it = lines_.find(std::string(key)); it != lines_.end()) {
      text = fmt::format("line {}: {}", it->second, text);
    }
    found_.push_back({warning, std::move(text)});
  }

  const std::map<std::string, int>& lines_;
  std::vector<ConfigFinding> found_;
};

void checkListenAddress(Findings& found, std::string_view key, const std::string& addr) {
  if (addr.empty()) return;  // the default
  std::string host;
  int port = -1;
  if (auto err = ndfs::routes::SplitListenAddress(addr, host, port)) {
    found.Problem(key, ndfs::WrapError(err, fmt::format("invalid {}", key)));
  }
}

// The token alone, then the TLS files together: each problem is found, not only the
// first. A TLS failure is put on the setting whose file it names.
void checkSecurity(Findings& found, const Configuration& config) {
  const auto& s = config.Security;
  // Each check runs on an otherwise empty Configuration that holds only the settings under test. A
  // bad token file and bad TLS files are therefore reported separately.
  Configuration token;
  token.Security.TokenFile = s.TokenFile;
  if (auto err = ndfs::routes::CheckSecurity(token)) found.Problem("security.tokenFile", err);
  Configuration tls;
  tls.Security.TlsCertFile = s.TlsCertFile;
  tls.Security.TlsKeyFile = s.TlsKeyFile;
  tls.Security.ClientCAFile = s.ClientCAFile;
  const ndfs::Error err = ndfs::routes::CheckSecurity(tls);
  if (!err) return;
  // If no configured file name appears in the error, the finding goes to tlsCertFile, or to
  // tlsKeyFile when no certificate is set.
  std::string_view key = s.TlsCertFile.empty() ? "security.tlsKeyFile" : "security.tlsCertFile";
  std::size_t named = 0;
  for (const auto& [setting, file] : {std::pair{"security.tlsCertFile", &s.TlsCertFile},
                                      std::pair{"security.tlsKeyFile", &s.TlsKeyFile},
                                      std::pair{"security.clientCAFile", &s.ClientCAFile}}) {
    // The longest file name found in the error text wins. With tlsCertFile "/x/a.pem" and
    // tlsKeyFile "/x/a.pem.key", an error naming "/x/a.pem.key" contains both names but goes to
    // tlsKeyFile.
    if (!file->empty() && file->size() > named && err.Text().find(*file) != std::string::npos) {
      key = setting;
      named = file->size();
    }
  }
  found.Problem(key, err);
}

// Each setting alone (an empty one takes its default), so that every wrong one is found.
void checkDelivery(Findings& found, const Configuration& config) {
  const auto& d = config.Delivery;
  // Each entry fills only the field of its own key and leaves the other three empty, in
  // CheckDeliverySettings' field order.
  const std::pair<std::string_view, ndfs::http::DeliverySettings> alone[] = {
      {"security.callbackHosts", {config.Security.CallbackHosts, "", "", ""}},
      {"delivery.spoolDir", {"", d.SpoolDir, "", ""}},
      {"delivery.retryFor", {"", "", d.RetryFor, ""}},
      {"delivery.spoolMax", {"", "", "", d.SpoolMax}},
  };
  for (const auto& [key, settings] : alone) {
    if (auto err = ndfs::http::CheckDeliverySettings(settings)) found.Problem(key, err);
  }
}

void checkAllowedPaths(Findings& found, const Configuration& config) {
  // The commands' path check reads the list this way; a relative entry allows nothing.
  for (const std::string& dir : ndfs::controllers::PolicyFromConfig(config).allowedPaths) {
    if (dir.front() != '/') {
      found.Problem("security.allowedPaths",
                    "security.allowedPaths entry " + ndfs::controllers::QuoteValue(dir) +
                        " is not an absolute directory: it allows nothing");
    }
  }
}

bool isPlaceholder(const std::string& value) {
  // A value counts as a placeholder when CHANGE-ME appears anywhere in it, not only when it is the
  // whole value.
  return value.find(kPlaceholder) != std::string::npos;
}

void warnAboutPlaceholders(Findings& found, const Configuration& config) {
  // Every setting ForEachSetting yields is checked, and each warning is attached to its own key's
  // line.
  ndfs::config::ForEachSetting(config, [&](const std::string& key, const std::string& value) {
    if (isPlaceholder(value)) {
      found.Warning(key, fmt::format("{} holds the placeholder {} of the example configuration: "
                                     "set the real value",
                                     key, kPlaceholder));
    }
  });
}

// Whoever can read the file can read the secrets in it.
void warnAboutReadableSecrets(Findings& found, const std::string& path,
                              const Configuration& config) {
  std::vector<std::string_view> held;
  const auto& c = config.Storage;
  for (const auto& [key, value] :
       {std::pair{"storage.driver.metadata.password", &c.Driver.Metadata.Password},
        std::pair{"storage.backend.secretKey", &c.Backend.SecretKey}}) {
    // A placeholder value is not a real secret yet, so only filled-in values count.
    if (!value->empty() && !isPlaceholder(*value)) held.push_back(key);
  }
  struct stat st {};
  // 044 selects the group-read and other-read bits. Mode 0644 gives 044 and warns; 0600 gives 0
  // and stays silent, as does a failed stat. The mode shown keeps only the low twelve permission
  // bits.
  if (held.empty() || ::stat(path.c_str(), &st) != 0 || (st.st_mode & 044) == 0) return;
  found.Warning("", fmt::format("the file holds {} and group or others may read it (mode {:04o}): "
                                "chmod 600 {}",
                                fmt::join(held, " and "), st.st_mode & 07777, path));
}

}  // namespace

std::vector<ConfigFinding> ValidateConfig(const std::string& path, const Configuration& config,
                                          const ndfs::config::DecodeReport& report) {
  Findings found(report);
  // Decode errors count as problems, while unknown keys are only warnings.
  for (const std::string& e : report.errors) found.Located(false, "Error unmarshaling YAML: " + e);
  for (const std::string& u : report.unknownKeys) found.Located(true, u + ", ignored");
  // A file that does not decode leaves settings empty that may well be written in it.
  if (!report.errors.empty()) return found.Take();

  // Each check below adds its finding and carries on, so one run lists every wrong setting.
  if (auto level = ndfs::log::ParseLevel(config.Log.Level); !level) {
    found.Problem("log.level", level.error());
  }
  for (const auto& problem : ndfs::drivers::CheckDriverSettings(config)) {
    found.Problem(problem.key, problem.text);
  }
  checkListenAddress(found, "http.addr", config.HTTP.Addr);
  if (auto max = ndfs::routes::ParseMaxConnsPerClient(config.HTTP.MaxConnsPerClient); !max) {
    found.Problem("http.maxConnsPerClient", max.error());
  }
  checkListenAddress(found, "metrics.addr", config.Metrics.Addr);
  checkListenAddress(found, "metrics.listen", config.Metrics.Listen);
  if (auto err = CheckMetricsSettings(config)) found.Problem("metrics.public", err);
  checkSecurity(found, config);
  checkAllowedPaths(found, config);
  checkDelivery(found, config);

  warnAboutPlaceholders(found, config);
  if (ndfs::drivers::UsesBuiltInMetaPassword(config)) {
    found.Warning("storage.driver.metadata.password",
                  "the metadata service uses the built-in default password; set "
                  "NDFS_DEFAULT_META_PASSWORD or storage.driver.metadata.password");
  }
  warnAboutReadableSecrets(found, path, config);
  return found.Take();
}

std::string FindingLine(const std::string& path, const ConfigFinding& finding) {
  // With path "ndfs.yaml", a warning "x" gives "ndfs.yaml: warning: x"; a problem gives the same
  // without "warning: ".
  return fmt::format("{}: {}{}", path, finding.warning ? "warning: " : "", finding.text);
}

ndfs::Error ValidateAtStart(const std::string& path, const Configuration& config,
                            const ndfs::config::DecodeReport& report) {
  std::vector<std::string> problems;
  for (const ConfigFinding& finding : ValidateConfig(path, config, report)) {
    // Warnings never stop start-up; they go to the log with the path, as "configuration ndfs.yaml:
    // <text>".
    if (finding.warning) {
      ndfs::log::Warnf("configuration {}: {}", path, finding.text);
    } else {
      problems.push_back(FindingLine(path, finding));
    }
  }
  // No problems means start-up goes on, even if warnings were logged.
  if (problems.empty()) return {};
  return ndfs::NewError(fmt::format("{}", fmt::join(problems, "\n")));
}

}  // namespace ndfs::app
