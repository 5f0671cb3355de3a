/*
 * Turns the agent's callback body into the text ndfsctl prints and its exit status. A body that is
 * not a JSON object yields only a message and keeps the default exit status 2. Otherwise the JSON
 * is printed and the exit status follows its "success" field, with the "error" text added when
 * that is false.
 */
#include "ndfsctl/result.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ndfsctl/terminal.h"

namespace ndfs::ctl {

Outcome InterpretResult(const std::string& command, const std::string& body, bool pretty) {
  using Json = nlohmann::ordered_json;
  Outcome outcome;
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  const Json result = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (result.is_discarded() || !result.is_object()) {
    // At most the first 200 bytes are shown, then "...".
    std::string shown = body.size() > 200 ? body.substr(0, 200) + "..." : body;
    outcome.message = fmt::format("ndfsctl: {}: the agent's result is not a JSON object: {}\n",
                                  command, TerminalSafe(shown));
    return outcome;
  }
  // Set before "success" is checked, so the JSON is printed even when the exit status is 2;
  // invalid UTF-8 is replaced rather than thrown on.
  outcome.output =
      TerminalSafe(result.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace)) +
      "\n";
  const auto success = result.find("success");
  if (success == result.end() || !success->is_boolean()) {
    outcome.message = fmt::format("ndfsctl: {}: the agent's result has no boolean \"success\"\n",
                                  command);
    return outcome;
  }
  if (success->get<bool>()) {
    outcome.exitCode = kExitSuccess;
    return outcome;
  }
  outcome.exitCode = kExitFailed;
  const auto error = result.find("error");
  const std::string text =
      error != result.end() && error->is_string() ? error->get<std::string>() : "";
  outcome.message = fmt::format("ndfsctl: {} failed: {}\n", command,
                                TerminalSafe(text.empty() ? "(no error text)" : text));
  return outcome;
}

}  // namespace ndfs::ctl
