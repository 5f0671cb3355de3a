/*
 * Parses the agent's command line against the kOptions table. In each entry, a member pointer says
 * which Options field it fills and whether that field is a text value or a switch. ParseOptions
 * walks the arguments left to right, looks each name up with findOption and writes through the
 * pointer. Usage prints the same table, so a new entry is both accepted and listed. The
 * process-wide confPath and logPath start at the defaults.
 */
#include "app/options.h"

#include <string_view>

namespace ndfs::app {

std::string confPath = kDefaultConfPath;
std::string logPath = kDefaultLogPath;

namespace {

// An option takes a text value (`text` set) or is a switch (`flag` set).
struct OptionDef {
  std::string_view name;
  std::string_view help;
  std::string_view defaultValue;
  // Exactly one of text and flag is non-null in each entry; Usage and ParseOptions both branch on
  // whether flag is null.
  std::string Options::*text;
  bool Options::*flag;
};

// Kept in alphabetical order: the usage text lists them as they stand here.
constexpr OptionDef kOptions[] = {
    {"conf", "ndfs configure file", kDefaultConfPath, &Options::confPath, nullptr},
    {"logfile", "log file for nimbra distribute filesystem", kDefaultLogPath, &Options::logPath,
     nullptr},
    {"version", "print the version and exit", "", nullptr, &Options::version},
};

const OptionDef* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Writes the message, then the usage text, and returns 2, which ParseOptions passes back as the
// exit status.
int failWith(const std::string& program, const std::string& message, std::ostream& err) {
  err << message << "\n" << Usage(program);
  return 2;
}

// A switch's explicit value, in the spellings Go's strconv.ParseBool accepts.
std::optional<bool> parseSwitch(std::string_view value) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (value == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (value == no) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& o : kOptions) {
    out += "  -";
    out += o.name;
    // A switch line shows no type and no default. A text option shows " string" and its quoted
    // default, for example "  -conf string" followed by (default "ndfs.yaml").
    if (o.flag != nullptr) {
      out += "\n    \t";
      out += o.help;
      out += "\n";
      continue;
    }
    out += " string\n    \t";
    out += o.help;
    out += " (default \"";
    out += o.defaultValue;
    out += "\")\n";
  }
  return out;
}

std::optional<int> ParseOptions(const std::string& program, const std::vector<std::string>& args,
                                Options& out, std::ostream& err) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // "-" alone and anything without a leading dash are the first non-option.
    if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
    std::string_view body = arg.substr(1);
    // One or two leading dashes are accepted: "--conf=a.yaml" gives body "conf=a.yaml", name
    // "conf" and value "a.yaml". Three dashes, or "-=x", leave '-' or '=' first and are rejected
    // as bad syntax.
    if (body[0] == '-') {
      if (body.size() == 1) return std::nullopt;  // "--" ends the options
      body.remove_prefix(1);
    }
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return failWith(program, "bad flag syntax: " + std::string(arg), err);
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      // -h and -help are recognized only after the table lookup misses; they print usage to err
      // and end parsing with status 0.
      if (name == "h" || name == "help") {
        err << Usage(program);
        return 0;
      }
      return failWith(program, "flag provided but not defined: -" + std::string(name), err);
    }
    if (def->flag != nullptr) {
      // A switch never takes the next argument: "-version x" leaves x as a non-option.
      const std::optional<bool> on = value ? parseSwitch(*value) : true;
      if (!on) {
        return failWith(program,
                        "invalid boolean value \"" + std::string(*value) + "\" for -" +
                            std::string(name) + ": parse error",
                        err);
      }
      out.*(def->flag) = *on;
      continue;
    }
    // Without "=", the next argument is the value even if it starts with a dash, and i moves past
    // it. "-conf=" sets an empty path.
    if (!value) {
      if (i + 1 >= args.size()) {
        return failWith(program, "flag needs an argument: -" + std::string(name), err);
      }
      value = args[++i];
    }
    out.*(def->text) = std::string(*value);
  }
  return std::nullopt;
}

}  // namespace ndfs::app
