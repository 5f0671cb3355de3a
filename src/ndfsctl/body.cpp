/*
 * Chooses the BODY form from the first argument alone. If its first non-blank character is '{' or
 * '[', the body must be that one argument and must parse as a JSON object. Otherwise every
 * argument must be key=value with a key from the command's field table. The pairs are gathered
 * into an insertion-ordered JSON object, so the text sent keeps the order in which they were
 * typed.
 */
#include "ndfsctl/body.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

namespace ndfs::ctl {
namespace {

bool looksLikeJson(const std::string& arg) {
  const std::size_t first = arg.find_first_not_of(" \t\r\n");
  // A leading '[' also counts, so an array reaches jsonBody and gets the "must be a JSON object"
  // error instead of a key=value one.
  return first != std::string::npos && (arg[first] == '{' || arg[first] == '[');
}

std::string fieldList(const Command& command) {
  std::string out;
  for (const BodyField& field : command.fields) {
    if (!out.empty()) out += ", ";
    out += field.name;
  }
  return out;
}

bool isField(const Command& command, const std::string& key) {
  for (const BodyField& field : command.fields) {
    if (key == field.name) return true;
  }
  return false;
}

ndfs::Error jsonBody(const std::string& text, std::string& out) {
  // With allow_exceptions false, a parse failure comes back as a discarded value instead of a
  // thrown exception.
  const auto parsed = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return ndfs::NewError("BODY is not valid JSON");
  if (!parsed.is_object()) return ndfs::NewError("BODY must be a JSON object");
  out = text;
  return {};
}

}  // namespace

ndfs::Error BuildBody(const Command& command, const std::vector<std::string>& args,
                      std::string& out) {
  if (args.empty()) {
    out = "{}";
    return {};
  }
  if (looksLikeJson(args.front())) {
    if (args.size() > 1) {
      return ndfs::NewError("a JSON BODY must be one argument (quote it); found more after it");
    }
    return jsonBody(args.front(), out);
  }

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  std::set<std::string> seen;
  for (const std::string& arg : args) {
    const std::size_t eq = arg.find('=');
    // Checked before the '=' test, so "-timeout=5s" placed after COMMAND gets the options hint
    // instead of a key=value error.
    if (arg.starts_with('-')) {
      return ndfs::NewError(
          fmt::format("unexpected {:?} after the command: options go before COMMAND", arg));
    }
    // eq of 0 is an empty key, as in "=x". An empty value is allowed: "sub_dir=" sends an empty
    // string.
    if (eq == std::string::npos || eq == 0) {
      return ndfs::NewError(
          fmt::format("invalid BODY argument {:?}: want key=value or one JSON object", arg));
    }
    const std::string key = arg.substr(0, eq);
    if (!isField(command, key)) {
      if (command.fields.empty()) {
        return ndfs::NewError(fmt::format("{} takes no body fields (got {:?})", command.name, key));
      }
      return ndfs::NewError(fmt::format("{} has no body field {:?} (fields: {})", command.name,
                                        key, fieldList(command)));
    }
    if (!seen.insert(key).second) {
      return ndfs::NewError(fmt::format("body field {:?} given twice", key));
    }
    // Every value stays a JSON string, so capacity=10 sends "10" and not a number.
    body[key] = arg.substr(eq + 1);
  }
  // Replacement keeps the text valid JSON if a value is not UTF-8; the agent decides.
  out = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return {};
}

}  // namespace ndfs::ctl
