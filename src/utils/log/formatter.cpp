#include "utils/log/formatter.h"

#include <ctime>
#include <map>

#include "utils/json/json_writer.h"
#include "utils/strings/escape.h"
#include "utils/time/local_second.h"
#include "utils/time/rfc3339.h"

namespace ndfs::log {
namespace {

std::string_view upperLevelText(Level level) {
  switch (level) {
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}


// Quotes when the value would not read back as one token.
void appendTextValue(std::string& out, std::string_view value, bool alwaysQuote) {
  bool plain = !alwaysQuote && !value.empty();
  for (char c : value) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!safe) plain = false;
  }
  out += plain ? std::string(value) : ndfs::strings::Quoted(value);
}

std::string fieldText(const FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::get<ndfs::Error>(value).Text();
}

}  // namespace

std::string LevelText(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::string LocalTimeText(std::chrono::system_clock::time_point time) {
  thread_local ndfs::timeutil::LocalSecondText text("%Y-%m-%d %H:%M:%S");
  return std::string(text.At(std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time))));
}

ndfs::Error logFormatter::Format(const Entry& entry, std::string* line) const {
  std::string out = LocalTimeText(entry.time);
  const std::string_view level = upperLevelText(entry.level);
  out.reserve(out.size() + level.size() + entry.message.size() + 3);
  out += ' ';
  out += level;
  out += ' ';
  // One entry, one line, whatever the message holds: a multi-line text (a program's output,
  // an error with its stack) reads as its lines joined, and a control character that a
  // caller failed to escape still cannot start a line or reach a terminal.
  out += ndfs::strings::OneLine(entry.message);
  if (!entry.fields.empty()) {
    // Later values of a repeated key replace earlier ones; the map also sorts the keys
    // by their bytes.
    std::map<std::string, const FieldValue*> sorted;
    for (const auto& [key, value] : entry.fields) sorted[key] = &value;
    json::Writer writer;
    writer.BeginObject();
    for (const auto& [key, value] : sorted) {
      writer.Key(key);
      const auto* err = std::get_if<ndfs::Error>(value);
      if (err != nullptr && !*err) {
        writer.Null();
      } else {
        writer.String(fieldText(*value));
      }
    }
    writer.EndObject();
    out += ' ';
    out += writer.str();
  }
  out += '\n';
  *line = std::move(out);
  return {};
}

ndfs::Error textFormatter::Format(const Entry& entry, std::string* line) const {
  std::string out =
      "time=\"" + ndfs::timeutil::FormatRfc3339(std::chrono::system_clock::to_time_t(entry.time)) + "\" level=" + LevelText(entry.level) + " msg=";
  appendTextValue(out, entry.message, true);
  std::map<std::string, const FieldValue*> sorted;
  for (const auto& [key, value] : entry.fields) sorted[key] = &value;
  for (const auto& [key, value] : sorted) {
    out += ' ';
    out += key;
    out += '=';
    appendTextValue(out, fieldText(*value), false);
  }
  out += '\n';
  *line = std::move(out);
  return {};
}

}  // namespace ndfs::log
