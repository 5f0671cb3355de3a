/*
 * Parses ndfsctl's command line with a single index. A first loop reads options until "--", a
 * non-option or the end, sending each value through valueSlot into a local Options or into the
 * agent and timeout strings. After the loop those strings are parsed and checked, the argument at
 * the index is looked up as COMMAND, and everything after it is handed to BuildBody. The caller's
 * `out` is written only when every step succeeds, or at once for -h and -version, which reset it.
 * Usage builds the help text from the same table that FindCommand searches.
 */
#include "ndfsctl/args.h"

#include <fmt/format.h>

#include <optional>

#include "ndfsctl/body.h"
#include "utils/time/duration.h"

namespace ndfs::ctl {
namespace {

// Also shown in Usage, so the help text names the same default that ParseArgs starts from.
constexpr const char* kDefaultAgent = "127.0.0.1:8866";

// The options that take a value, and where each goes.
std::string* valueSlot(const std::string& name, Options& out, std::string& agent,
                       std::string& timeout) {
  if (name == "agent") return &agent;
  if (name == "timeout") return &timeout;
  if (name == "token-file") return &out.tokenFile;
  if (name == "ca") return &out.tls.caFile;
  if (name == "cert") return &out.tls.certFile;
  if (name == "key") return &out.tls.keyFile;
  // nullptr marks an option name that is unknown; ParseArgs then reports the argument as it was
  // typed.
  return nullptr;
}

}  // namespace

ndfs::Error ParseArgs(const std::vector<std::string>& args, Options& out) {
  Options result;
  // Kept as text until the loop ends, so a later -agent or -timeout replaces an earlier one and
  // only the last value is parsed.
  std::string agent = kDefaultAgent;
  std::string timeout = "60s";
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // After "--" the next argument is COMMAND, even if it starts with '-'.
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;  // COMMAND ("-" alone included)
    // One or two dashes give the same name: "-agent=x" and "--agent=x" both yield name "agent"
    // with value "x".
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Only the first '=' splits, so -agent=a=b gives the value "a=b"; an empty value after '=' is
    // kept and is not an error here.
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // -h and -version win over options already read and over checks that would only run later; for
    // example "-timeout=0 -h" prints the help.
    if (name == "h" || name == "help") {
      out = Options();
      out.help = true;
      return {};
    }
    if (name == "version") {
      out = Options();
      out.version = true;
      return {};
    }
    std::string* slot = valueSlot(name, result, agent, timeout);
    if (slot == nullptr) return ndfs::NewError(fmt::format("unknown option {:?}", arg));
    if (!value) {
      // A value-taking option given as the last argument has nothing to take, so "-agent" alone is
      // an error rather than an empty agent.
      if (i + 1 >= args.size()) {
        return ndfs::NewError(fmt::format("option -{} needs a value", name));
      }
      // The next argument is taken even if it starts with '-', so "-token-file -x" names the file
      // "-x".
      value = args[++i];
    }
    *slot = *value;
  }

  if (ndfs::Error err = ParseEndpoint(agent, result.agent)) return err;
  if (ndfs::Error err = timeutil::ParseDuration(timeout, result.timeout)) {
    return ndfs::WrapError(err, "-timeout");
  }
  // A zero or negative wait would leave no time for the result to arrive, so it is refused.
  if (result.timeout <= std::chrono::nanoseconds(0)) {
    return ndfs::NewError(fmt::format("-timeout {:?}: must be more than 0", timeout));
  }
  const bool anyTls =
      !result.tls.caFile.empty() || !result.tls.certFile.empty() || !result.tls.keyFile.empty();
  if (anyTls && !result.agent.tls) {
    return ndfs::NewError("-ca, -cert and -key need an https agent (-agent https://host:port)");
  }
  // Only a key without a certificate is refused; a certificate without a key gets through this
  // check.
  if (!result.tls.keyFile.empty() && result.tls.certFile.empty()) {
    return ndfs::NewError("-key needs -cert");
  }

  // i is where the loop stopped: the first non-option, or the argument after "--".
  if (i >= args.size()) return ndfs::NewError("missing COMMAND");
  result.command = FindCommand(args[i]);
  if (result.command == nullptr) {
    return ndfs::NewError(fmt::format("unknown command {:?} (see ndfsctl -h)", args[i]));
  }
  // Everything after COMMAND goes to BuildBody, including arguments that start with '-', and
  // BuildBody refuses those with a hint.
  const std::vector<std::string> bodyArgs(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                          args.end());
  if (ndfs::Error err = BuildBody(*result.command, bodyArgs, result.body)) return err;
  out = std::move(result);
  return {};
}

std::string Usage() {
  std::string commands;
  for (const Command& command : Commands()) {
    // Names are padded to 26 columns so that the field lists line up.
    commands += fmt::format("  {:<26}{}\n", command.name, DescribeFields(command));
  }
  // Literal braces are doubled ({{ }}) because fmt reads single braces as replacement fields.
  return fmt::format(
      R"(Usage: ndfsctl [options] COMMAND [BODY]

Sends one command to an ndfs agent, receives its result on a one-shot callback
listener (a free port of the local address that reaches the agent) and prints the
result JSON: indented on a terminal, compact otherwise.

Options:
  -agent [http[s]://]host[:port]  the agent's command API (default {}; the
                                  port is {} when left out)
  -timeout DURATION               how long to wait for the result, as 60s, 1m30s, 2h
                                  (default 60s)
  -token-file FILE                send "Authorization: Bearer <token>" with the token
                                  held in FILE
  -ca FILE                        CA certificates for an https agent (default: the
                                  system's)
  -cert FILE, -key FILE           client certificate and key for an https agent
  -version                        print the version and exit
  -h                              this help

BODY is one JSON object ('{{"mount_path":"/data/a"}}') or key=value pairs
(mount_path=/data/a sub_dir=a), each value a JSON string. Without BODY, {{}} is sent.

Commands and their body fields (* required). A command may also be written with a
leading "/" or with "-" for "/" (storage-connect):
{}
Exit status: 0 the command succeeded, 1 the agent reported it failed (its error is
printed), 2 a usage error, the agent could not be reached or refused the request, or
no result came within the time-out.
)",
      kDefaultAgent, kDefaultAgentPort, commands);
}

}  // namespace ndfs::ctl
